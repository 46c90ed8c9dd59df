// Frames and the socket they travel on. See TransportInternal.h.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "Transport.h"
#include "TransportInternal.h"
#include "Memory.h"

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

// ---- lists encoded as they are made -----------------------------------------------------
//
// A list's wire form is its head, ending in its item count, then each item as it is
// encoded alone. Whether that holds is checked once per list against the encoder
// itself; where it did not, the items would be gathered as values and the list
// encoded whole.

struct OVEncodedListBuilder {
    UInt8 *message = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t countOffset = 0;
    uint32_t count = 0;
    UInt8 *scratch = nullptr;
    size_t scratchCapacity = 0;
    bool direct = false;
    OVDescList gathered = kOVNull;  // when not direct
};

namespace {

// The wire form of desc alone, into *bytes.
OSStatus EncodeAlone(const OVDesc *desc, std::vector<UInt8> *bytes) {
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    OSStatus err = OVWireEncode(desc, &buffer, &size, &capacity);
    if (err == noErr) {
        bytes->assign(buffer, buffer + size);
    }
    free(buffer);
    return err;
}

void PutCount(UInt8 *at, uint32_t count) {
    at[0] = (UInt8)count;
    at[1] = (UInt8)(count >> 8);
    at[2] = (UInt8)(count >> 16);
    at[3] = (UInt8)(count >> 24);
}

// Whether a list of one item encodes as the empty list's head, counting one, then
// the item's own wire form.
bool ListEncodesItemByItem(const std::vector<UInt8> &emptyList) {
    OVDescList one = kOVNull;
    OVDesc item = kOVNull;
    std::vector<UInt8> oneBytes;
    std::vector<UInt8> itemBytes;
    int32_t value = 0x01020304;
    bool holds = emptyList.size() >= kWireMessageHeaderSize + 4 &&
                 OVCreateList(nullptr, 0, false, &one) == noErr &&
                 OVCreateDesc(typeOVSInt32, &value, sizeof value, &item) == noErr &&
                 OVPutDesc(&one, 0, &item) == noErr && EncodeAlone(&one, &oneBytes) == noErr &&
                 EncodeAlone(&item, &itemBytes) == noErr;
    if (holds) {
        std::vector<UInt8> expected = emptyList;
        PutCount(expected.data() + expected.size() - 4, 1);
        expected.insert(expected.end(), itemBytes.begin() + kWireMessageHeaderSize,
                        itemBytes.end());
        holds = emptyList[emptyList.size() - 4] == 0 && expected == oneBytes;
    }
    OVDisposeDesc(&item);
    OVDisposeDesc(&one);
    return holds;
}

}  // namespace

OSStatus OVEncodedListBegin(OVEncodedListBuilder **builder) {
    OSStatus err = noErr;
    OVEncodedListBuilder *result = new (std::nothrow) OVEncodedListBuilder;
    OVDescList empty = kOVNull;
    std::vector<UInt8> emptyBytes;

    if (builder == nullptr) {
        err = kStatusParamError;
    } else if (result == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &empty);
    }
    if (err == noErr) {
        err = EncodeAlone(&empty, &emptyBytes);
    }
    if (err == noErr && ListEncodesItemByItem(emptyBytes)) {
        result->message = static_cast<UInt8 *>(malloc(emptyBytes.size()));
        if (result->message == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            memcpy(result->message, emptyBytes.data(), emptyBytes.size());
            result->size = result->capacity = emptyBytes.size();
            result->countOffset = emptyBytes.size() - 4;
            result->direct = true;
        }
    } else if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &result->gathered);
    }
    OVDisposeDesc(&empty);
    if (err == noErr) {
        *builder = result;
        result = nullptr;
    }
    OVEncodedListDispose(result);
    return err;
}

