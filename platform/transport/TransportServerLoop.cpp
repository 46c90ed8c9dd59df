// The server's loop and what it holds for its clients. See Transport.h.
//
// One poll loop over a self-pipe for SIGTERM/SIGINT, the listening socket, the
// watches and the clients. A client that makes no progress for the idle limit
// (half a frame, nothing, or not reading its reply) is dropped.
//
// What the server holds stays bounded: per client one request (kOVRequestMaxSize)
// and its reply, the connection closed once the reply is out; at most
// mostClients clients; and while the replies not yet read exceed
// kHeldRepliesBudget, no new request is read. When accept runs out of
// descriptors the listener rests until a client is closed or a pause has passed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#include "platform/process/Clock.h"
#include "platform/transport/TransportServerInternal.h"

namespace {

enum {
    kReadChunk = 64 * 1024,
    kAcceptPauseMilliseconds = 100,  // after accept ran out of descriptors
};
// What the replies that clients have not read yet may hold all together: past it,
// no new request is read until some are read or dropped.
constexpr size_t kHeldRepliesBudget = 32 * 1024 * 1024;

OVEventHandler FindHandler(const OVServer *server, OVEventClass eventClass, OVEventID eventID,
                           void **refcon) {
    // Exact first, then the wildcards, class before ID.
    const OVEventClass classes[] = {eventClass, eventClass, typeOVWildCard, typeOVWildCard};
    const OVEventID identifiers[] = {eventID, typeOVWildCard, eventID, typeOVWildCard};
    OVEventHandler handler = nullptr;
    for (int round = 0; handler == nullptr && round < 4; round++) {
        for (const OVServerHandlerEntry &entry : server->handlers) {
            if (handler == nullptr && entry.eventClass == classes[round] &&
                entry.eventID == identifiers[round]) {
                handler = entry.handler;
                *refcon = entry.refcon;
            }
        }
    }
    return handler;
}

OSStatus PutErrorNumber(OstrelEvent *reply, OSStatus status) {
    OSStatus err = noErr;
    if (status >= INT16_MIN && status <= INT16_MAX) {
        int16_t number = (int16_t)status;
        err = OVPutParamPtr(reply, keyOVErrorNumber, typeOVSInt16, &number, sizeof number);
    } else {
        int32_t number = status;
        err = OVPutParamPtr(reply, keyOVErrorNumber, typeOVSInt32, &number, sizeof number);
    }
    return err;
}

// Answers one event into frame. A bad event (not one, or without class and ID)
// is refused with a status: the caller drops the client.
OSStatus AnswerEvent(OVServer *server, const OstrelEvent *event, std::vector<UInt8> *frame,
                     OVEncodedValueRef *value) {
    OSStatus err = noErr;
    OVEventClass eventClass = 0;
    OVEventID eventID = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    OstrelEvent reply = kOVNull;
    OSStatus status = noErr;
    void *refcon = nullptr;
    OVEventHandler handler = nullptr;
    if (event->descriptorType != typeOVEvent) {
        err = kOVErrNotAnEvent;
    }
    if (err == noErr) {
        err = OVGetAttributePtr(event, keyOVEventClassAttr, typeOVType, &junkType, &eventClass,
                                sizeof eventClass, &junkSize);
    }
    if (err == noErr) {
        err = OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &eventID,
                                sizeof eventID, &junkSize);
    }
    if (err == noErr) {
        err = OVCreateReplyEvent(event, &reply);
    }
    OVEncodedValueRef encoded;
    if (err == noErr) {
        handler = FindHandler(server, eventClass, eventID, &refcon);
        server->answerEncoded.reset();
        status = handler != nullptr ? handler(event, &reply, refcon) : kAgentErrUnknownEvent;
        encoded.swap(server->answerEncoded);
        if (status != noErr) {
            encoded.reset();
            err = PutErrorNumber(&reply, status);
        }
    }
    bool handled = err == noErr;
    if (err == noErr && encoded != nullptr) {
        // The kept value's bytes end the reply as they are; a reply that cannot be
        // made so carries the value decoded.
        err = EncodeFrameHead(&reply, encoded.get(), kOVReplyMaxSize, frame);
        if (err == noErr) {
            *value = std::move(encoded);
        } else if (err == kOVErrWrongDataType) {
            OVDesc decoded = kOVNull;
            err = OVEncodedValueCopyValue(encoded.get(), &decoded);
            if (err == noErr) {
                err = OVPutParamDesc(&reply, keyOVDirectObject, &decoded);
            }
            OVDisposeDesc(&decoded);
            encoded.reset();
        }
    }
    if (err == noErr && *value == nullptr) {
        err = EncodeFrame(&reply, 0, kOVReplyMaxSize, frame);
    }
    if (handled && err != noErr) {
        // A result that cannot travel: answer the failure instead.
        value->reset();
        status = err;
        OVDisposeDesc(&reply);
        err = OVCreateReplyEvent(event, &reply);
        if (err == noErr) {
            err = PutErrorNumber(&reply, status);
        }
        if (err == noErr) {
            err = EncodeFrame(&reply, 0, kOVReplyMaxSize, frame);
        }
    }
    if (err == noErr && server->logger != nullptr) {
        server->logger(event, status, server->loggerRefcon);
    }
    OVDisposeDesc(&reply);
    return err;
}

}  // namespace

