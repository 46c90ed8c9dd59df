// The transport of events: one framed, wire-encoded event per request and per
// reply over an AF_UNIX stream socket in the user's rendezvous directory.
//
// A frame is an 8-byte header (the magic 'QVfr' and the body's length, both
// 32-bit in the platform's byte order) and the body, one OVWireEncode-d event.
#include "Transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RuntimeDirectory.h"

namespace {

// The header size must stay equal to the two 32-bit words that EncodeFrame and ReadFrameHeader
// copy.
enum : uint32_t { kFrameMagic = 'QVfr', kFrameHeaderSize = 8 };
enum {
    kClientIdleMilliseconds = 2000,  // a client that makes no progress for this long is dropped
    // The most that ReadClient takes in one turn; a longer frame gathers in the client's input
    // over several turns.
    kReadChunk = 64 * 1024,
};

// The monotonic clock keeps deadlines and idle times right when the wall clock is set. The values
// only mean something when compared with each other.
long long NowMilliseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Encodes desc as one frame into *frame.
OSStatus EncodeFrame(const OVDesc *desc, std::vector<UInt8> *frame) {
    OSStatus err = noErr;
    // The buffer starts with 8 bytes already counted as used, so the encoder puts the body behind
    // room left for the header. The header is filled in last because only then is the length
    // known: a total of 108 bytes gives a body length of 100.
    UInt8 *buffer = static_cast<UInt8 *>(malloc(kFrameHeaderSize));
    size_t size = kFrameHeaderSize;
    size_t capacity = kFrameHeaderSize;
    if (buffer == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        err = OVWireEncode(desc, &buffer, &size, &capacity);
    }
    if (err == noErr && size - kFrameHeaderSize > kOVWireMaxSize) {
        err = kOVErrMessageTooLarge;
    }
    if (err == noErr) {
        uint32_t header[2] = {kFrameMagic, (uint32_t)(size - kFrameHeaderSize)};
        memcpy(buffer, header, sizeof header);
        frame->assign(buffer, buffer + size);
    }
    // The encoder gets the buffer's address and may have replaced it, so this frees whatever block
    // is current, on success and on failure alike. *frame has its own copy and is untouched after
    // an error.
    free(buffer);
    return err;
}

// The body length of a frame whose header starts bytes; false when the header is
// not ours or announces more than the wire form allows.
bool ReadFrameHeader(const UInt8 *bytes, uint32_t *length) {
    uint32_t header[2];
    // Copied rather than cast, because a frame can start at any offset of a client's input and
    // need not be aligned.
    memcpy(header, bytes, sizeof header);
    bool valid = header[0] == kFrameMagic && header[1] <= kOVWireMaxSize;
    if (valid) {
        *length = header[1];
    }
    return valid;
}

// The kernel supplies these credentials, not the peer. Both sides use the check: the sender before
// it writes a request, the server before it reads one. A failed query counts as another user.
bool PeerIsOurUser(int socketDescriptor) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    return getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           length == sizeof credentials && credentials.uid == geteuid();
}

OSStatus SocketAddress(const std::string &path, struct sockaddr_un *address) {
    OSStatus err = noErr;
    struct sockaddr_un result = {};
    result.sun_family = AF_UNIX;
    // The path needs room for its terminating null, so a path exactly as long as sun_path is
    // refused too. The copy below takes size() + 1 bytes for that null.
    if (path.size() >= sizeof result.sun_path) {
        err = kStatusPathInvalid;
    }
    if (err == noErr) {
        memcpy(result.sun_path, path.c_str(), path.size() + 1);
        *address = result;
    }
    return err;
}

