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

// Runs share(0) up to share(count - 1), count at most kMostShares: share(0) here,
// each other on a thread of its own; returns when all are done.
enum : size_t { kMostShares = 4 };
template <typename Share>
void RunShares(size_t count, Share share) {
    assert(count <= kMostShares);
    auto second = [&] { share(1); };
    auto third = [&] { share(2); };
    auto fourth = [&] { share(3); };
    AsideThread<decltype(second)> helper1(second);
    AsideThread<decltype(third)> helper2(third);
    AsideThread<decltype(fourth)> helper3(fourth);
    if (count > 1) {
        helper1.Start();
    }
    if (count > 2) {
        helper2.Start();
    }
    if (count > 3) {
        helper3.Start();
    }
    share(0);
    helper1.Join();
    helper2.Join();
    helper3.Join();
}
