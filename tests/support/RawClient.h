// A client that speaks the transport's framing by hand, for tests of servers that
// must cope with what no well-behaved sender does.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/events/Events.h"
#include "platform/PlatformTypes.h"

// The socket path that the table lists for psn; empty when none.
std::string SocketPathOf(const ProcessSerialNumber &psn);

// A raw connection to a socket path; -1 on failure.
int ConnectRaw(const std::string &socketPath);

// A frame header: the magic ('QVfd', or 'QVbz' for the busy frame), the body's
// length and the sender's deadline (milliseconds of CLOCK_MONOTONIC), in the
// platform's byte order.
std::string FrameHeaderOf(uint32_t length, int64_t deadline, uint32_t magic = 'QVfd');
// Now, in milliseconds of CLOCK_MONOTONIC (the clock of frame deadlines).
int64_t MonotonicMilliseconds();
// A deadline a minute from now.
int64_t DeadlineInAMinute();
// The bytes of one request frame (header and wire-encoded event).
std::string FrameOf(const OVDesc &event, int64_t deadline = DeadlineInAMinute());
// The wire encoding of desc (a failure to encode is a test failure).
std::vector<UInt8> WireBytes(const OVDesc &desc);

// True when the peer closes the connection within the given milliseconds, reading
// and discarding whatever comes first.
bool ClosedWithin(int descriptor, int milliseconds);
// Reads everything the peer sends until it closes the connection; false when it
// does not close within the given milliseconds.
bool ReadUntilClosed(int descriptor, int milliseconds, std::string *received);
