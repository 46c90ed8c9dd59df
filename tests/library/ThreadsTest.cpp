// The library on its callers' threads: calls made at once from several threads, and
// a thread cancelled inside a call: the call runs to its end, the thread is
// cancelled once it returns, the process lives on and no descriptor is left open.

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LibraryTestSupport.h"
#include "platform/process/Clock.h"

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    DIR *listing = opendir("/proc/self/fd");
    EXPECT_NE(listing, nullptr);
    while (listing != nullptr && readdir(listing) != nullptr) {
        count++;
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return count;
}

struct Call {
    OSStatus (*request)();
    std::atomic<bool> isStarted{false};
    std::atomic<bool> isDone{false};
    std::atomic<bool> isCancelSent{false};
    OSStatus status = 1;  // not yet answered
};

void *RunCall(void *argument) {
    Call *call = static_cast<Call *>(argument);
    call->isStarted = true;
    call->status = call->request();
    call->isDone = true;
    while (!call->isCancelSent) {
        sched_yield();  // not a cancellation point
    }
    pthread_testcancel();  // a cancellation deferred by the call lands here
    return nullptr;
}

OSStatus CopyAndRelease() {
    PLArrayRef items = nullptr;
    OSStatus err = QVCopyLoginItems(&items);
    PLQRelease(items);
    return err;
}

OSStatus RemoveFirst() {
    return QVRemove(0);
}

// Starts request on a thread rounds times, cancels the thread a moment after the
// call began and checks that the call answered expected all the same. Answers how
// many of the cancellations were sent while the call ran.
int CancelInsideCalls(OSStatus (*request)(), OSStatus expected, int rounds) {
    int insideCalls = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        Call call;
        call.request = request;
        pthread_t thread;
        EXPECT_EQ(pthread_create(&thread, nullptr, RunCall, &call), 0);
        while (!call.isStarted) {
            sched_yield();
        }
        struct timespec pause = {0, (round % 10) * 20000L};  // 0 to 180 us into the call
        nanosleep(&pause, nullptr);
        EXPECT_EQ(pthread_cancel(thread), 0);
        insideCalls += call.isDone ? 0 : 1;
        call.isCancelSent = true;
        void *result = nullptr;
        EXPECT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_TRUE(call.isDone);
        EXPECT_EQ(call.status, expected);
    }
    return insideCalls;
}

class LibraryThreadsTest : public ResponderTest {
protected:
    void TearDown() override { PlatformSetTimeoutsForTesting(nullptr); }
};

TEST_F(LibraryThreadsTest, CancelledCallsFinishAndLeaveNoDescriptor) {
    OVDescList list = MakeList({MakeItemRecord(sandbox.MakeFile("one"), 0),
                                MakeItemRecord("/nonexistent/two", 1)});
    ScriptListReply(&list);
    ASSERT_EQ(CopyAndRelease(), noErr);  // launches the responder
    size_t before = OpenDescriptors();

    // An agent that answers at once: cancellations land while the request is
    // sent, while the reply is read, while the list is made or just after.
    CancelInsideCalls(CopyAndRelease, noErr, 200);
    CancelInsideCalls(RemoveFirst, noErr, 100);

    // An agent that never answers in time: cancellations land while the call
    // waits, 6 ms, for the reply.
    Script({{ResponderStep::Silence}});
    PlatformTimeouts timeouts = PlatformGetTimeouts();
    timeouts.tickNanoseconds = 20000;
    PlatformSetTimeoutsForTesting(&timeouts);
    EXPECT_GT(CancelInsideCalls(CopyAndRelease, kOVErrTimeout, 200), 100);
    EXPECT_GT(CancelInsideCalls(RemoveFirst, kOVErrTimeout, 100), 50);

    EXPECT_EQ(OpenDescriptors(), before);
}

// The caller's cancellation state comes back as it was: a thread that had
// disabled it keeps it disabled, and one that had it enabled has it again.
TEST_F(LibraryThreadsTest, CallsGiveTheCallersStateBack) {
    Script({{ResponderStep::NoErrorNumber}});
    for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
        int previous = -1;
        ASSERT_EQ(pthread_setcancelstate(state, &previous), 0);
        EXPECT_EQ(QVRemove(0), noErr);
        int after = -1;
        ASSERT_EQ(pthread_setcancelstate(previous, &after), 0);
        EXPECT_EQ(after, state);
    }
}

// Several threads list and remove at once, each on its own requests.
TEST_F(LibraryThreadsTest, CallsFromSeveralThreadsAtOnce) {
    OVDescList list = MakeList({MakeItemRecord(sandbox.MakeFile("one"), 0),
                                MakeItemRecord("/nonexistent/two", 1)});
    ScriptListReply(&list);
    ASSERT_EQ(CopyAndRelease(), noErr);  // launches the responder

    const int threads = 4, rounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; t++) {
        callers.emplace_back([&failures, t] {
            for (int round = 0; round < rounds; round++) {
                PLArrayRef items = nullptr;
                OSStatus err = (t % 2 == 0) ? QVCopyLoginItems(&items) : QVRemove(1);
                if (err != noErr || (items != nullptr && PLArrayGetCount(items) != 2)) {
                    failures++;
                }
                PLQRelease(items);
            }
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ReceivedCount(), 1u + threads * rounds);
}

}  // namespace
