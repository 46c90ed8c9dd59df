// Sending an event and waiting for its reply: one connection per request.
//
// The sender connects blocking with SO_SNDTIMEO (a full listen queue waits no
// longer than the request may), then works non-blocking with poll against one
// deadline, which the request's frame carries to the server.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

// What a reply's decoding reads through: the socket, a buffer at a time.
constexpr size_t kReplyBufferSize = 64 * 1024;
struct SocketSource {
    int descriptor;
    int64_t deadline;
};

OSStatus FillFromSocket(void *refcon, UInt8 *buffer, size_t capacity, size_t *received) {
    const SocketSource *socket = (const SocketSource *)refcon;
    return ReceiveAvailable(socket->descriptor, buffer, capacity, socket->deadline, received);
}

// What the caller wants of a reply's list, if anything (see OVSendMessageReceivingList).
struct ListReceiver {
    OVKeyword keyword;
    OVWireItemReceiver receiver;
    void *refcon;
    OSStatus status;
};

// Reads the reply frame and decodes it as it arrives, through a buffer of at most
// kReplyBufferSize. The busy frame is kOVErrServerBusy; a reply that does not
// decode, or to anything but an event, is kOVErrBadReply; a failure to read it is
// answered as it is.
OSStatus ReadReplyFrame(int descriptor, int64_t deadline, ListReceiver *list, OVDesc *reply) {
    OSStatus err = noErr;
    UInt8 bytes[kFrameHeaderSize];
    FrameHeader header = {};
    SocketSource socket = {descriptor, deadline};
    OVWireSource source = {FillFromSocket, &socket, nullptr, 0};
    OVDesc decoded = kOVNull;
    OSStatus receiverStatus = noErr;

    err = ReadExactly(descriptor, bytes, sizeof bytes, deadline);
    if (err == noErr && !ReadFrameHeader(bytes, kOVReplyMaxSize, true, &header)) {
        err = kOVErrBadReply;
    }
    if (err == noErr && header.busy) {
        err = kOVErrServerBusy;
    }
    if (err == noErr) {
        source.capacity = header.length < kReplyBufferSize ? header.length : kReplyBufferSize;
        source.capacity = source.capacity < 64 ? 64 : source.capacity;
        source.buffer = (UInt8 *)malloc(source.capacity);
        if (source.buffer == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        err = OVWireDecodeReceiving(&source, header.length, list != nullptr ? list->keyword : 0,
                                    list != nullptr ? list->receiver : nullptr,
                                    list != nullptr ? list->refcon : nullptr, &decoded,
                                    &receiverStatus);
        if (err != noErr && err != kOVErrTimeout && err != kOVErrConnectionLost) {
            err = kOVErrBadReply;
        }
    }
    if (err == noErr && decoded.descriptorType != typeOVEvent) {
        err = kOVErrBadReply;
    }
    if (err == noErr) {
        if (list != nullptr) {
            list->status = receiverStatus;
        }
        *reply = decoded;
        decoded = kOVNull;
    }
    free(source.buffer);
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

OSStatus SendMessage(const OstrelEvent *event, OstrelEvent *reply, int32_t sendMode,
                     int32_t timeoutInTicks, ListReceiver *list) {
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
            OSStatus answer = ReadReplyFrame(descriptor, deadline, nullptr, &received);
            err = answer == kOVErrServerBusy ? answer : err;
            answered = true;
        }
    }
    if (err == noErr && !answered) {
        err = ReadReplyFrame(descriptor, deadline, list, &received);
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

}  // namespace

OSStatus OVSendMessage(const OstrelEvent *event, OstrelEvent *reply, int32_t sendMode,
                       int32_t timeoutInTicks) {
    return SendMessage(event, reply, sendMode, timeoutInTicks, nullptr);
}

OSStatus OVSendMessageReceivingList(const OstrelEvent *event, OstrelEvent *reply,
                                    int32_t sendMode, int32_t timeoutInTicks,
                                    OVKeyword listKeyword, OVWireItemReceiver receiver,
                                    void *refcon, OSStatus *receiverStatus) {
    OSStatus err = noErr;
    ListReceiver list = {listKeyword, receiver, refcon, noErr};
    if (receiver == nullptr || receiverStatus == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = SendMessage(event, reply, sendMode, timeoutInTicks, &list);
    }
    if (err == noErr) {
        *receiverStatus = list.status;
    }
    return err;
}
