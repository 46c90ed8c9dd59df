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
#include <sys/mman.h>
#include <unistd.h>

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

    // On stack (stackSize bytes, free until the thread is joined) when given, else
    // on a stack the thread library makes.
    //
    // A new thread may be queued on the processor of the thread that made it (the
    // first of a process is), and then waits for as long as that one keeps it:
    // milliseconds, or the whole of a system call that cannot be preempted, such
    // as adding a watch on a directory of many files. So the thread starts on the
    // other processors that this one may use, and once it runs takes all of them.
    void Start(void *stack = nullptr, size_t stackSize = 0) {
        sigset_t all;
        sigset_t before;
        cpu_set_t away;
        bool startsAway = ProcessorsAwayFromHere(&processors_, &away);
        sigfillset(&all);
        bool isMasked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
        restoresProcessors_ = startsAway;  // read by the thread as it begins
        started_ = startsAway && Create(stack, stackSize, &away);
        if (!started_) {
            // Those processors could not be given (one went offline, say): as usual.
            restoresProcessors_ = false;
            started_ = Create(stack, stackSize, nullptr);
        }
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
    // The processors this thread may use, in own, and in away the same without the
    // one it runs on; false when that leaves none or cannot be told.
    static bool ProcessorsAwayFromHere(cpu_set_t *own, cpu_set_t *away) {
        int here = sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE ||
            pthread_getaffinity_np(pthread_self(), sizeof(*own), own) != 0) {
            return false;
        }
        *away = *own;
        CPU_CLR(here, away);
        return CPU_COUNT(away) > 0;
    }

    // Makes the thread, on stack when given (else on one the thread library makes),
    // started on processors when given.
    bool Create(void *stack, size_t stackSize, const cpu_set_t *processors) {
        pthread_attr_t attributes;
        bool hasAttributes = pthread_attr_init(&attributes) == 0;
        bool hasStack = hasAttributes && stack != nullptr &&
                        pthread_attr_setstack(&attributes, stack, stackSize) == 0;
        bool hasProcessors =
            hasAttributes && processors != nullptr &&
            pthread_attr_setaffinity_np(&attributes, sizeof(*processors), processors) == 0;
        bool created = (processors == nullptr || hasProcessors) &&
                       pthread_create(&thread_, hasStack || hasProcessors ? &attributes : nullptr,
                                      Run, this) == 0;
        if (hasAttributes) {
            pthread_attr_destroy(&attributes);
        }
        return created;
    }

    static void *Run(void *context) {
        AsideThread *aside = static_cast<AsideThread *>(context);
        if (aside->restoresProcessors_) {
            pthread_setaffinity_np(pthread_self(), sizeof(aside->processors_), &aside->processors_);
        }
        aside->work_();
        return nullptr;
    }

    Work work_;
    pthread_t thread_{};
    bool started_ = false;
    bool restoresProcessors_ = false;
    cpu_set_t processors_;  // what its maker may use, when restoresProcessors_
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

// The stacks of the threads of one RunShares: one mapping, made before the first of
// them starts, with a guard page below each stack, and kept for the next call
// (one call at a time; a call that finds it taken maps its own) until the program
// ends or the library is unloaded; the pages the threads wrote are given back when
// they are joined. Left to the thread library, each new thread's
// stack is mapped and protected while the threads made before it already run:
// with the stacks made first, the look-ups of a listing of 1,000 items took
// 0.39 ms after their threads were made instead of 0.56 ms.
class ShareStacks {
public:
    enum : size_t { kStackSize = 8 * 1024 * 1024 };  // the thread library's usual size

    ShareStacks() : region_(kept().exchange(nullptr, std::memory_order_acquire)) {
        if (region_ == nullptr) {
            region_ = Map();
        }
    }
    // The threads are joined: what they wrote on their stacks is given back, as
    // the thread library does with the stacks it makes, and the mapping kept.
    ~ShareStacks() {
        void *none = nullptr;
        if (region_ != nullptr && (madvise(region_, RegionSize(), MADV_DONTNEED) != 0 ||
                                   !kept().compare_exchange_strong(none, region_,
                                                                   std::memory_order_release))) {
            munmap(region_, RegionSize());
        }
    }
    ShareStacks(const ShareStacks &) = delete;
    ShareStacks &operator=(const ShareStacks &) = delete;

    // The stack of share part, 1 to kMostWideShares - 1 (null when none could be
    // mapped: the thread library then makes one).
    void *Stack(size_t part) const {
        return region_ == nullptr ? nullptr
                                  : (char *)region_ + (part - 1) * SlotSize() + GuardSize();
    }

private:
    struct Kept {
        std::atomic<void *> region{nullptr};
        ~Kept() {
            void *mapped = region.exchange(nullptr);
            if (mapped != nullptr) {
                munmap(mapped, RegionSize());
            }
        }
    };
    static std::atomic<void *> &kept() {
        static Kept kept;
        return kept.region;
    }
    static size_t GuardSize() { return (size_t)sysconf(_SC_PAGESIZE); }
    static size_t SlotSize() { return GuardSize() + kStackSize; }
    static size_t RegionSize() { return (kMostWideShares - 1) * SlotSize(); }
    static void *Map() {
        void *region = mmap(nullptr, RegionSize(), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        bool isGuarded = region != MAP_FAILED;
        for (size_t slot = 0; isGuarded && slot + 1 < kMostWideShares; slot++) {
            isGuarded = mprotect((char *)region + slot * SlotSize(), GuardSize(), PROT_NONE) == 0;
        }
        if (region != MAP_FAILED && !isGuarded) {
            munmap(region, RegionSize());
        }
        return isGuarded ? region : nullptr;
    }

    void *region_;
};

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
    if (count <= 1) {
        share(0);
        return;
    }
    ShareStacks stacks;  // free again once every helper is joined, below
    for (size_t part = 1; part < count && part < kMostWideShares; part++) {
        helpers[part] = new (room[part]) AsideThread<Part>(Part{&share, part});
        helpers[part]->Start(stacks.Stack(part), ShareStacks::kStackSize);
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
// runSize of them. With a spread above 1 the runs are worked spread apart: every
// spread-th from the first (0, spread, 2 spread, ...), then every spread-th from
// the second, and so on, so that runs worked at the same time lie apart.
class OrderedRuns {
public:
    OrderedRuns(size_t count, size_t runSize, std::atomic<bool> *done, size_t spread = 1)
        : count_(count), runSize_(runSize), runs_((count + runSize - 1) / runSize), done_(done),
          spread_(spread < 1 ? 1 : spread) {
        for (size_t run = 0; run < runs_; run++) {
            done_[run].store(false, std::memory_order_relaxed);
        }
    }

    // Works the next run not yet taken, work(first, end); false when none is left.
    template <typename Work>
    bool WorkNext(Work &work) {
        size_t taken = next_.fetch_add(1, std::memory_order_relaxed);
        if (taken >= runs_) {
            return false;
        }
        size_t run = RunTakenAt(taken);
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

    // The run that is taken taken-th.
    size_t RunTakenAt(size_t taken) const {
        for (size_t start = 0; start < spread_ && start < runs_; start++) {
            size_t from = (runs_ - start + spread_ - 1) / spread_;  // start, start + spread, ...
            if (taken < from) {
                return start + taken * spread_;
            }
            taken -= from;
        }
        return taken;  // not reached: every run is taken once
    }

    size_t count_;
    size_t runSize_;
    size_t runs_;
    std::atomic<bool> *done_;
    size_t spread_;
    std::atomic<size_t> next_{0};
};
