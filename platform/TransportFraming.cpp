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
#include "EventsInternal.h"
#include "Memory.h"

namespace {

// The 16 bytes that precede each message on the socket, copied to and from memory as they lie, so
// fields are in the machine's own byte order. length counts only the body: a 100-byte body is
// announced as 100, not 116.
struct FrameHeaderBytes {
    uint32_t magic;
    uint32_t length;
    int64_t deadline;
};
// Two 4-byte fields followed by an 8-byte one leave no padding, so the struct can be copied whole
// without sending indeterminate bytes.
static_assert(sizeof(FrameHeaderBytes) == kFrameHeaderSize, "the header is 16 bytes");

}  // namespace

// Encodes desc behind a gap left for the header, then fills the gap once the body's length is
// known. Encoding comes before the limit is checked, so an oversized value is still encoded in
// full before it is refused. On an error status *frame is left as it was.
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
        // size starts at kFrameHeaderSize, so the encoder appends after the gap and may move the
        // buffer as it grows; the header is therefore copied in afterwards, through the current
        // pointer.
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

// Each piece is freed by its base, not by base + begin: begin may lie past a list head that was
// skipped when the piece was taken from another builder, and free needs the address of the
// allocation.
OVEncodedValue::~OVEncodedValue() {
    free(message);
    for (OVEncodedPiece &piece : rest) {
        free(piece.base);
    }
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
    // OVEncodedValueSize subtracts the message header from size without a check, so a shorter
    // message must never become a kept value.
    if (err == noErr && result->size < kWireMessageHeaderSize) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr && capacity > result->size) {
        // Kept for long: without the room it grew into.
        UInt8 *fitted = static_cast<UInt8 *>(realloc(result->message, result->size));
        // A failed shrink leaves the old block valid, so the value simply keeps its larger block
        // and the call still succeeds.
        if (fitted != nullptr) {
            result->message = fitted;
        }
    }
    if (err == noErr) {
        *encoded = std::move(result);
    }
    return err;
}

// The message header is left out because the value goes inside a reply that has its own; the
// pieces in rest never carry one. A message of header plus 500 bytes with 300 bytes in rest adds
// 800.
size_t OVEncodedValueSize(const OVEncodedValue *encoded) {
    return encoded->size - kWireMessageHeaderSize + encoded->restSize;
}

OSStatus OVEncodedValueCopyValue(const OVEncodedValue *encoded, OVDesc *value) {
    OSStatus err = noErr;

    if (encoded->rest.empty()) {
        err = OVWireDecode(encoded->message, encoded->size, value);
    } else {
        // Decoding wants the message in one piece: joined for it (rare: a reply
        // sends the pieces as they are).
        size_t size = encoded->size + encoded->restSize;
        UInt8 *joined = static_cast<UInt8 *>(malloc(size));
        if (joined == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            // The message goes first, with its header and the list's head, and then the pieces in
            // order, each only from begin to end. This rebuilds the message exactly as one buffer
            // would have held it.
            memcpy(joined, encoded->message, encoded->size);
            size_t at = encoded->size;
            for (const OVEncodedPiece &piece : encoded->rest) {
                memcpy(joined + at, piece.base + piece.begin, piece.end - piece.begin);
                at += piece.end - piece.begin;
            }
            err = OVWireDecode(joined, size, value);
            free(joined);
        }
    }
    return err;
}

// ---- lists encoded as they are made -----------------------------------------------------
//
// A list's wire form is its head, ending in its item count, then each item as it is
// encoded alone. Whether that holds is checked once per list against the encoder
// itself; where it did not, the items would be gathered as values and the list
// encoded whole.

// A direct builder's bytes are its pieces in order: the first holds the list's head
// (and its count, at countOffset), the others were taken from other builders as
// they were; each item is appended to the last piece.
struct OVEncodedListPiece {
    // The malloc'd block, owned by whichever builder or finished value currently lists the piece.
    // begin, end and capacity are all offsets from here, and only the bytes from begin up to end
    // belong to the list.
    UInt8 *base = nullptr;
    size_t begin = 0;
    size_t end = 0;
    size_t capacity = 0;
};