size_t ClientReplySize(const OVServerClient *client) {
    return client->output.size() +
           (client->outputValue != nullptr ? OVEncodedValueSize(client->outputValue.get()) : 0);
}

namespace {

bool OverBudget(const OVServer *server) {
    return server->heldReplyBytes >= kHeldRepliesBudget;
}

void FlushClient(OVServerClient *client, int64_t now) {
    size_t replySize = ClientReplySize(client);
    while (!client->dropped && client->outputOffset < replySize) {
        // The head, then the kept value's bytes, in one call.
        struct iovec pieces[2];
        int pieceCount = 0;
        size_t skip = client->outputOffset;
        auto addPiece = [&](UInt8 *bytes, size_t size) {
            if (skip >= size) {
                skip -= size;
            } else {
                pieces[pieceCount++] = {bytes + skip, size - skip};
                skip = 0;
            }
        };
        addPiece(client->output.data(), client->output.size());
        if (client->outputValue != nullptr) {
            const OVEncodedValue *value = client->outputValue.get();
            addPiece(value->message + kWireMessageHeaderSize,
                     value->size - kWireMessageHeaderSize);
        }
        struct msghdr message = {};
        message.msg_iov = pieces;
        message.msg_iovlen = (size_t)pieceCount;
        ssize_t written = sendmsg(client->descriptor, &message, MSG_NOSIGNAL);
        if (written > 0) {
            client->outputOffset += (size_t)written;
            client->lastProgress = now;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            client->dropped = true;
        }
    }
    if (!client->output.empty() && client->outputOffset == replySize) {
        // The reply is out: the connection has done its work.
        client->dropped = true;
    }
}

// The client's request is whole: answer it, or, when its sender's deadline has
// passed, drop it unanswered (nobody waits for it, so it must not be carried out).
void TakeRequest(OVServer *server, OVServerClient *client) {
    OVDesc event = kOVNull;
    std::vector<UInt8> frame;
    OVEncodedValueRef value;
    OSStatus err = OVWireDecode(client->input.data() + kFrameHeaderSize, client->header.length,
                                &event);
    client->answered = true;
    std::vector<UInt8>().swap(client->input);
    if (err == noErr && ClockNowMilliseconds() >= client->header.deadline) {
        if (server->logger != nullptr && event.descriptorType == typeOVEvent) {
            server->logger(&event, kOVErrTimeout, server->loggerRefcon);
        }
        err = kOVErrTimeout;
    }
    if (err == noErr) {
        server->requestProcess = client->process;
        err = AnswerEvent(server, &event, &frame, &value);
        server->requestProcess = 0;
    }
    OVDisposeDesc(&event);
    if (err != noErr) {
        client->dropped = true;
    } else {
        client->output.swap(frame);
        client->outputValue = std::move(value);
        server->heldReplyBytes += ClientReplySize(client);
    }
}

// Reads what came of the client's one request; takes it once it is whole. Bytes
// after it are never read: one connection carries one request.
void ReadClient(OVServer *server, OVServerClient *client, int64_t now) {
    UInt8 buffer[kReadChunk];
    ssize_t count = recv(client->descriptor, buffer, sizeof buffer, 0);
    if (count > 0) {
        client->lastProgress = now;
        client->input.insert(client->input.end(), buffer, buffer + count);
        if (!client->headerRead && client->input.size() >= kFrameHeaderSize) {
            client->headerRead =
                ReadFrameHeader(client->input.data(), kOVRequestMaxSize, false, &client->header);
            client->dropped = !client->headerRead;  // not our framing, or over the limit
        }
        size_t whole = kFrameHeaderSize + (size_t)client->header.length;
        if (client->headerRead && client->input.size() >= whole) {
            client->input.resize(whole);
            TakeRequest(server, client);
        }
    } else if (count == 0) {
        client->dropped = true;  // closed before its request was whole
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        client->dropped = true;
    }
}

// Closes the client's connection and lets go of what it held.
void ReleaseClient(OVServer *server, OVServerClient *client) {
    close(client->descriptor);
    server->heldReplyBytes -= ClientReplySize(client);
    server->listenerPausedUntil = 0;  // a descriptor is free again
    delete client;
}

// Answers the busy frame, before anything of the request is read, and closes.
void RefuseClient(int descriptor) {
    UInt8 frame[kFrameHeaderSize];
    EncodeBusyFrame(frame);
    ssize_t written = send(descriptor, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)written;
    close(descriptor);
}

// Takes the connections waiting, at most mostClients in one turn, so that the
// clients already held are served in between however fast new ones come.
void AcceptClients(OVServer *server, int64_t now) {
    bool more = true;
    for (size_t taken = 0; more && !server->stopping && taken < server->mostClients; taken++) {
        int descriptor =
            accept4(server->listenDescriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        pid_t process = 0;
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the connection stays queued. Listen again
                // when a client closes, or after a pause, instead of spinning.
                server->listenerPausedUntil = now + kAcceptPauseMilliseconds;
            }
            more = errno == EINTR || errno == ECONNABORTED;
        } else if (!PeerIsOurUser(descriptor, &process)) {
            close(descriptor);
        } else if (server->clients.size() >= server->mostClients) {
            RefuseClient(descriptor);
        } else {
            OVServerClient *client = new (std::nothrow) OVServerClient;
            if (client == nullptr) {
                close(descriptor);
            } else {
                client->descriptor = descriptor;
                client->process = process;
                client->lastProgress = now;
                // A sender writes right after connecting: its request is often
                // there already, so serve it without another turn of the loop.
                if (!OverBudget(server)) {
                    ReadClient(server, client, now);
                }
                if (!client->output.empty()) {
                    FlushClient(client, now);
                }
                // A connection served whole is closed at once: it must not count
                // against the cap while this loop takes the next ones.
                if (client->dropped) {
                    ReleaseClient(server, client);
                } else {
                    server->clients.push_back(client);
                }
            }
        }
    }
}

