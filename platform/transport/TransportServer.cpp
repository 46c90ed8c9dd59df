// The server: the side of a program that answers events, made, registered, run
// and disposed of. Its loop is in TransportServerLoop.cpp. See Transport.h.
#include "platform/transport/Transport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/process/LaunchHandshake.h"
#include "platform/process/RuntimeDirectory.h"
#include "platform/transport/TransportServerInternal.h"

namespace {

// ---- the server's signal pipe ----------------------------------------------------
// SIGTERM and SIGINT write a byte here while a server runs; the loop reads it.
volatile sig_atomic_t gSignalWrite = -1;

void NoteStopSignal(int) {
    int savedErrno = errno;
    if (gSignalWrite >= 0) {
        char byte = 1;
        ssize_t written = write(gSignalWrite, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

OSStatus ExecutablePath(std::string *path) {
    OSStatus err = noErr;
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr) {
        path->assign(buffer, (size_t)length);
    }
    return err;
}

OSStatus Listen(const std::string &socketPath, int *result, struct stat *bound) {
    OSStatus err = noErr;
    struct sockaddr_un address = {};
    struct stat named = {};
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
        if (bind(descriptor, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            err = kStatusRegistrationFailed;
        }
    }
    if (err == noErr && (chmod(socketPath.c_str(), 0600) != 0 ||
                         lstat(socketPath.c_str(), &named) != 0)) {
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
        *bound = named;
    }
    return err;
}

// Whether the entry, the socket and the signature lock that the server holds are
// still the names in its directory.
bool StillRegistered(const OVServer *server) {
    return RuntimeNameIsOwn(ProcessEntryPath(server->directory, server->serial),
                            server->entryLock) &&
           RuntimeNameHolds(server->socketPath, server->socketDevice, server->socketInode) &&
           RuntimeNameIsOwn(SignatureLockPath(server->directory, server->signature),
                            server->signatureLock);
}

// A name went from the directory, or the directory itself (removed, moved,
// unmounted at a logout). A server whose own names went can be reached by no
// client, while another process may serve the signature from a directory made
// again: it stops, and OVServerRun answers kStatusRendezvousLost.
void NoteRendezvousChange(int watch, void *refcon) {
    OVServer *server = static_cast<OVServer *>(refcon);
    alignas(struct inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    if (!StillRegistered(server)) {
        server->rendezvousLost = true;
        server->stopping = true;
    }
}

// Watches the directory for names that go. Without an inotify instance to spare
// the server serves on, unwatched.
void WatchRendezvous(OVServer *server) {
    const uint32_t mask =
        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, server->directory.c_str(), mask) < 0) {
        close(watch);
        watch = -1;
    }
    if (watch >= 0) {
        server->rendezvousWatch = watch;
        server->watches.push_back({watch, NoteRendezvousChange, server});
    }
}

}  // namespace

OSStatus OVServerCreate(OSType signature, OVServer **server) {
    OSStatus err = noErr;
    OVServer *created = nullptr;
    ProcessEntry entry;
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
        created->readyDescriptor = HandshakeTakeReadyDescriptor();
        err = RuntimeDirectoryGet(&created->directory);
    }
    if (err == noErr) {
        err = SignatureLockAcquire(created->directory, signature, &created->signatureLock);
        if (err == kStatusAlreadyRunning) {
            // Tell a waiting launcher to look for the process that holds it.
            HandshakeReportSteppedAside(&created->readyDescriptor, signature);
        }
    }
    if (err == noErr) {
        err = RuntimeDirectoryNextSerial(created->directory, &created->serial);
    }
    if (err == noErr) {
        created->socketPath = ProcessSocketPath(created->directory, created->serial);
        struct stat bound = {};
        err = Listen(created->socketPath, &created->listenDescriptor, &bound);
        created->socketDevice = bound.st_dev;
        created->socketInode = bound.st_ino;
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
    if (err == noErr) {
        WatchRendezvous(created);
    }
    if (err != noErr) {
        OVServerDispose(created);
        created = nullptr;
    }
    if (err == noErr) {
        *server = created;
    }
    return err;
}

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

void OVServerSetLogger(OVServer *server, OVRequestLogger logger, void *refcon) {
    if (server != nullptr) {
        server->logger = logger;
        server->loggerRefcon = refcon;
    }
}

void OVServerWhenQuiet(OVServer *server, int milliseconds, OVQuietCallback callback, void *refcon) {
    if (server != nullptr) {
        server->quietCallback = callback;
        server->quietRefcon = refcon;
        server->quietMilliseconds = milliseconds > 0 ? milliseconds : 0;
        server->lastActivity = ClockNowMilliseconds();
    }
}

void OVServerGetSerialNumber(const OVServer *server, ProcessSerialNumber *psn) {
    if (server != nullptr && psn != nullptr) {
        psn->highLongOfPSN = 0;
        psn->lowLongOfPSN = server->serial;
    }
}

OSStatus OVServerRun(OVServer *server) {
    OSStatus err = noErr;
    int signalPipe[2] = {-1, -1};
    struct sigaction stopAction = {};
    struct sigaction previousTerminate = {};
    struct sigaction previousInterrupt = {};
    bool installed = false;
    if (server == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr) {
        server->mostClients = ServerMostClients();
        gSignalWrite = signalPipe[1];
        stopAction.sa_handler = NoteStopSignal;
        sigemptyset(&stopAction.sa_mask);
        stopAction.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &stopAction, &previousTerminate);
        sigaction(SIGINT, &stopAction, &previousInterrupt);
        installed = true;
        server->stopping = false;
        server->lastActivity = ClockNowMilliseconds();
        HandshakeReportReady(&server->readyDescriptor, server->serial);
    }
    while (err == noErr && !server->stopping) {
        ServerServeOnce(server, signalPipe[0]);
    }
    if (err == noErr && server->rendezvousLost) {
        err = kStatusRendezvousLost;
    }
    if (server != nullptr) {
        // Replies already made still go out when nothing blocks them.
        ServerFlushClients(server);
    }
    if (installed) {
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

void OVServerAnswerEncoded(OVServer *server, OVEncodedValueRef value) {
    if (server != nullptr) {
        server->answerEncoded = std::move(value);
    }
}

pid_t OVServerRequestProcess(const OVServer *server) {
    return server != nullptr ? server->requestProcess : 0;
}

void OVServerStop(OVServer *server) {
    if (server != nullptr) {
        server->stopping = true;
    }
}

void OVServerDispose(OVServer *server) {
    if (server != nullptr) {
        // Closing an inotify instance waits for the kernel (milliseconds): before
        // the entry goes, so that the signature is free soon after it, for a
        // process launched as soon as the entry is gone.
        if (server->rendezvousWatch >= 0) {
            close(server->rendezvousWatch);
        }
        ProcessTableUnregister(server->directory, server->serial, server->entryLock);
        if (server->listenDescriptor >= 0) {
            close(server->listenDescriptor);
            if (RuntimeNameHolds(server->socketPath, server->socketDevice, server->socketInode)) {
                unlink(server->socketPath.c_str());
            }
        }

        for (OVServerClient *client : server->clients) {
            close(client->descriptor);
            delete client;
        }
        if (server->signatureLock >= 0) {
            close(server->signatureLock);
        }
        if (server->readyDescriptor >= 0) {
            close(server->readyDescriptor);
        }
        delete server;
    }
}