// Works in one of two modes, chosen in OVEncodedListBegin and kept for life. When direct, pieces,
// size, countOffset and count describe the encoded bytes and gathered stays null; otherwise the
// items live in gathered and those fields stay at their initial values.
struct OVEncodedListBuilder {
    std::vector<OVEncodedListPiece> pieces;
    // The sum of end - begin over the pieces, the head included. It is what gets compared with
    // kOVWireMaxSize, so it must change in step with the pieces.
    size_t size = 0;  // of all pieces
    size_t countOffset = 0;
    // Kept here while items are added; the head's own count bytes stay zero until
    // OVEncodedListFinish writes them.
    uint32_t count = 0;
    // OVEncodedListAppend encodes each item here first. The block is reused from one append to the
    // next, so it soon stops needing to grow.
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

// Writes the count lowest byte first, whatever the machine's order: 258 becomes 2, 1, 0, 0.
void PutCount(UInt8 *at, uint32_t count) {
    at[0] = (UInt8)count;
    at[1] = (UInt8)(count >> 8);
    at[2] = (UInt8)(count >> 16);
    at[3] = (UInt8)(count >> 24);
}

// Whether a list of one item encodes as the empty list's head, counting one, then
// the item's own wire form.
bool ListEncodesItemByItem(const std::vector<UInt8> &emptyList) {
    // Builds a one-item list through the ordinary calls and compares its encoding, byte for byte,
    // with the one the builder would assemble by hand. A failure on the way also gives false,
    // which only leads to the slower gathered mode.
    OVDescList one = kOVNull;
    OVDesc item = kOVNull;
    std::vector<UInt8> oneBytes;
    std::vector<UInt8> itemBytes;
    // Four different bytes, so that a change in the item's byte order inside a list would show in
    // the comparison.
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
        // The last four bytes of the empty list are overwritten in expected, so the original is
        // looked at as well: its low count byte has to be 0 for those bytes to be taken as the
        // item count.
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
        OVEncodedListPiece head;
        head.base = static_cast<UInt8 *>(malloc(emptyBytes.size()));
        if (head.base == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            memcpy(head.base, emptyBytes.data(), emptyBytes.size());
            // The head block is exactly full, so the first item appended makes it grow.
            head.end = head.capacity = emptyBytes.size();
            result->pieces.push_back(head);
            result->size = emptyBytes.size();
            result->countOffset = emptyBytes.size() - 4;
            result->direct = true;
        }
    } else if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &result->gathered);
    }
    OVDisposeDesc(&empty);
    if (err == noErr) {
        *builder = result;
        // The caller owns the builder now. Clearing result turns the dispose below into a no-op on
        // success, while on failure it releases whatever was built.
        result = nullptr;
    }
    OVEncodedListDispose(result);
    return err;
}

// Room in the builder's last piece for more bytes after its end: as much as that,
// or twice its room if that is more (for appends one by one).
static OSStatus MakeRoom(OVEncodedListBuilder *builder, size_t more) {
    OSStatus err = noErr;
    OVEncodedListPiece &last = builder->pieces.back();

    if (more > last.capacity - last.end) {
        // The size asked for is measured from base, so it includes any skipped bytes before begin.
        // Growing may move the block, which makes pointers taken into it earlier stale.
        err = GrowBytes(&last.base, &last.capacity, last.end + more, SIZE_MAX);
    }
    return err;
}

OSStatus OVEncodedListReserveItems(OVEncodedListBuilder *builder, size_t count) {
    OSStatus err = noErr;
    size_t head = builder != nullptr ? builder->countOffset + 4 : 0;

    if (builder == nullptr) {
        err = kStatusParamError;
    } else if (builder->direct && builder->count > 0) {
        // An eighth more than the average, for items a little longer; never past
        // what the list may hold.
        size_t average = (builder->size - head) / builder->count;
        size_t room = kOVWireMaxSize - builder->size;
        size_t each = average + average / 8;
        // Dividing the room instead of multiplying count first keeps a huge count from
        // overflowing; it just gets all the room left. The 1 guards the division when the average
        // is zero.
        size_t more = count < room / (each > 0 ? each : 1) ? count * each : room;
        err = MakeRoom(builder, more);
    }
    return err;
}

// Room for one more item of size bytes at the end of the builder's last piece, within
// the list's limits; CountItem then counts it.
static OSStatus MakeRoomForItem(OVEncodedListBuilder *builder, size_t size, UInt8 **at) {
    OSStatus err = noErr;

    // Comparing with the space left avoids a sum that could wrap, and refusing at UINT32_MAX keeps
    // the 32-bit count from returning to zero.
    if (builder->count == UINT32_MAX || size > kOVWireMaxSize - builder->size) {
        err = kOVErrMessageTooLarge;
    }
    if (err == noErr) {
        err = MakeRoom(builder, size);
    }
    if (err == noErr) {
        OVEncodedListPiece &last = builder->pieces.back();
        *at = last.base + last.end;
    }
    return err;
}

