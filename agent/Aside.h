// Work done on a thread of its own, while the calling thread goes on.
//
// On pthreads directly: the work is the caller's own object, passed by address,
// so no state with a virtual table is made for the thread (the undefined-behaviour
// checks of a sanitizer build read such tables through a pipe, which a process out
// of descriptors cannot make). When no thread can be had, the work runs at once on
// the calling thread.
#pragma once

#include <pthread.h>

template <typename Work>
class AsideThread {
public:
    explicit AsideThread(Work work) : work_(static_cast<Work &&>(work)) {}
    AsideThread(const AsideThread &) = delete;
    AsideThread &operator=(const AsideThread &) = delete;
    ~AsideThread() { Join(); }

    Work &Task() { return work_; }  // until Start

    void Start() {
        started_ = pthread_create(&thread_, nullptr, Run, this) == 0;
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
