// Monotonic time, deadlines and the platform's waits. See Clock.h.
#include "platform/process/Clock.h"

#include <time.h>

#include <atomic>

namespace {

const PlatformTimeouts kDefaultTimeouts = {
    1000000000 / 60 + 1,  // 16,666,667 ns: 300 ticks are 5,000 ms
    10000,
    2000,
};

// Each value on its own, so that a test may change one while a server thread
// reads them.
std::atomic<int64_t> gTickNanoseconds{kDefaultTimeouts.tickNanoseconds};
std::atomic<int64_t> gLaunchMilliseconds{kDefaultTimeouts.launchMilliseconds};
std::atomic<int64_t> gClientIdleMilliseconds{kDefaultTimeouts.clientIdleMilliseconds};

}  // namespace

int64_t ClockNowMilliseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int64_t ClockDeadlineAfter(int64_t milliseconds) {
    return ClockNowMilliseconds() + milliseconds;
}

int ClockRemainingMilliseconds(int64_t deadline) {
    int64_t remaining = deadline - ClockNowMilliseconds();
    if (remaining < 0) {
        remaining = 0;
    } else if (remaining > INT32_MAX) {
        remaining = INT32_MAX;
    }
    return (int)remaining;
}

void ClockSleepMilliseconds(int64_t milliseconds) {
    struct timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

PlatformTimeouts PlatformGetTimeouts() {
    PlatformTimeouts timeouts = {gTickNanoseconds.load(), gLaunchMilliseconds.load(),
                                 gClientIdleMilliseconds.load()};
    return timeouts;
}

int64_t PlatformTicksToMilliseconds(int32_t ticks) {
    return (int64_t)ticks * gTickNanoseconds.load() / 1000000;
}

void PlatformSetTimeoutsForTesting(const PlatformTimeouts *timeouts) {
    const PlatformTimeouts *chosen = timeouts != nullptr ? timeouts : &kDefaultTimeouts;
    gTickNanoseconds.store(chosen->tickNanoseconds);
    gLaunchMilliseconds.store(chosen->launchMilliseconds);
    gClientIdleMilliseconds.store(chosen->clientIdleMilliseconds);
}