// Takes the bytes just written at the piece's end into the list. It must follow MakeRoomForItem
// and the write, with the same size; until it runs, the list is unchanged and the next item would
// go to the same place.
static void CountItem(OVEncodedListBuilder *builder, size_t size) {
    builder->pieces.back().end += size;
    builder->size += size;
    builder->count++;
}

OSStatus OVEncodedListAppend(OVEncodedListBuilder *builder, const OVDesc *item) {
    OSStatus err = noErr;
    size_t scratchSize = 0;
    UInt8 *at = nullptr;

    if (builder == nullptr || item == nullptr) {
        err = kStatusParamError;
    } else if (!builder->direct) {
        err = OVPutDesc(&builder->gathered, 0, item);
    } else {
        // The encoder puts a message header before the item, which has no place inside a list, so
        // the item is encoded aside and copied without it. scratchSize starts at 0 on each call,
        // so the previous item is overwritten.
        err = OVWireEncode(item, &builder->scratch, &scratchSize, &builder->scratchCapacity);
        if (err == noErr && scratchSize < kWireMessageHeaderSize) {
            err = kOVErrWrongDataType;
        }
        // This wraps when encoding failed or gave too little, but it is used only while err is
        // noErr.
        size_t more = scratchSize - kWireMessageHeaderSize;
        if (err == noErr) {
            err = MakeRoomForItem(builder, more, &at);
        }
        if (err == noErr) {
            memcpy(at, builder->scratch + kWireMessageHeaderSize, more);
            CountItem(builder, more);
        }
    }
    return err;
}

OSStatus OVEncodedListAppendFlatRecord(OVEncodedListBuilder *builder, const OVFlatField *fields,
                                       size_t count) {
    OSStatus err = noErr;
    size_t size = 0;
    UInt8 *at = nullptr;

    if (builder == nullptr) {
        err = kStatusParamError;
    } else {
        // Done in both modes, before the mode matters, so that bad fields give the same status
        // either way. In direct mode the size also has to match what OVWireWriteFlatRecord writes,
        // since room is made for exactly that much.
        err = OVWireFlatRecordSize(fields, count, &size);
    }
    if (err == noErr && !builder->direct) {
        OVRecord record = kOVNull;
        err = OVCreateFlatRecord(fields, count, &record);
        if (err == noErr) {
            err = OVPutDesc(&builder->gathered, 0, &record);
        }
        OVDisposeDesc(&record);
    } else if (err == noErr) {
        err = MakeRoomForItem(builder, size, &at);
        if (err == noErr) {
            // Written straight into the list, with no scratch copy: a flat record's size is known
            // beforehand and it comes without a message header.
            OVWireWriteFlatRecord(fields, count, at);
            CountItem(builder, size);
        }
    }
    return err;
}

