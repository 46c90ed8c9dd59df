// The server's state, shared by its two halves: TransportServer.cpp (making,
// registering, running and disposing of a server) and TransportServerLoop.cpp
// (the poll loop and what it holds for clients). Private to the platform library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/transport/Transport.h"
#include "platform/transport/TransportInternal.h"

struct OVServerClient {
    int descriptor = -1;
    pid_t process = 0;          // the peer's, as the kernel told it on connecting
    std::vector<UInt8> input;   // the request, as far as it came
    FrameHeader header = {};    // its header, once headerRead
    std::vector<UInt8> output;      // the reply, or its head when a kept value follows
    OVEncodedValueRef outputValue;  // the kept value whose bytes end the reply, or null
    size_t outputOffset = 0;        // into the whole reply
    int64_t lastProgress = 0;
    bool headerRead = false;
    bool answered = false;  // the request was taken: nothing more is read
    bool dropped = false;
};

struct OVServerHandlerEntry {
    OVEventClass eventClass;
    OVEventID eventID;
    OVEventHandler handler;
    void *refcon;
};

struct OVServerWatch {
    int fileDescriptor;
    OVWatchCallback callback;
    void *refcon;
};

struct OVServer {
    OSType signature = 0;
    uint32_t serial = 0;
    std::string directory;
    std::string socketPath;
    int listenDescriptor = -1;
    int entryLock = -1;
    int signatureLock = -1;
    int readyDescriptor = -1;
    dev_t socketDevice = 0;  // the socket file bound, to tell it from a newer one
    ino_t socketInode = 0;
    int rendezvousWatch = -1;     // inotify on the directory, or -1
    bool rendezvousLost = false;  // its entry, socket or lock name was removed
    bool stopping = false;
    std::vector<OVServerHandlerEntry> handlers;
    std::vector<OVServerWatch> watches;
    std::vector<OVServerClient *> clients;
    size_t mostClients = kOVServerMostClients;
    size_t heldReplyBytes = 0;          // in the clients' outputs
    int64_t listenerPausedUntil = 0;    // after accept ran out of descriptors
    OVEncodedValueRef answerEncoded;  // given by the handler now answering, or null
    pid_t requestProcess = 0;         // the sender of the request now answered, or 0
    OVRequestLogger logger = nullptr;
    void *loggerRefcon = nullptr;
    OVQuietCallback quietCallback = nullptr;  // until it has run
    void *quietRefcon = nullptr;
    int quietMilliseconds = 0;
    int64_t lastActivity = 0;  // when the loop last had something to serve
};

// The bytes of the client's reply: its output, then the kept value's, if any.
size_t ClientReplySize(const OVServerClient *client);

// How many clients the server holds at once: kOVServerMostClients, and no more than
// half the descriptors the process may still open beyond those it holds now (at
// least one), so that the rest stay for its files and for answering newcomers busy.
size_t ServerMostClients();
// One turn of the loop: waits for the signal pipe, the listener, the watches and
// the clients, and serves what is ready.
void ServerServeOnce(OVServer *server, int signalRead);
// Sends what the clients' replies still hold, as far as nothing blocks.
void ServerFlushClients(OVServer *server);
