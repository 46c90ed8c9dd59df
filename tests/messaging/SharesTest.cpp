// Work in shares on helper threads (platform/Aside.h): every share runs once, on a
// thread of its own with every signal blocked and a stack of the usual size, and
// calls at the same time never share a stack; runs of one piece of work are each
// worked once and taken in order.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Aside.h"

namespace {

// Fills size bytes of this thread's stack with seed, lets other threads run, and
// answers whether they still hold it: a stack another thread also ran on would not.
bool StackHoldsWhatItWasGiven(unsigned char seed, size_t size) {
    unsigned char *bytes = (unsigned char *)__builtin_alloca(size);
    memset(bytes, seed, size);
    for (int pause = 0; pause < 50; pause++) {
        std::this_thread::yield();
    }
    bool isHeld = true;
    for (size_t at = 0; at < size; at += 4096) {
        isHeld = isHeld && bytes[at] == seed;
    }
    asm volatile("" : : "r"(bytes) : "memory");
    return isHeld;
}

// A helper starts away from the processor of its maker, which goes on working,
// and then may run on every processor its maker may: one left out would stay out
// of every thread it made in turn.
TEST(SharesTest, EveryShareMayRunWhereItsMakerMay) {
    cpu_set_t maker;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(maker), &maker), 0);
    std::atomic<int> narrowed{0};
    RunShares(kMostWideShares, [&](size_t share) {
        RunShares(2, [&](size_t inner) {
            cpu_set_t own;
            if (pthread_getaffinity_np(pthread_self(), sizeof(own), &own) != 0 ||
                !CPU_EQUAL(&own, &maker)) {
                narrowed++;
            }
            (void)share;
            (void)inner;
        });
    });
    EXPECT_EQ(narrowed.load(), 0);
}

TEST(SharesTest, EveryShareRunsOnceOnAThreadOfItsOwnWithADeepStack) {
    pthread_t threads[kMostWideShares] = {};
    std::atomic<int> runs[kMostWideShares] = {};
    std::atomic<bool> isSignalBlocked[kMostWideShares] = {};
    std::atomic<bool> isStackHeld[kMostWideShares] = {};
    RunShares(kMostWideShares, [&](size_t share) {
        threads[share] = pthread_self();
        runs[share]++;
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        isSignalBlocked[share] = sigismember(&mask, SIGTERM) == 1;
        // Well beyond a small stack's size, well within the usual one.
        isStackHeld[share] = StackHoldsWhatItWasGiven((unsigned char)(share + 1), 2 << 20);
    });
    for (size_t share = 0; share < kMostWideShares; share++) {
        EXPECT_EQ(runs[share], 1) << share;
        EXPECT_TRUE(isStackHeld[share]) << share;
        for (size_t other = 0; other < share; other++) {
            EXPECT_FALSE(pthread_equal(threads[share], threads[other])) << share << " " << other;
        }
        if (share > 0) {
            EXPECT_TRUE(isSignalBlocked[share]) << share;
        } else {
            EXPECT_TRUE(pthread_equal(threads[0], pthread_self()));
        }
    }
}

TEST(SharesTest, CallsAtTheSameTimeNeverShareAStack) {
    std::atomic<int> lost{0};
    auto call = [&lost](unsigned char seed) {
        for (int round = 0; round < 40; round++) {
            RunShares(kMostWideShares, [&](size_t share) {
                if (!StackHoldsWhatItWasGiven((unsigned char)(seed + share), 64 << 10)) {
                    lost++;
                }
            });
        }
    };
    std::thread first(call, (unsigned char)0x10);
    std::thread second(call, (unsigned char)0x80);
    first.join();
    second.join();
    EXPECT_EQ(lost, 0);
}

// Runs handed out spread apart are still each worked once and taken in order,
// whatever the count of runs against the spread.
TEST(SharesTest, SpreadRunsAreEachWorkedOnceAndTakenInOrder) {
    struct Case {
        size_t count, runSize, spread;
    };
    const Case cases[] = {{1, 1, 8}, {7, 1, 8}, {8, 1, 8},  {9, 1, 8},
                          {50, 1, 8}, {61, 4, 8}, {64, 1, 8}, {100, 3, 1}};
    for (const Case &item : cases) {
        SCOPED_TRACE(testing::Message() << item.count << " by " << item.runSize << " spread "
                                        << item.spread);
        size_t runCount = (item.count + item.runSize - 1) / item.runSize;
        std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[runCount]);
        std::unique_ptr<std::atomic<int>[]> worked(new std::atomic<int>[item.count]);
        for (size_t at = 0; at < item.count; at++) {
            worked[at] = 0;
        }
        OrderedRuns runs(item.count, item.runSize, done.get(), item.spread);
        std::vector<size_t> taken;
        std::vector<size_t> firstWorked;
        auto work = [&](size_t first, size_t end) {
            for (size_t at = first; at < end; at++) {
                worked[at]++;
            }
        };
        auto take = [&](size_t first, size_t end) {
            for (size_t at = first; at < end; at++) {
                taken.push_back(at);
            }
            return true;
        };
        RunShares(4, [&](size_t share) {
            if (share > 0) {
                while (runs.WorkNext(work)) {
                }
                return;
            }
            EXPECT_TRUE(runs.TakeInOrder(work, take));
        });
        ASSERT_EQ(taken.size(), item.count);
        for (size_t at = 0; at < item.count; at++) {
            EXPECT_EQ(taken[at], at);
            EXPECT_EQ(worked[at], 1) << at;
        }
    }
}

}  // namespace
