// Monotonic time, deadlines and the platform's waits.
//
// Every wait of the platform (a sender's reply, a launch, a server's idle limit) is
// measured against CLOCK_MONOTONIC in milliseconds. All processes of the machine
// share that clock, so a deadline taken in one process means the same moment in
// another.
#pragma once

#include <stdint.h>

// Now, in milliseconds of CLOCK_MONOTONIC.
int64_t ClockNowMilliseconds();
// The moment milliseconds from now.
int64_t ClockDeadlineAfter(int64_t milliseconds);
// What is left until deadline, 0 once it has passed, at most INT32_MAX (so that
// it fits poll's timeout).
int ClockRemainingMilliseconds(int64_t deadline);
// Sleeps for milliseconds (a signal may end it early).
void ClockSleepMilliseconds(int64_t milliseconds);

// How long the platform waits. Programs keep the defaults; tests shorten them with
// PlatformSetTimeoutsForTesting, a function and never an environment variable, so
// that no outside input changes what a program waits for.
struct PlatformTimeouts {
    int64_t tickNanoseconds;         // the unit of a send timeout: 1/60 s
    int64_t launchMilliseconds;      // RQOpenApplication waits this long: 10 s
    int64_t clientIdleMilliseconds;  // a server drops a client stalled this long: 2 s
};

PlatformTimeouts PlatformGetTimeouts();
// A send timeout of ticks, in milliseconds.
int64_t PlatformTicksToMilliseconds(int32_t ticks);
// For tests only: the waits from now on, in this process. Null restores the
// defaults. Each value must be positive.
void PlatformSetTimeoutsForTesting(const PlatformTimeouts *timeouts);