void RemoveDroppedClients(OVServer *server, int64_t now, int64_t idleLimit) {
    std::vector<OVServerClient *> kept;
    bool overBudget = OverBudget(server);
    for (OVServerClient *client : server->clients) {
        if (overBudget && !client->answered) {
            client->lastProgress = now;  // waiting for the server, not stalled
        }
        if (now - client->lastProgress >= idleLimit) {
            client->dropped = true;  // stalled: half a frame, nothing, or not reading
        }
        if (client->dropped) {
            ReleaseClient(server, client);
        } else {
            kept.push_back(client);
        }
    }
    server->clients.swap(kept);
}

}  // namespace

// How many descriptors below limit the process holds open now.
static rlim_t OpenDescriptorCount(rlim_t limit) {
    rlim_t count = 0;
    for (rlim_t descriptor = 0; descriptor < limit; descriptor++) {
        count += fcntl((int)descriptor, F_GETFD) != -1;
    }
    return count;
}

size_t ServerMostClients() {
    size_t most = kOVServerMostClients;
    struct rlimit limit = {};
    // Only a limit near twice the most clients can make it smaller; what the
    // process holds already (listener, signal pipe, its own files) is not free.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 4 * kOVServerMostClients) {
        rlim_t open = OpenDescriptorCount(limit.rlim_cur);
        rlim_t spare = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
        if (spare / 2 < most) {
            most = spare / 2 > 0 ? (size_t)(spare / 2) : 1;
        }
    }
    return most;
}

