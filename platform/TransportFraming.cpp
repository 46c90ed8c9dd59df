// Frames and the socket they travel on. See TransportInternal.h.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TransportInternal.h"

namespace {

struct FrameHeaderBytes {
    uint32_t magic;
    uint32_t length;
    int64_t deadline;
};
static_assert(sizeof(FrameHeaderBytes) == kFrameHeaderSize, "the header is 16 bytes");

}  // namespace

OSStatus EncodeFrame(const OVDesc *desc, int64_t deadline, uint32_t maximumLength,
                     std::vector<UInt8> *frame) {
    OSStatus err = noErr;
    UInt8 *buffer = static_cast<UInt8 *>(malloc(kFrameHeaderSize));
    size_t size = kFrameHeaderSize;
    size_t capacity = kFrameHeaderSize;
    if (buffer == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        err = OVWireEncode(desc, &buffer, &size, &capacity);
    }
    if (err == noErr && size - kFrameHeaderSize > maximumLength) {
        err = kOVErrMessageTooLarge;
    }
    if (err == noErr) {
        FrameHeaderBytes header = {kFrameMagic, (uint32_t)(size - kFrameHeaderSize), deadline};
        memcpy(buffer, &header, sizeof header);
        frame->assign(buffer, buffer + size);
    }
    free(buffer);
    return err;
}

bool ReadFrameHeader(const UInt8 *bytes, uint32_t maximumLength, FrameHeader *header) {
    FrameHeaderBytes read;
    memcpy(&read, bytes, sizeof read);
    bool valid = read.magic == kFrameMagic && read.length <= maximumLength;
    if (valid) {
        header->length = read.length;
        header->deadline = read.deadline;
    }
    return valid;
}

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
    if (path.size() >= sizeof result.sun_path) {
        err = kStatusPathInvalid;
    }
    if (err == noErr) {
        memcpy(result.sun_path, path.c_str(), path.size() + 1);
        *address = result;
    }
    return err;
}
