// A client that speaks the transport's framing by hand. See RawClient.h.
#include "RawClient.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/process/RuntimeDirectory.h"

// Only the low half of psn serves as the table key. A failed directory lookup and an unlisted
// process both give an empty string, so the caller can't tell them apart.
std::string SocketPathOf(const ProcessSerialNumber &psn) {
    std::string directory;
    ProcessEntry entry;
    if (RuntimeDirectoryGet(&directory) == noErr &&
        ProcessTableLookup(directory, psn.lowLongOfPSN, &entry) == noErr) {
        return entry.socketPath;
    }
    return "";
}

int ConnectRaw(const std::string &socketPath) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating null, hence >=: with a 108-byte sun_path, 107
    // characters fit and 108 are refused.
    if (socketPath.size() >= sizeof address.sun_path) {
        return -1;
    }
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor >= 0 &&
        connect(descriptor, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(descriptor);
        descriptor = -1;
    }
    return descriptor;
}

std::string FrameHeaderOf(uint32_t length, int64_t deadline, uint32_t magic) {
    uint32_t words[2] = {magic, length};
    std::string header(reinterpret_cast<const char *>(words), sizeof words);
    header.append(reinterpret_cast<const char *>(&deadline), sizeof deadline);
    return header;
}

int64_t MonotonicMilliseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast makes the product 64-bit. 12 s and 345678901 ns give 12345.
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int64_t DeadlineInAMinute() {
    return MonotonicMilliseconds() + 60000;
}

// The length word counts the body alone: a 20-byte encoding makes a 36-byte frame that announces
// 20. A failed encoding gives an empty string without failing the test, unlike WireBytes.
std::string FrameOf(const OVDesc &event, int64_t deadline) {
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    std::string frame;
    if (OVWireEncode(&event, &buffer, &size, &capacity) == noErr) {
        frame = FrameHeaderOf((uint32_t)size, deadline);
        frame.append(reinterpret_cast<const char *>(buffer), size);
    }
    free(buffer);
    return frame;
}

std::vector<UInt8> WireBytes(const OVDesc &desc) {
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    EXPECT_EQ(OVWireEncode(&desc, &buffer, &size, &capacity), noErr);
    std::vector<UInt8> bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

bool ClosedWithin(int descriptor, int milliseconds) {
    struct timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 11.1 s
        // is 1000 - 800 = 200.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= milliseconds) {
            return false;
        }
        struct pollfd wait = {descriptor, POLLIN, 0};
        if (poll(&wait, 1, (int)(milliseconds - elapsed)) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t count = recv(descriptor, buffer, sizeof buffer, 0);
        // A reset connection counts as closed, just as an orderly end does; an interrupted or
        // empty read goes round again with the time that is left.
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

// The deadline is fixed once, so a peer that keeps sending can't extend it. Bytes are appended to
// what received already holds, and stay there even when the answer is false.
bool ReadUntilClosed(int descriptor, int milliseconds, std::string *received) {
    int64_t deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        int64_t left = deadline - MonotonicMilliseconds();
        struct pollfd wait = {descriptor, POLLIN, 0};
        if (left <= 0 || poll(&wait, 1, (int)left) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t count = recv(descriptor, buffer, sizeof buffer, 0);
        if (count > 0) {
            received->append(buffer, (size_t)count);
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}
