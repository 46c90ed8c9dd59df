// Frames and the socket they travel on. See TransportInternal.h.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "platform/transport/Transport.h"
#include "platform/transport/TransportInternal.h"
#include "platform/events/EventsInternal.h"
#include "platform/values/Memory.h"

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

void EncodeBusyFrame(UInt8 frame[kFrameHeaderSize]) {
    FrameHeaderBytes header = {kBusyFrameMagic, 0, 0};
    memcpy(frame, &header, sizeof header);
}

OVEncodedValue::~OVEncodedValue() {
    free(message);
}

// Kept for long: the message without the room it grew into.
static void FitMessage(OVEncodedValue *value, size_t capacity) {
    if (capacity > value->size) {
        UInt8 *fitted = static_cast<UInt8 *>(realloc(value->message, value->size));
        if (fitted != nullptr) {
            value->message = fitted;
        }
    }
}

// A value kept encoded travels as a reply's direct object, at depth 2.
enum : uint32_t { kKeptValueDepth = 2 };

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
        err = OVWireEncodeAtDepth(value, kKeptValueDepth, &result->message, &result->size,
                                  &capacity);
    }
    if (err == noErr) {
        FitMessage(result.get(), capacity);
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

// ---- lists encoded as they are made -----------------------------------------------------

struct OVEncodedListBuilder {
    OVWireListWriter writer = {nullptr, 0, 0, 0, 0};
};

OSStatus OVEncodedListBegin(OVEncodedListBuilder **builder) {
    OSStatus err = noErr;
    OVEncodedListBuilder *result = new (std::nothrow) OVEncodedListBuilder;

    if (builder == nullptr) {
        err = kStatusParamError;
    } else if (result == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        err = OVWireListBegin(kKeptValueDepth, &result->writer);
    }
    if (err == noErr) {
        *builder = result;
        result = nullptr;
    }
    OVEncodedListDispose(result);
    return err;
}

OSStatus OVEncodedListAppend(OVEncodedListBuilder *builder, const OVDesc *item) {
    OSStatus err = noErr;
    if (builder == nullptr || item == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVWireListAppend(&builder->writer, item);
    }
    return err;
}

OSStatus OVEncodedListFinish(OVEncodedListBuilder *builder, OVEncodedValueRef *encoded) {
    OSStatus err = noErr;
    std::shared_ptr<OVEncodedValue> result;

    if (builder == nullptr || encoded == nullptr || builder->writer.buffer == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        result.reset(new (std::nothrow) OVEncodedValue);
        if (result == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        result->message = builder->writer.buffer;
        result->size = builder->writer.size;
        FitMessage(result.get(), builder->writer.capacity);
        builder->writer = {nullptr, 0, 0, 0, 0};
        *encoded = std::move(result);
    }
    return err;
}

void OVEncodedListDispose(OVEncodedListBuilder *builder) {
    if (builder != nullptr) {
        free(builder->writer.buffer);
        delete builder;
    }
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

bool ReadFrameHeader(const UInt8 *bytes, uint32_t maximumLength, bool busyAllowed,
                     FrameHeader *header) {
    FrameHeaderBytes read;
    memcpy(&read, bytes, sizeof read);
    bool busy = read.magic == kBusyFrameMagic;
    bool valid = (read.magic == kFrameMagic && read.length <= maximumLength) ||
                 (busy && busyAllowed && read.length == 0 && read.deadline == 0);
    if (valid) {
        header->length = read.length;
        header->deadline = read.deadline;
        header->busy = busy;
    }
    return valid;
}

bool PeerIsOurUser(int socketDescriptor, pid_t *process) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    bool ours = getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                length == sizeof credentials && credentials.uid == geteuid();
    if (ours && process != nullptr) {
        *process = credentials.pid;
    }
    return ours;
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
