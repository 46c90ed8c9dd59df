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
#include <sched.h>
#include <signal.h>
#include <stddef.h>

#include <atomic>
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

// The processors this process may run on (its affinity, which a container or a
// taskset narrows), at least one.
inline size_t UsableProcessors() {
    cpu_set_t usable;
    int count = 0;
    if (sched_getaffinity(0, sizeof(usable), &usable) == 0) {
        count = CPU_COUNT(&usable);
    }
    return count > 1 ? (size_t)count : 1;
}

// How many shares to run work of wanted shares on: at least one, at most one per
// usable processor and kMostWideShares.
inline size_t WideShares(size_t wanted) {
    size_t most = UsableProcessors();
    most = most < (size_t)kMostWideShares ? most : (size_t)kMostWideShares;
    return wanted < 1 ? 1 : (wanted < most ? wanted : most);
}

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

// A range of count items worked in runs of runSize, by shares that each take the
// next run not yet taken from one counter (so a share whose thread starts late
// takes fewer), while one of them hands each run, in order, to what comes next as
// soon as it is worked. done holds a flag for each run: (count + runSize - 1) /
// runSize of them.
class OrderedRuns {
public:
    OrderedRuns(size_t count, size_t runSize, std::atomic<bool> *done)
        : count_(count), runSize_(runSize), runs_((count + runSize - 1) / runSize), done_(done) {
        for (size_t run = 0; run < runs_; run++) {
            done_[run].store(false, std::memory_order_relaxed);
        }
    }

    // Works the next run not yet taken, work(first, end); false when none is left.
    template <typename Work>
    bool WorkNext(Work &work) {
        size_t run = next_.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs_) {
            return false;
        }
        size_t first = run * runSize_;
        work(first, EndOf(first));
        done_[run].store(true, std::memory_order_release);
        done_[run].notify_all();
        return true;
    }

    // Hands each run, in order, to take(first, end) once it is worked, working runs
    // itself while the one it waits for is still being worked; take returns false
    // to stop. Returns whether every run was taken.
    template <typename Work, typename Take>
    bool TakeInOrder(Work &work, Take &take) {
        for (size_t run = 0; run < runs_; run++) {
            while (!done_[run].load(std::memory_order_acquire)) {
                if (!WorkNext(work)) {
                    done_[run].wait(false, std::memory_order_acquire);
                }
            }
            size_t first = run * runSize_;
            if (!take(first, EndOf(first))) {
                return false;
            }
        }
        return true;
    }

private:
    size_t EndOf(size_t first) const { return (count_ - first < runSize_) ? count_ : first + runSize_; }

    size_t count_;
    size_t runSize_;
    size_t runs_;
    std::atomic<bool> *done_;
    std::atomic<size_t> next_{0};
};
