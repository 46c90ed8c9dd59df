// Frames and the socket they travel on. See TransportInternal.h.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "Transport.h"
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

OVEncodedValue::~OVEncodedValue() {
    free(message);
}

OSStatus OVEncodedValueCreate(const OVDesc *value, OVEncodedValueRef *encoded) {
    OSStatus err = noErr;
    std::shared_ptr<OVEncodedValue> result(new (std::nothrow) OVEncodedValue);
    size_t capacity = 0;

    if (value == nullptr || encoded == nullptr) {
        err = kStatusParamError;
    } else if (result == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        err = OVWireEncode(value, &result->message, &result->size, &capacity);
    }
    if (err == noErr && result->size < kWireMessageHeaderSize) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr && capacity > result->size) {
        // Kept for long: without the room it grew into.
        UInt8 *fitted = static_cast<UInt8 *>(realloc(result->message, result->size));
        if (fitted != nullptr) {
            result->message = fitted;
        }
    }
    if (err == noErr) {
        *encoded = std::move(result);
    }
    return err;
}

size_t OVEncodedValueSize(const OVEncodedValue *encoded) {
    return encoded->size - kWireMessageHeaderSize;
}

OSStatus OVEncodedValueCopyValue(const OVEncodedValue *encoded, OVDesc *value) {
    return OVWireDecode(encoded->message, encoded->size, value);
}

// A reply's parameters are written last, each as its keyword and its value: the
// reply is encoded with a null direct object, whose bytes end the message, and
// those are left for the kept value's bytes to take their place.
OSStatus EncodeFrameHead(const OVDesc *reply, const OVEncodedValue *value,
                         uint32_t maximumLength, std::vector<UInt8> *head) {
    OSStatus err = noErr;
    OVDesc withPlaceholder = kOVNull;
    UInt8 *placeholder = nullptr;
    size_t placeholderSize = 0;
    size_t placeholderCapacity = 0;
    std::vector<UInt8> frame;
    int32_t count = -1;

    if (OVCountItems(reply, &count) != noErr || count != 0) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        err = OVDuplicateDesc(reply, &withPlaceholder);
    }
    if (err == noErr) {
        err = OVPutParamDesc(&withPlaceholder, keyOVDirectObject, &kOVNull);
    }
    if (err == noErr) {
        err = OVWireEncode(&kOVNull, &placeholder, &placeholderSize, &placeholderCapacity);
    }
    if (err == noErr) {
        err = EncodeFrame(&withPlaceholder, 0, UINT32_MAX, &frame);
    }
    size_t nullSize = placeholderSize - kWireMessageHeaderSize;
    if (err == noErr &&
        (frame.size() < kFrameHeaderSize + nullSize ||
         memcmp(frame.data() + frame.size() - nullSize, placeholder + kWireMessageHeaderSize,
                nullSize) != 0)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        frame.resize(frame.size() - nullSize);
        size_t body = frame.size() - kFrameHeaderSize + OVEncodedValueSize(value);
        if (body > maximumLength) {
            err = kOVErrMessageTooLarge;
        } else {
            uint32_t length = (uint32_t)body;
            memcpy(frame.data() + offsetof(FrameHeaderBytes, length), &length, sizeof length);
            head->swap(frame);
        }
    }
    free(placeholder);
    OVDisposeDesc(&withPlaceholder);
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