// Room in the builder's message for more bytes after its size: as much as that,
// or, when doubling, twice its room if that is more (for appends one by one).
static OSStatus MakeRoom(OVEncodedListBuilder *builder, size_t more, bool doubling) {
    OSStatus err = noErr;

    if (more > builder->capacity - builder->size) {
        size_t needed = builder->size + more;
        err = GrowBytes(&builder->message, &builder->capacity, needed,
                        doubling ? SIZE_MAX : needed);
    }
    return err;
}

OSStatus OVEncodedListAppend(OVEncodedListBuilder *builder, const OVDesc *item) {
    OSStatus err = noErr;
    size_t scratchSize = 0;

    if (builder == nullptr || item == nullptr) {
        err = kStatusParamError;
    } else if (!builder->direct) {
        err = OVPutDesc(&builder->gathered, 0, item);
    } else {
        err = OVWireEncode(item, &builder->scratch, &scratchSize, &builder->scratchCapacity);
        if (err == noErr && scratchSize < kWireMessageHeaderSize) {
            err = kOVErrWrongDataType;
        }
        size_t more = scratchSize - kWireMessageHeaderSize;
        if (err == noErr && (builder->count == UINT32_MAX || more > kOVWireMaxSize - builder->size)) {
            err = kOVErrMessageTooLarge;
        }
        if (err == noErr) {
            err = MakeRoom(builder, more, true);
        }
        if (err == noErr) {
            memcpy(builder->message + builder->size, builder->scratch + kWireMessageHeaderSize,
                   more);
            builder->size += more;
            builder->count++;
        }
    }
    return err;
}

OSStatus OVEncodedListAppendItemsOf(OVEncodedListBuilder *builder, OVEncodedListBuilder *other) {
    OSStatus err = noErr;
    size_t head = other != nullptr ? other->countOffset + 4 : 0;

    if (builder == nullptr || other == nullptr || builder == other ||
        builder->direct != other->direct) {
        err = kStatusParamError;
    } else if (!builder->direct) {
        int32_t count = 0;
        err = OVCountItems(&other->gathered, &count);
        for (int32_t index = 1; err == noErr && index <= count; index++) {
            OVDesc item = kOVNull;
            OVKeyword keyword = 0;
            err = OVGetNthDesc(&other->gathered, index, typeOVWildCard, &keyword, &item);
            if (err == noErr) {
                err = OVPutDesc(&builder->gathered, 0, &item);
            }
            OVDisposeDesc(&item);
        }
    } else {
        size_t more = other->size - head;
        if ((uint64_t)builder->count + other->count > UINT32_MAX ||
            more > kOVWireMaxSize - builder->size) {
            err = kOVErrMessageTooLarge;
        }
        if (err == noErr) {
            err = MakeRoom(builder, more, false);
        }
        if (err == noErr) {
            memcpy(builder->message + builder->size, other->message + head, more);
            builder->size += more;
            builder->count += other->count;
            other->size = head;
            other->count = 0;
        }
    }
    return err;
}

OSStatus OVEncodedListFinish(OVEncodedListBuilder *builder, OVEncodedValueRef *encoded) {
    OSStatus err = noErr;

    if (builder == nullptr || encoded == nullptr) {
        err = kStatusParamError;
    } else if (!builder->direct) {
        err = OVEncodedValueCreate(&builder->gathered, encoded);
    } else {
        std::shared_ptr<OVEncodedValue> result(new (std::nothrow) OVEncodedValue);
        if (result == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            PutCount(builder->message + builder->countOffset, builder->count);
            UInt8 *fitted = static_cast<UInt8 *>(realloc(builder->message, builder->size));
            result->message = fitted != nullptr ? fitted : builder->message;
            result->size = builder->size;
            builder->message = nullptr;
            builder->size = builder->capacity = 0;
            builder->count = 0;
            *encoded = std::move(result);
        }
    }
    return err;
}

void OVEncodedListDispose(OVEncodedListBuilder *builder) {
    if (builder != nullptr) {
        free(builder->message);
        free(builder->scratch);
        OVDisposeDesc(&builder->gathered);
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