void ServerServeOnce(OVServer *server, int signalRead) {
    std::vector<struct pollfd> waits;
    int64_t now = ClockNowMilliseconds();
    int64_t idleLimit = PlatformGetTimeouts().clientIdleMilliseconds;
    int timeout = -1;
    bool listening = now >= server->listenerPausedUntil;
    bool reading = !OverBudget(server);
    if (!listening) {
        timeout = ClockRemainingMilliseconds(server->listenerPausedUntil);
    }
    waits.push_back({signalRead, POLLIN, 0});
    waits.push_back({server->listenDescriptor, (short)(listening ? POLLIN : 0), 0});
    for (const OVServerWatch &watch : server->watches) {
        waits.push_back({watch.fileDescriptor, POLLIN, 0});
    }
    size_t firstClient = waits.size();
    for (OVServerClient *client : server->clients) {
        short events = !client->answered && reading ? POLLIN : 0;
        if (!client->output.empty()) {
            events |= POLLOUT;
        }
        waits.push_back({client->descriptor, events, 0});
        int left = ClockRemainingMilliseconds(client->lastProgress + idleLimit);
        if (timeout < 0 || left < timeout) {
            timeout = left;
        }
    }
    // A client still held (its request coming, or its reply going out as fast as
    // it reads) keeps the server busy, however long it waits for it.
    bool holdsClients = !server->clients.empty();
    if (holdsClients) {
        server->lastActivity = now;
    }
    int64_t quietAt = server->lastActivity + server->quietMilliseconds;
    if (server->quietCallback != nullptr && !holdsClients) {
        int left = ClockRemainingMilliseconds(quietAt);
        if (timeout < 0 || left < timeout) {
            timeout = left;
        }
    }
    int ready = poll(waits.data(), waits.size(), timeout);
    now = ClockNowMilliseconds();
    if (ready > 0) {
        server->lastActivity = now;
    } else if (ready == 0 && !holdsClients && server->quietCallback != nullptr &&
               now >= quietAt) {
        OVQuietCallback callback = server->quietCallback;
        server->quietCallback = nullptr;
        callback(server->quietRefcon);
    }
    if (ready > 0) {
        if (waits[0].revents != 0) {
            char drained[16];
            ssize_t count = read(signalRead, drained, sizeof drained);
            (void)count;
            server->stopping = true;
        }
        for (size_t index = 0; index < server->watches.size(); index++) {
            if (waits[2 + index].revents != 0) {
                server->watches[index].callback(server->watches[index].fileDescriptor,
                                                server->watches[index].refcon);
            }
        }
        size_t clientCount = server->clients.size();
        for (size_t index = 0; index < clientCount; index++) {
            OVServerClient *client = server->clients[index];
            short events = waits[firstClient + index].revents;
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !client->answered) {
                ReadClient(server, client, now);
            } else if ((events & (POLLHUP | POLLERR)) != 0 && client->output.empty()) {
                client->dropped = true;
            }
            if (!client->output.empty()) {
                FlushClient(client, now);
            }
        }
    }
    // Clients whose replies just went out, or that were dropped, are let go before
    // newcomers are taken: they must not count against the cap.
    RemoveDroppedClients(server, now, idleLimit);
    if (ready > 0 && listening && waits[1].revents != 0) {
        AcceptClients(server, now);
    }
}

void ServerFlushClients(OVServer *server) {
    int64_t now = ClockNowMilliseconds();
    for (OVServerClient *client : server->clients) {
        FlushClient(client, now);
    }
}