OSStatus OVEncodedListAppendItemsOf(OVEncodedListBuilder *builder, OVEncodedListBuilder *other) {
    OSStatus err = noErr;
    size_t head = other != nullptr ? other->countOffset + 4 : 0;

    // Appending a builder to itself is refused, and so is mixing modes, as one side would hold
    // bytes and the other values.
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
    } else if (other->count > 0) {
        // Other's pieces move over as they are, its head left out of the first;
        // other keeps a head of its own.
        size_t more = other->size - head;
        OVEncodedListPiece otherHead;
        if ((uint64_t)builder->count + other->count > UINT32_MAX ||
            more > kOVWireMaxSize - builder->size) {
            err = kOVErrMessageTooLarge;
        }
        if (err == noErr) {
            try {
                // The space for the pieces and other's new head are both obtained before either
                // builder is touched. Past that point nothing can fail, so an error leaves both
                // lists whole and no block ends up with two owners.
                builder->pieces.reserve(builder->pieces.size() + other->pieces.size());
            } catch (const std::bad_alloc &) {
                err = kStatusOutOfMemory;
            }
        }
        if (err == noErr) {
            otherHead.base = static_cast<UInt8 *>(malloc(head));
            if (otherHead.base == nullptr) {
                err = kStatusOutOfMemory;
            }
        }
        if (err == noErr) {
            memcpy(otherHead.base, other->pieces[0].base, head);
            otherHead.end = otherHead.capacity = head;
            other->pieces[0].begin = head;
            for (const OVEncodedListPiece &piece : other->pieces) {
                // The first piece may hold nothing but the head, when all of other's items came
                // from further builders. Such a piece is freed; the rest now belong to this
                // builder, and later items are appended to the last of them.
                if (piece.end > piece.begin) {
                    builder->pieces.push_back(piece);
                } else {
                    free(piece.base);
                }
            }
            other->pieces.assign(1, otherHead);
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

    // A direct builder has no pieces once it has been finished, so finishing it a second time is
    // refused.
    if (builder == nullptr || encoded == nullptr || (builder->direct && builder->pieces.empty())) {
        err = kStatusParamError;
    } else if (!builder->direct) {
        err = OVEncodedValueCreate(&builder->gathered, encoded);
    } else {
        std::shared_ptr<OVEncodedValue> result(new (std::nothrow) OVEncodedValue);
        if (result == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            try {
                // Reserved up front so that adding the pieces below cannot throw while the blocks
                // are passing from the builder to the result.
                result->rest.reserve(builder->pieces.size() - 1);
            } catch (const std::bad_alloc &) {
                err = kStatusOutOfMemory;
            }
        }
        if (err == noErr) {
            // Kept for long: each piece without the room it grew into.
            for (OVEncodedListPiece &piece : builder->pieces) {
                // Cut to end, not to end - begin, because the offsets count from base and a
                // skipped head still lies in front. If shrinking fails, the old block is kept.
                UInt8 *fitted = static_cast<UInt8 *>(realloc(piece.base, piece.end));
                piece.base = fitted != nullptr ? fitted : piece.base;
            }
            OVEncodedListPiece &head = builder->pieces[0];
            // The real count replaces the head's zero only here, before the bytes become shared
            // and constant.
            PutCount(head.base + builder->countOffset, builder->count);
            result->message = head.base;
            result->size = head.end;
            for (size_t index = 1; index < builder->pieces.size(); index++) {
                const OVEncodedListPiece &piece = builder->pieces[index];
                result->rest.push_back({piece.base, piece.begin, piece.end});
                result->restSize += piece.end - piece.begin;
            }
            // Forgets the blocks without freeing them: the result owns them now, and disposing of
            // the builder would otherwise free them again.
            builder->pieces.clear();
            builder->size = 0;
            builder->count = 0;
            *encoded = std::move(result);
        }
    }
    return err;
}

void OVEncodedListDispose(OVEncodedListBuilder *builder) {
    if (builder != nullptr) {
        for (OVEncodedListPiece &piece : builder->pieces) {
            free(piece.base);
        }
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

    // The value must be the only parameter. With others present, its bytes might not come last in
    // the message, and the kept bytes are joined on at the end.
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
        // The deadline is 0 and the limit is left wide open, because the true size is known only
        // once the value's bytes are added below.
        err = EncodeFrame(&withPlaceholder, 0, UINT32_MAX, &frame);
    }
    size_t nullSize = placeholderSize - kWireMessageHeaderSize;
    // Confirms that the encoded reply really ends with the null's bytes before cutting them off.
    // If the encoder placed them elsewhere, the cut would remove something else.
    if (err == noErr &&
        (frame.size() < kFrameHeaderSize + nullSize ||
         memcmp(frame.data() + frame.size() - nullSize, placeholder + kWireMessageHeaderSize,
                nullSize) != 0)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        frame.resize(frame.size() - nullSize);
        // The length covers bytes that are not in head, so the sender must follow it with the
        // value's message after its header, then each piece in rest. If a 216-byte frame ended in
        // an 8-byte null, a 1000-byte value would give 208 - 16 + 1000 = 1192.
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

// bytes must hold at least kFrameHeaderSize bytes, at any alignment. Checking the length here lets
// a caller refuse an oversized frame before making room for its body. An empty body passes, and
// *header is written only when the result is true.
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

// Asks the kernel who is at the other end of the connection, so the answer does not depend on
// anything the peer sends. A failed or short answer counts as a different user.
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
    // A path as long as the array is refused too, because the terminating zero needs a place: with
    // the 108 bytes Linux gives sun_path, the longest path accepted is 107.
    if (path.size() >= sizeof result.sun_path) {
        err = kStatusPathInvalid;
    }
    if (err == noErr) {
        memcpy(result.sun_path, path.c_str(), path.size() + 1);
        *address = result;
    }
    return err;
}
