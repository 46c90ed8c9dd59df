// Work done on a thread of its own, while the calling thread goes on.
//
// On pthreads directly: the work is the caller's own object, passed by address,
// so no state with a virtual table is made for the thread (the undefined-behaviour
// checks of a sanitizer build read such tables through a pipe, which a process out
// of descriptors cannot make). When no thread can be had, the work runs at once on
// the calling thread. A helper thread takes no signals: they stay with the
// program's own threads (the library runs helpers in its caller's process).
#pragma once

#include <assert.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include <new>

template <typename Work>
class AsideThread {
public:
    explicit AsideThread(Work work) : work_(static_cast<Work &&>(work)) {}
    AsideThread(const AsideThread &) = delete;
    AsideThread &operator=(const AsideThread &) = delete;
    ~AsideThread() { Join(); }

    Work &Task() { return work_; }  // until Start

    void Start() {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        bool isMasked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
        started_ = pthread_create(&thread_, nullptr, Run, this) == 0;
        if (isMasked) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
        if (!started_) {
            work_();
        }
    }
    void Join() {
        if (started_) {
            pthread_join(thread_, nullptr);
            started_ = false;
        }
    }

private:
    static void *Run(void *context) {
        static_cast<AsideThread *>(context)->work_();
        return nullptr;
    }

    Work work_;
    pthread_t thread_{};
    bool started_ = false;
};

// Runs aside on a thread of its own while here runs on this one; returns when both
// are done.
template <typename Aside, typename Here>
void RunAside(Aside aside, Here here) {
    AsideThread<Aside> helper(static_cast<Aside &&>(aside));
    helper.Start();
    here();
    helper.Join();
}

// Runs share(0) up to share(count - 1), count at most kMostWideShares: share(0)
// here, each other on a thread of its own; returns when all are done. The agent's
// start (stats that wait on path lookups), its listing's encoding and the
// library's look-ups of a long listing keep up to that many processors busy for a
// moment.
enum : size_t { kMostWideShares = 8 };
template <typename Share>
void RunShares(size_t count, Share share) {
    assert(count <= kMostWideShares);
    struct Part {
        Share *share;
        size_t part;
        void operator()() { (*share)(part); }
    };
    // Made in place, never moved: a started thread holds its helper's address.
    alignas(AsideThread<Part>) unsigned char room[kMostWideShares][sizeof(AsideThread<Part>)];
    AsideThread<Part> *helpers[kMostWideShares] = {};
    for (size_t part = 1; part < count && part < kMostWideShares; part++) {
        helpers[part] = new (room[part]) AsideThread<Part>(Part{&share, part});
        helpers[part]->Start();
    }
    share(0);
    for (size_t part = 1; part < count && part < kMostWideShares; part++) {
        helpers[part]->~AsideThread<Part>();  // joins
    }
}