// Waits until descriptor is ready for events or the deadline passes.
OSStatus WaitFor(int descriptor, short events, long long deadline) {
    OSStatus err = noErr;
    int ready = 0;
    do {
        // Worked out anew on each round, so a signal that interrupts poll does not lengthen the
        // wait. Once the deadline has passed poll is skipped, and ready stays 0, which becomes the
        // timeout.
        long long remaining = deadline - NowMilliseconds();
        struct pollfd wait = {descriptor, events, 0};
        ready = remaining > 0 ? poll(&wait, 1, (int)remaining) : 0;
        // A hang-up or socket error also makes poll report the descriptor ready; the caller's next
        // send or recv then finds out which it was.
        if (ready < 0 && errno != EINTR) {
            err = kOVErrConnectionLost;
        }
    } while (err == noErr && ready < 0);
    if (err == noErr && ready == 0) {
        err = kOVErrTimeout;
    }
    return err;
}

// Gives back a connected, non-blocking descriptor that the caller must close. On any failure the
// descriptor is closed here and *result is left alone.
OSStatus ConnectToProcess(const std::string &socketPath, long long deadline, int *result) {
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
        long long remaining = deadline - NowMilliseconds();
        // With 1500 ms left this is 1 second and 500000 microseconds. A zero timeval would mean no
        // limit at all, so a deadline already passed is answered as a timeout below instead of
        // being set.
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
        } while (connected != 0 && errno == EINTR && NowMilliseconds() < deadline);
        if (connected != 0) {
            // When the send timeout runs out, connect fails with EAGAIN or EINPROGRESS. EINTR gets
            // here only when the deadline passed during the retries, so it counts as a timeout as
            // well.
            err = (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)
                      ? kOVErrTimeout
                      : kOVErrConnectionRefused;
        }
    }
    // Checked before the first byte of the request is written, so an event never reaches a process
    // of another user.
    if (err == noErr && !PeerIsOurUser(descriptor)) {
        err = kOVErrPeerNotTrusted;
    }
    // From here on WriteAll and ReadExactly rely on EAGAIN to get to WaitFor, which holds them to
    // the deadline. On a blocking descriptor a silent peer could hold them past it.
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

