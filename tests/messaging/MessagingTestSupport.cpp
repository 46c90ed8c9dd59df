#include "MessagingTestSupport.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/Launcher.h"
#include "platform/RuntimeDirectory.h"

OVDesc MakeEventFor(const ProcessSerialNumber &psn, OVEventClass eventClass, OVEventID eventID) {
    OVDesc target = kOVNull;
    OVDesc event = kOVNull;
    OSStatus err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof psn, &target);
    if (err == noErr) {
        err = OVCreateOstrelEvent(eventClass, eventID, &target, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event);
    }
    OVDisposeDesc(&target);
    return event;
}

OSStatus LaunchResponder(ProcessSerialNumber *psn) {
    FSRef application = {};
    OSStatus err = RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr);
    if (err == noErr) {
        RQApplicationParameters parameters = {};
        parameters.flags = kRQLaunchDefaults;
        parameters.application = &application;
        err = RQOpenApplication(&parameters, psn);
    }
    return err;
}

OSStatus FindServing(OSType signature, ProcessSerialNumber *psn) {
    ProcessSerialNumber walk = {0, 0};
    OSStatus err = noErr;
    bool found = false;
    while (!found && (err = GetNextProcess(&walk)) == noErr) {
        ProcessInfoRec info = {};
        err = GetProcessInformation(&walk, &info);
        found = err == noErr && info.processSignature == signature;
    }
    if (found) {
        *psn = walk;
    }
    return err;
}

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

std::string FrameOf(const OVDesc &event) {
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    std::string frame;
    if (OVWireEncode(&event, &buffer, &size, &capacity) == noErr) {
        uint32_t header[2] = {'QVfr', (uint32_t)size};
        frame.assign(reinterpret_cast<const char *>(header), sizeof header);
        frame.append(reinterpret_cast<const char *>(buffer), size);
    }
    free(buffer);
    return frame;
}

bool ClosedWithin(int descriptor, int milliseconds) {
    struct timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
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
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}
