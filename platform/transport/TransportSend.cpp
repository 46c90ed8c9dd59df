// Sending an event and waiting for its reply: one connection per request.
//
// The sender connects blocking with SO_SNDTIMEO (a full listen queue waits no
// longer than the request may), then works non-blocking with poll against one
// deadline, which the request's frame carries to the server.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/events/EventsInternal.h"
#include "platform/process/RuntimeDirectory.h"
#include "platform/transport/Transport.h"
#include "platform/transport/TransportInternal.h"

namespace {

// Waits until descriptor is ready for events or the deadline passes.
OSStatus WaitFor(int descriptor, short events, int64_t deadline) {
    OSStatus err = noErr;
    int ready = 0;
    do {
        int remaining = ClockRemainingMilliseconds(deadline);
        struct pollfd wait = {descriptor, events, 0};
        ready = remaining > 0 ? poll(&wait, 1, remaining) : 0;
        if (ready < 0 && errno != EINTR) {
            err = kOVErrConnectionLost;
        }
    } while (err == noErr && ready < 0);
    if (err == noErr && ready == 0) {
        err = kOVErrTimeout;
    }
    return err;
}

OSStatus ConnectToProcess(const std::string &socketPath, int64_t deadline, int *result) {
    OSStatus err = noErr;
    struct sockaddr_un address = {};
    int descriptor = -1;
    err = SocketAddress(socketPath, &address);
    if (err == noErr) {
        descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            err = kOVErrConnectionRefused;
        }
    }
    if (err == noErr) {
        // A blocking connect honours the send timeout: it waits for room in a
        // full listen queue no longer than the request may take.
        int64_t remaining = deadline - ClockNowMilliseconds();
        struct timeval limit = {(time_t)(remaining / 1000), (suseconds_t)(remaining % 1000) * 1000};
        if (remaining <= 0) {
            err = kOVErrTimeout;
        } else {
            setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    if (err == noErr) {
        int connected = -1;
        do {
            connected =
                connect(descriptor, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
        } while (connected != 0 && errno == EINTR && ClockNowMilliseconds() < deadline);
        if (connected != 0) {
            err = (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)
                      ? kOVErrTimeout
                      : kOVErrConnectionRefused;
        }
    }
    if (err == noErr && !PeerIsOurUser(descriptor)) {
        err = kOVErrPeerNotTrusted;
    }
    if (err == noErr && fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) {
        err = kOVErrConnectionLost;
    }
    if (err != noErr && descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *result = descriptor;
    }
    return err;
}

OSStatus SendAll(int descriptor, const std::vector<UInt8> &bytes, int64_t deadline) {
    OSStatus err = noErr;
    size_t offset = 0;
    while (err == noErr && offset < bytes.size()) {
        ssize_t written =
            send(descriptor, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (written > 0) {
            offset += (size_t)written;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            err = WaitFor(descriptor, POLLOUT, deadline);
        } else if (written < 0 && errno != EINTR) {
            err = kOVErrConnectionLost;
        }
    }
    return err;
}

// Whatever the socket has, up to capacity bytes, waiting until the deadline: at
// least one byte, or kOVErrConnectionLost or the wait's failure.
OSStatus ReceiveAvailable(int descriptor, UInt8 *buffer, size_t capacity, int64_t deadline,
                          size_t *received) {
    OSStatus err = noErr;
    ssize_t count = -1;
    while (err == noErr && count < 0) {
        count = recv(descriptor, buffer, capacity, 0);
        if (count == 0) {
            err = kOVErrConnectionLost;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            err = WaitFor(descriptor, POLLIN, deadline);
        } else if (count < 0 && errno != EINTR) {
            err = kOVErrConnectionLost;
        }
    }
    if (err == noErr) {
        *received = (size_t)count;
    }
    return err;
}

// Reads exactly size bytes into buffer.
OSStatus ReadExactly(int descriptor, UInt8 *buffer, size_t size, int64_t deadline) {
    OSStatus err = noErr;
    size_t offset = 0;
    while (err == noErr && offset < size) {
        size_t received = 0;
        err = ReceiveAvailable(descriptor, buffer + offset, size - offset, deadline, &received);
        offset += received;
    }
    return err;
}

// Reads the reply frame and decodes it. The busy frame is kOVErrServerBusy; a reply
// that does not decode, or to anything but an event, is kOVErrBadReply; a failure to
// read it is answered as it is.
OSStatus ReadReplyFrame(int descriptor, int64_t deadline, OVDesc *reply) {
    OSStatus err = noErr;
    UInt8 bytes[kFrameHeaderSize];
    FrameHeader header = {};
    std::vector<UInt8> body;
    OVDesc decoded = kOVNull;

    err = ReadExactly(descriptor, bytes, sizeof bytes, deadline);
    if (err == noErr && !ReadFrameHeader(bytes, kOVReplyMaxSize, true, &header)) {
        err = kOVErrBadReply;
    }
    if (err == noErr && header.busy) {
        err = kOVErrServerBusy;
    }
    if (err == noErr) {
        try {
            body.resize(header.length);
        } catch (const std::bad_alloc &) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        err = ReadExactly(descriptor, body.data(), body.size(), deadline);
    }
    if (err == noErr && OVWireDecode(body.data(), body.size(), &decoded) != noErr) {
        err = kOVErrBadReply;
    }
    if (err == noErr && decoded.descriptorType != typeOVEvent) {
        err = kOVErrBadReply;
    }
    if (err == noErr) {
        *reply = decoded;
        decoded = kOVNull;
    }
    OVDisposeDesc(&decoded);
    return err;
}

// The socket of the process that the event is addressed to.
OSStatus TargetSocketPath(const OstrelEvent *event, std::string *socketPath) {
    OSStatus err = noErr;
    OVDesc address = kOVNull;
    ProcessSerialNumber psn = {};
    ProcessEntry entry;
    err = OVGetAttributeDesc(event, keyOVAddressAttr, typeOVWildCard, &address);
    if (err == kOVErrDescNotFound) {
        err = kOVErrNoTarget;
    }
    if (err == noErr && (address.descriptorType != typeOVProcessSerialNumber ||
                         OVGetDescDataSize(&address) != kProcessSerialNumberSize)) {
        err = kOVErrNoTarget;
    }
    if (err == noErr) {
        err = OVGetDescData(&address, &psn, sizeof psn);
    }
    if (err == noErr && (psn.highLongOfPSN != 0 || psn.lowLongOfPSN == 0)) {
        err = kStatusNoSuchProcess;
    }
    if (err == noErr) {
        err = ProcessTableLookupInRuntimeDirectory(psn.lowLongOfPSN, &entry);
    }
    OVDisposeDesc(&address);
    if (err == noErr) {
        *socketPath = entry.socketPath;
    }
    return err;
}

}  // namespace

OSStatus OVSendMessage(const OstrelEvent *event, OstrelEvent *reply, int32_t sendMode,
                       int32_t timeoutInTicks) {
    OSStatus err = noErr;
    int64_t deadline = ClockDeadlineAfter(PlatformTicksToMilliseconds(timeoutInTicks));
    std::string socketPath;
    std::vector<UInt8> frame;
    int descriptor = -1;
    OVDesc received = kOVNull;
    bool answered = false;
    if (event == nullptr || reply == nullptr || timeoutInTicks <= 0) {
        err = kStatusParamError;
    }
    if (err == noErr && sendMode != kOVWaitReply) {
        err = kOVErrBadSendMode;
    }
    if (err == noErr && event->descriptorType != typeOVEvent) {
        err = kOVErrNotAnEvent;
    }
    if (err == noErr) {
        err = TargetSocketPath(event, &socketPath);
    }
    if (err == noErr) {
        err = EncodeFrame(event, deadline, kOVRequestMaxSize, &frame);
    }
    if (err == noErr) {
        err = ConnectToProcess(socketPath, deadline, &descriptor);
    }
    if (err == noErr) {
        err = SendAll(descriptor, frame, deadline);
        if (err == kOVErrConnectionLost) {
            // A full server answers busy before it reads and closes: its answer
            // may wait although the request could not go.
            OSStatus answer = ReadReplyFrame(descriptor, deadline, &received);
            err = answer == kOVErrServerBusy ? answer : err;
            answered = true;
        }
    }
    if (err == noErr && !answered) {
        err = ReadReplyFrame(descriptor, deadline, &received);
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *reply = received;
        received = kOVNull;
    }
    OVDisposeDesc(&received);
    return err;
}