// Sends first and waits only when the socket is full. A partial send moves offset on, and an
// interrupted one falls through every branch and is tried again.
OSStatus WriteAll(int descriptor, const std::vector<UInt8> &bytes, long long deadline) {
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

// Reads exactly size bytes into buffer.
OSStatus ReadExactly(int descriptor, UInt8 *buffer, size_t size, long long deadline) {
    OSStatus err = noErr;
    size_t offset = 0;
    while (err == noErr && offset < size) {
        ssize_t count = recv(descriptor, buffer + offset, size - offset, 0);
        if (count > 0) {
            // A stream does not keep message boundaries, so one recv may bring only part of the
            // bytes asked for. A count of 0 means that the peer closed before all had come.
            offset += (size_t)count;
        } else if (count == 0) {
            err = kOVErrConnectionLost;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            err = WaitFor(descriptor, POLLIN, deadline);
        } else if (errno != EINTR) {
            err = kOVErrConnectionLost;
        }
    }
    return err;
}

// Reads the header, then exactly the body it announces. Whatever is wrong with the content becomes
// kOVErrBadReply, while timeouts and lost connections keep their own status. On success the caller
// owns *reply.
OSStatus ReadReplyFrame(int descriptor, long long deadline, OVDesc *reply) {
    OSStatus err = noErr;
    UInt8 header[kFrameHeaderSize];
    uint32_t length = 0;
    std::vector<UInt8> body;
    OVDesc decoded = kOVNull;
    err = ReadExactly(descriptor, header, sizeof header, deadline);
    if (err == noErr && !ReadFrameHeader(header, &length)) {
        err = kOVErrBadReply;
    }
    if (err == noErr) {
        body.resize(length);
        err = ReadExactly(descriptor, body.data(), length, deadline);
    }
    if (err == noErr && OVWireDecode(body.data(), body.size(), &decoded) != noErr) {
        err = kOVErrBadReply;
    }
    // The bytes may decode well and still hold some other kind of descriptor; only an event is
    // accepted as a reply.
    if (err == noErr && decoded.descriptorType != typeOVEvent) {
        err = kOVErrBadReply;
    }
    if (err != noErr) {
        OVDisposeDesc(&decoded);
    }
    if (err == noErr) {
        *reply = decoded;
    }
    return err;
}

// The socket of the process that the event is addressed to.
OSStatus TargetSocketPath(const OstrelEvent *event, std::string *socketPath) {
    OSStatus err = noErr;
    OVDesc address = kOVNull;
    ProcessSerialNumber psn = {};
    std::string directory;
    ProcessEntry entry;
    // The wildcard takes the address in whatever type it has, so the type and size tests below see
    // the real descriptor. The size must match exactly for the copy to fill psn.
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
    // Serial numbers live in the low word alone, as OVServerGetSerialNumber hands them out. A set
    // high word or a low word of 0 names no process and is refused before the table is read.
    if (err == noErr && (psn.highLongOfPSN != 0 || psn.lowLongOfPSN == 0)) {
        err = kStatusNoSuchProcess;
    }
    if (err == noErr) {
        err = RuntimeDirectoryGet(&directory);
    }
    if (err == noErr) {
        err = ProcessTableLookup(directory, psn.lowLongOfPSN, &entry);
    }
    OVDisposeDesc(&address);
    if (err == noErr) {
        *socketPath = entry.socketPath;
    }
    return err;
}

// ---- the server's signal pipe ----------------------------------------------------
// SIGTERM and SIGINT write a byte here while a server runs; the loop reads it.
volatile sig_atomic_t gSignalWrite = -1;

// Runs between any two instructions of the program, so it does no more than write one byte to wake
// poll. errno is put back because the interrupted code may be about to test it.
void NoteStopSignal(int) {
    int savedErrno = errno;
    if (gSignalWrite >= 0) {
        char byte = 1;
        // The pipe is non-blocking, so this cannot hang. If it is full the write fails, but then
        // bytes are already waiting and the loop will stop anyway.
        ssize_t written = write(gSignalWrite, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

}  // namespace

// Each call opens its own connection, writes one frame, reads one frame and closes. noErr means
// only that a reply arrived: a failure of the handler travels inside it as keyOVErrorNumber, which
// the caller must look for. *reply is set only on success.
OSStatus OVSendMessage(const OstrelEvent *event, OstrelEvent *reply, int32_t sendMode,
                       int32_t timeoutInTicks) {
    OSStatus err = noErr;
    // Ticks are sixtieths of a second, so 600 ticks give 10000 ms. Connecting, writing and reading
    // share this one deadline rather than each getting the full time.
    long long deadline = NowMilliseconds() + (long long)timeoutInTicks * 1000 / 60;
    std::string socketPath;
    std::vector<UInt8> frame;
    int descriptor = -1;
    OVDesc received = kOVNull;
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
        err = EncodeFrame(event, &frame);
    }
    if (err == noErr) {
        err = ConnectToProcess(socketPath, deadline, &descriptor);
    }
    if (err == noErr) {
        err = WriteAll(descriptor, frame, deadline);
    }
    if (err == noErr) {
        err = ReadReplyFrame(descriptor, deadline, &received);
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *reply = received;
    }
    return err;
}

// ---- the server --------------------------------------------------------------------

struct OVServerClient {
    int descriptor = -1;
    // Bytes received but not yet answered: at rest, at most the start of a frame, unless the
    // server is stopping.
    std::vector<UInt8> input;
    std::vector<UInt8> output;
    // How much of output has been sent. Both are reset together once everything is out, so a
    // non-empty output means that bytes are still owed.
    size_t outputOffset = 0;
    // The NowMilliseconds time of accepting or of the last bytes moved either way; the idle limit
    // counts from here.
    long long lastProgress = 0;
    // The peer has finished sending but may still be reading, so answers already made are still
    // delivered.
    bool inputClosed = false;
    // Only a mark. RemoveDroppedClients closes and frees the client at the end of the turn, so
    // pointers and indexes into the list hold until then.
    bool dropped = false;
};

// Either code may be typeOVWildCard, which FindHandler tries after the exact ones.
// OVServerInstallHandler keeps at most one entry for a pair.
struct OVServerHandlerEntry {
    OVEventClass eventClass;
    OVEventID eventID;
    OVEventHandler handler;
    void *refcon;
};

// The descriptor stays the caller's: the server polls it and calls back, but does not close it.
struct OVServerWatch {
    int fileDescriptor;
    OVWatchCallback callback;
    void *refcon;
};

// Every descriptor starts at -1, meaning not held, so OVServerDispose can also take down a server
// that OVServerCreate built only in part.
struct OVServer {
    OSType signature = 0;
    uint32_t serial = 0;
    std::string directory;
    std::string socketPath;
    int listenDescriptor = -1;
    int entryLock = -1;
    // Kept open from OVServerCreate to OVServerDispose, for as long as this process serves the
    // signature.
    int signatureLock = -1;
    int readyDescriptor = -1;
    bool stopping = false;
    std::vector<OVServerHandlerEntry> handlers;
    std::vector<OVServerWatch> watches;
    std::vector<OVServerClient *> clients;
    OVRequestLogger logger = nullptr;
    void *loggerRefcon = nullptr;
};

namespace {

// The readiness pipe a launcher handed us, taken out of the environment so that
// programs we start do not see it.
int TakeReadyDescriptor() {
    int descriptor = -1;
    const char *text = getenv(QUARVEL_READY_FD_VARIABLE);
    if (text != nullptr) {
        char *end = nullptr;
        long value = strtol(text, &end, 10);
        struct stat status = {};
        // The whole text must be a number, so "7" passes and "7x" does not. Values below 3 are the
        // standard streams. The pipe test keeps a stale number from making us write to, and close,
        // some unrelated file.
        if (end != text && *end == '\0' && value >= 3 && value < 65536 &&
            fstat((int)value, &status) == 0 && S_ISFIFO(status.st_mode)) {
            descriptor = (int)value;
            fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
        // Removed even when the value was refused. text points into the environment, so this has
        // to come after its last use.
        unsetenv(QUARVEL_READY_FD_VARIABLE);
    }
    return descriptor;
}

// Sends at most one line in the life of the descriptor: it is closed and set to -1, and later
// calls do nothing.
void ReportToLauncher(int *readyDescriptor, const char *line) {
    if (*readyDescriptor >= 0) {
        ssize_t written = write(*readyDescriptor, line, strlen(line));
        (void)written;
        close(*readyDescriptor);
        *readyDescriptor = -1;
    }
}

OSStatus ExecutablePath(std::string *path) {
    OSStatus err = noErr;
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr) {
        // readlink adds no terminating null, so the length has to be passed on.
        path->assign(buffer, (size_t)length);
    }
    return err;
}

OSStatus Listen(const std::string &socketPath, int *result) {
    OSStatus err = noErr;
    struct sockaddr_un address = {};
    int descriptor = -1;
    err = SocketAddress(socketPath, &address);
    if (err == noErr) {
        descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0) {
            err = kStatusRegistrationFailed;
        }
    }
    if (err == noErr) {
        unlink(socketPath.c_str());  // a leftover of a dead process of the same serial
        // bind creates the socket file and fails when the path already exists, hence the unlink
        // before it.
        if (bind(descriptor, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            err = kStatusRegistrationFailed;
        }
    }
    // The mode is set between bind and listen. Until listen is called connections are refused, so
    // nobody gets in while the file still has its default permissions.
    if (err == noErr && chmod(socketPath.c_str(), 0600) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr && listen(descriptor, SOMAXCONN) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err != noErr && descriptor >= 0) {
        close(descriptor);
        unlink(socketPath.c_str());
    }
    if (err == noErr) {
        *result = descriptor;
    }
    return err;
}

// An event (c, i) is looked up as (c, i), (c, any), (any, i) and (any, any), with a full pass over
// the handlers for each pair. An exact handler therefore wins over a wildcard whatever the order
// of installation. Without a match *refcon is left as it was.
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

// Uses the short form whenever the number fits: -26250 goes out as 16 bits, 40000 as 32. Readers
// of a reply must therefore expect either type.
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
OSStatus AnswerEvent(OVServer *server, const OstrelEvent *event, std::vector<UInt8> *frame) {
    // err and status are kept apart: err says that no answer could be made and costs the client
    // its connection, while status is the handler's result and travels in the reply.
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
    if (err == noErr) {
        handler = FindHandler(server, eventClass, eventID, &refcon);
        // An event without a handler is still answered, with an error number, and the connection
        // stays open.
        status = handler != nullptr ? handler(event, &reply, refcon) : kAgentErrUnknownEvent;
        if (status != noErr) {
            err = PutErrorNumber(&reply, status);
        }
    }
    if (err == noErr) {
        err = EncodeFrame(&reply, frame);
        if (err != noErr) {
            // A result that cannot travel: answer the failure instead.
            status = err;
            // For example, a result over the size limit. EncodeFrame left *frame untouched, so a
            // fresh reply holding only the error number can take its place, and the sender learns
            // the reason instead of losing the connection.
            OVDisposeDesc(&reply);
            err = OVCreateReplyEvent(event, &reply);
            if (err == noErr) {
                err = PutErrorNumber(&reply, status);
            }
            if (err == noErr) {
                err = EncodeFrame(&reply, frame);
            }
        }
    }
    // Called once the answer is encoded but before it is sent, with the status that the sender
    // will see. Events refused with err are not logged.
    if (err == noErr && server->logger != nullptr) {
        server->logger(event, status, server->loggerRefcon);
    }
    OVDisposeDesc(&reply);
    return err;
}

// Sends until all is out or the socket is full. What remains waits for POLLOUT in a later turn of
// ServeOnce.
void FlushClient(OVServerClient *client, long long now) {
    while (!client->dropped && client->outputOffset < client->output.size()) {
        ssize_t written = send(client->descriptor, client->output.data() + client->outputOffset,
                               client->output.size() - client->outputOffset, MSG_NOSIGNAL);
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
    if (client->outputOffset == client->output.size()) {
        client->output.clear();
        client->outputOffset = 0;
        // The peer sends nothing more and has been given all it was owed, so the connection has
        // served its purpose.
        if (client->inputClosed) {
            client->dropped = true;
        }
    }
}

// Decodes and answers every complete frame in the client's input.
void ServeFrames(OVServer *server, OVServerClient *client) {
    // offset counts the bytes already answered; they are erased in one go at the end. Take 250
    // bytes of input with frames of 100 and 200: the first is answered, the second has only 142 of
    // its 192 body bytes, so the loop breaks and 150 bytes stay.
    size_t offset = 0;
    // A handler may call OVServerStop, so stopping is tested before each frame; later frames then
    // stay unanswered.
    while (!client->dropped && !server->stopping &&
           client->input.size() - offset >= kFrameHeaderSize) {
        uint32_t length = 0;
        if (!ReadFrameHeader(client->input.data() + offset, &length)) {
            client->dropped = true;  // not our framing, or over the size limit
        } else if (client->input.size() - offset - kFrameHeaderSize < length) {
            break;  // the rest of the frame is still to come
        } else {
            OVDesc event = kOVNull;
            std::vector<UInt8> frame;
            OSStatus err =
                OVWireDecode(client->input.data() + offset + kFrameHeaderSize, length, &event);
            if (err == noErr) {
                err = AnswerEvent(server, &event, &frame);
            }
            OVDisposeDesc(&event);
            if (err != noErr) {
                client->dropped = true;
            } else {
                // Answers are only queued here, in the order of the requests; the caller follows
                // up with FlushClient.
                client->output.insert(client->output.end(), frame.begin(), frame.end());
                offset += kFrameHeaderSize + length;
            }
        }
    }
    client->input.erase(client->input.begin(), client->input.begin() + (long)offset);
}

// Does a single recv per call, so that a client with much to send cannot keep the others waiting.
// poll reports what is left in the socket on the next turn.
void ReadClient(OVServer *server, OVServerClient *client, long long now) {
    UInt8 buffer[kReadChunk];
    ssize_t count = recv(client->descriptor, buffer, sizeof buffer, 0);
    if (count > 0) {
        client->input.insert(client->input.end(), buffer, buffer + count);
        client->lastProgress = now;
        ServeFrames(server, client);
    } else if (count == 0) {
        client->inputClosed = true;
        // With answers still queued the client stays until FlushClient has sent them and then
        // drops it.
        if (client->output.empty()) {
            client->dropped = true;
        }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        client->dropped = true;
    }
}

// Takes connections until the queue is empty, which accept4 reports as EAGAIN because Listen made
// the socket non-blocking. An interrupted call or a connection given up by its peer is no reason
// to end the loop.
void AcceptClients(OVServer *server, long long now) {
    bool more = true;
    while (more && !server->stopping) {
        int descriptor =
            accept4(server->listenDescriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            more = errno == EINTR || errno == ECONNABORTED;
        } else if (!PeerIsOurUser(descriptor)) {
            close(descriptor);
        } else {
            OVServerClient *client = new (std::nothrow) OVServerClient;
            if (client == nullptr) {
                close(descriptor);
            } else {
                client->descriptor = descriptor;
                client->lastProgress = now;
                server->clients.push_back(client);
                // A sender writes right after connecting: its request is often
                // there already, so serve it without another turn of the loop.
                ReadClient(server, client, now);
                if (!client->output.empty()) {
                    FlushClient(client, now);
                }
            }
        }
    }
}

// The one place where the loop frees clients. It must run after everything that uses the list by
// index or pointer.
void RemoveDroppedClients(OVServer *server, long long now) {
    std::vector<OVServerClient *> kept;
    for (OVServerClient *client : server->clients) {
        if (now - client->lastProgress >= kClientIdleMilliseconds) {
            client->dropped = true;  // stalled: half a frame, nothing, or not reading
        }
        if (client->dropped) {
            close(client->descriptor);
            delete client;
        } else {
            kept.push_back(client);
        }
    }
    server->clients.swap(kept);
}

// One turn of the loop: build the poll list, wait, then handle the stop signal, the watches, the
// clients and the listener, and last clear out dropped clients. Entry 0 is the signal pipe, 1 the
// listener, then come the watches and from firstClient on the clients, each group in the order of
// its own list.
void ServeOnce(OVServer *server, int signalRead) {
    std::vector<struct pollfd> waits;
    long long now = NowMilliseconds();
    int timeout = -1;
    waits.push_back({signalRead, POLLIN, 0});
    waits.push_back({server->listenDescriptor, POLLIN, 0});
    for (const OVServerWatch &watch : server->watches) {
        waits.push_back({watch.fileDescriptor, POLLIN, 0});
    }
    size_t firstClient = waits.size();
    for (OVServerClient *client : server->clients) {
        // Once the peer has closed its sending side the socket stays readable for good, so asking
        // for POLLIN would make poll return at once every time.
        short events = client->inputClosed ? 0 : POLLIN;
        if (!client->output.empty()) {
            events |= POLLOUT;
        }
        waits.push_back({client->descriptor, events, 0});
        // poll sleeps no longer than the client nearest to its idle limit allows. Clients last
        // active 500 and 1200 ms ago have 1500 and 800 ms left, so the timeout is 800. Without
        // clients it stays -1, which waits without limit.
        long long left = client->lastProgress + kClientIdleMilliseconds - now;
        if (timeout < 0 || left < timeout) {
            timeout = left > 0 ? (int)left : 0;
        }
    }
    int ready = poll(waits.data(), waits.size(), timeout);
    // Taken again after the wait and used for the rest of the turn. A client that moved bytes now
    // has an idle time of 0 in RemoveDroppedClients, however long its handler ran.
    now = NowMilliseconds();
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
        // The list neither shrinks nor grows during this loop, so client number index still
        // matches its poll entry.
        size_t clientCount = server->clients.size();
        for (size_t index = 0; index < clientCount; index++) {
            OVServerClient *client = server->clients[index];
            short events = waits[firstClient + index].revents;
            // A hang-up also leads to a read, because a last request may still lie in the socket.
            // Only when the input has already ended does it mean that nobody is left to take the
            // answer.
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !client->inputClosed) {
                ReadClient(server, client, now);
            } else if ((events & (POLLHUP | POLLERR)) != 0) {
                client->dropped = true;
            }
            if (!client->output.empty()) {
                FlushClient(client, now);
            }
        }
        // Accepting comes last because it appends clients that have no entry in waits.
        if (waits[1].revents != 0) {
            AcceptClients(server, now);
        }
    }
    RemoveDroppedClients(server, now);
}

}  // namespace

// Takes the signature first, then a serial, then a listening socket, and only then enters the
// process table. Whoever finds the entry can thus connect already; the request waits in the listen
// queue until OVServerRun. *server is set only on success.
OSStatus OVServerCreate(OSType signature, OVServer **server) {
    OSStatus err = noErr;
    OVServer *created = nullptr;
    ProcessEntry entry;
    char line[32];
    if (server == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        created = new (std::nothrow) OVServer;
        if (created == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        created->signature = signature;
        created->readyDescriptor = TakeReadyDescriptor();
        err = RuntimeDirectoryGet(&created->directory);
    }
    if (err == noErr) {
        err = SignatureLockAcquire(created->directory, signature, &created->signatureLock);
        if (err == kStatusAlreadyRunning) {
            // Tell a waiting launcher to look for the process that holds it.
            snprintf(line, sizeof line, "A %08x\n", (unsigned)signature);
            ReportToLauncher(&created->readyDescriptor, line);
        }
    }
    if (err == noErr) {
        err = RuntimeDirectoryNextSerial(created->directory, &created->serial);
    }
    if (err == noErr) {
        created->socketPath = ProcessSocketPath(created->directory, created->serial);
        err = Listen(created->socketPath, &created->listenDescriptor);
    }
    if (err == noErr) {
        entry.serial = created->serial;
        entry.processIdentifier = getpid();
        entry.signature = signature;
        entry.socketPath = created->socketPath;
        err = ExecutablePath(&entry.executable);
    }
    if (err == noErr) {
        err = ProcessTableRegister(created->directory, entry, &created->entryLock);
    }
    if (err != noErr) {
        // Gives back whatever was obtained before the failure. created is null when the failure
        // came first, and OVServerDispose accepts that.
        OVServerDispose(created);
        created = nullptr;
    }
    if (err == noErr) {
        *server = created;
    }
    return err;
}

// Installing a second handler for the same pair replaces the first together with its refcon. A
// wildcard counts as a value of its own here and replaces only an equal wildcard entry.
OSStatus OVServerInstallHandler(OVServer *server, OVEventClass eventClass, OVEventID eventID,
                                OVEventHandler handler, void *refcon) {
    OSStatus err = noErr;
    bool replaced = false;
    if (server == nullptr || handler == nullptr) {
        err = kStatusParamError;
    }
    for (size_t index = 0; err == noErr && index < server->handlers.size(); index++) {
        OVServerHandlerEntry &entry = server->handlers[index];
        if (entry.eventClass == eventClass && entry.eventID == eventID) {
            entry.handler = handler;
            entry.refcon = refcon;
            replaced = true;
        }
    }
    if (err == noErr && !replaced) {
        server->handlers.push_back({eventClass, eventID, handler, refcon});
    }
    return err;
}

// Unlike handlers, watches are not matched against earlier ones: a descriptor added twice gets two
// calls per turn.
OSStatus OVServerAddWatch(OVServer *server, int fileDescriptor, OVWatchCallback callback,
                          void *refcon) {
    OSStatus err = noErr;
    if (server == nullptr || fileDescriptor < 0 || callback == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        server->watches.push_back({fileDescriptor, callback, refcon});
    }
    return err;
}

// A null logger turns logging off. One logger at a time is kept, and setting another replaces it.
void OVServerSetLogger(OVServer *server, OVRequestLogger logger, void *refcon) {
    if (server != nullptr) {
        server->logger = logger;
        server->loggerRefcon = refcon;
    }
}

// Fills in the form that TargetSocketPath accepts as an address: high word 0, serial in the low
// word.
void OVServerGetSerialNumber(const OVServer *server, ProcessSerialNumber *psn) {
    if (server != nullptr && psn != nullptr) {
        psn->highLongOfPSN = 0;
        psn->lowLongOfPSN = server->serial;
    }
}

// Blocks until OVServerStop, SIGTERM or SIGINT. The signal pipe is one global for the process, so
// only one server may run at a time. The earlier signal actions are put back before returning.
OSStatus OVServerRun(OVServer *server) {
    OSStatus err = noErr;
    int signalPipe[2] = {-1, -1};
    struct sigaction stopAction = {};
    struct sigaction previousTerminate = {};
    struct sigaction previousInterrupt = {};
    bool installed = false;
    char line[32];
    if (server == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr) {
        // Set before the handlers are installed, so that the first signal already finds the pipe.
        gSignalWrite = signalPipe[1];
        stopAction.sa_handler = NoteStopSignal;
        sigemptyset(&stopAction.sa_mask);
        stopAction.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &stopAction, &previousTerminate);
        sigaction(SIGINT, &stopAction, &previousInterrupt);
        installed = true;
        // Allows a server to run again after it was stopped. It also means that a stop asked for
        // before this point has no effect.
        server->stopping = false;
        snprintf(line, sizeof line, "R %u\n", (unsigned)server->serial);
        // Reported only after the signal handlers are in place, so a launcher that sends SIGTERM
        // as soon as it reads the line gets an orderly stop.
        ReportToLauncher(&server->readyDescriptor, line);
    }
    while (err == noErr && !server->stopping) {
        ServeOnce(server, signalPipe[0]);
    }
    if (server != nullptr) {
        // Replies already made still go out when nothing blocks them.
        long long now = NowMilliseconds();
        for (OVServerClient *client : server->clients) {
            FlushClient(client, now);
        }
    }
    if (installed) {
        // The handlers go first, then the global, then the pipe. In another order a late signal
        // could write to a descriptor that is closed or already stands for something else.
        sigaction(SIGTERM, &previousTerminate, nullptr);
        sigaction(SIGINT, &previousInterrupt, nullptr);
        gSignalWrite = -1;
    }
    if (signalPipe[0] >= 0) {
        close(signalPipe[0]);
        close(signalPipe[1]);
    }
    return err;
}

// Only sets the flag and does not wake poll. Called from a handler or a watch callback, it ends
// the loop after the current turn.
void OVServerStop(OVServer *server) {
    if (server != nullptr) {
        server->stopping = true;
    }
}

// Must not be called while OVServerRun is still using the server. Clients are closed without
// another flush, so answers still queued are lost.
void OVServerDispose(OVServer *server) {
    if (server != nullptr) {
        ProcessTableUnregister(server->directory, server->serial, server->entryLock);
        // Set only when Listen succeeded; a failed Listen has already removed its own socket file.
        if (server->listenDescriptor >= 0) {
            close(server->listenDescriptor);
            unlink(server->socketPath.c_str());
        }
        for (OVServerClient *client : server->clients) {
            close(client->descriptor);
            delete client;
        }
        // Given up after the socket is gone, so the signature stays ours while anything of this
        // server can still be reached.
        if (server->signatureLock >= 0) {
            close(server->signatureLock);
        }
        // Still open only if OVServerRun never reported. Closing it without a line lets a waiting
        // launcher see the end of the pipe.
        if (server->readyDescriptor >= 0) {
            close(server->readyDescriptor);
        }
        delete server;
    }
}
