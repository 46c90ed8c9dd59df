// Shorter (or longer) platform waits for the length of a test, in this process.
#pragma once

#include "platform/process/Clock.h"

class ScopedTimeouts {
public:
    // Starts from the current waits; set what the test needs, then Apply().
    ScopedTimeouts() : timeouts(PlatformGetTimeouts()) {}
    ~ScopedTimeouts() { PlatformSetTimeoutsForTesting(nullptr); }
    ScopedTimeouts(const ScopedTimeouts &) = delete;
    ScopedTimeouts &operator=(const ScopedTimeouts &) = delete;

    // A tick of one millisecond: the library's 300-tick timeout becomes 300 ms.
    ScopedTimeouts &TickMilliseconds(int64_t milliseconds) {
        timeouts.tickNanoseconds = milliseconds * 1000000;
        return Apply();
    }
    ScopedTimeouts &LaunchMilliseconds(int64_t milliseconds) {
        timeouts.launchMilliseconds = milliseconds;
        return Apply();
    }
    ScopedTimeouts &ClientIdleMilliseconds(int64_t milliseconds) {
        timeouts.clientIdleMilliseconds = milliseconds;
        return Apply();
    }

private:
    PlatformTimeouts timeouts;
    ScopedTimeouts &Apply() {
        PlatformSetTimeoutsForTesting(&timeouts);
        return *this;
    }
};
