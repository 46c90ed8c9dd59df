// The wire form of descriptors: one encoder and one decoder for every kind.
//
// A message is a header and one value:
//
//   header  "OVWF", version (u16) 1, flags (u16) 0
//   value   type (u32), kind (u8), then by kind:
//             bytes   length (u32), the bytes
//             list    count (u32), count values
//             record  count (u32), count times keyword (u32) and value
//             event   class (u32), ID (u32), return ID (i16), transaction ID (i32),
//                     address (value), count (u32), count times keyword and value
//
// Integers of the framing are little-endian. The bytes of a flat value travel as
// they are held: both ends run on one machine, and values such as 'long' and 'utxt'
// are in its byte order. The type-code table (OVLookupType) decides which kinds and
// sizes a type code may have, for the encoder and the decoder alike, so the
// encoding of a value is unique: decoding then encoding gives the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/events/EventsInternal.h"
#include "platform/values/Memory.h"

static const UInt8 kWireMagic[4] = {'O', 'V', 'W', 'F'};
enum : uint16_t { kWireVersion = 1 };
enum : size_t {
    kWireHeaderSize = 8,
    kWireMinimumValueSize = 4 + 1 + 4,  // type, kind and a length or a count
    kWireMinimumFieldSize = 4 + kWireMinimumValueSize,
    kWireEventFixedSize = 4 + 4 + 2 + 4,  // class, ID, return ID, transaction ID
};

// ---- encoding --------------------------------------------------------------------------

struct WireWriter {
    UInt8 *buffer;
    size_t size;
    size_t capacity;
    size_t start;  // where this message begins in the buffer
};

// Makes room for more bytes, keeping the message within the size limit.
static OSStatus Reserve(WireWriter *writer, size_t more) {
    OSStatus err = noErr;
    size_t used = writer->size - writer->start;
    if (more > kOVWireMaxSize - used) {
        err = kOVErrMessageTooLarge;
    } else if (more > writer->capacity - writer->size) {
        err = GrowBytes(&writer->buffer, &writer->capacity, writer->size + more, SIZE_MAX);
    }
    return err;
}

static void PutU16(WireWriter *writer, uint16_t value) {
    UInt8 *out = writer->buffer + writer->size;
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    writer->size += 2;
}

static void StoreU32(UInt8 *out, uint32_t value) {
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    out[2] = (UInt8)(value >> 16);
    out[3] = (UInt8)(value >> 24);
}

static void PutU32(WireWriter *writer, uint32_t value) {
    StoreU32(writer->buffer + writer->size, value);
    writer->size += 4;
}

// Writes desc, checking what the decoder will check: the table's kinds and sizes,
// the depth and the size limit.
static OSStatus WriteValue(WireWriter *writer, const OVDesc *desc, uint32_t depth) {
    OSStatus err = noErr;
    const OVTypeInfo *info = OVLookupType(desc->descriptorType);
    const OVDescStorage *storage = desc->dataHandle;
    OVStorageKind kind = OVDescKind(desc);
    Size byteCount = (storage != nullptr && kind == kOVKindBytes) ? storage->byteCount : 0;

    if (depth > kOVWireMaxDepth) {
        err = kOVErrMessageTooDeep;
    } else if (!OVTypeAllowsKind(info, kind) || !OVTypeAllowsSize(info, byteCount) ||
               (storage == nullptr && desc->descriptorType != typeNull)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        err = Reserve(writer, kWireMinimumValueSize + kWireEventFixedSize + (size_t)byteCount);
    }
    if (err == noErr) {
        PutU32(writer, desc->descriptorType);
        writer->buffer[writer->size++] = kind;
        if (kind == kOVKindBytes) {
            PutU32(writer, (uint32_t)byteCount);
            if (byteCount > 0) {
                memcpy(writer->buffer + writer->size, OVStorageBytes(storage), (size_t)byteCount);
                writer->size += (size_t)byteCount;
            }
        } else {
            if (kind == kOVKindEvent) {
                PutU32(writer, OVEventOf(storage)->eventClass);
                PutU32(writer, OVEventOf(storage)->eventID);
                PutU16(writer, (uint16_t)OVEventOf(storage)->returnID);
                PutU32(writer, (uint32_t)OVEventOf(storage)->transactionID);
                err = WriteValue(writer, &OVEventOf(storage)->address, depth + 1);
                if (err == noErr) {
                    err = Reserve(writer, 4);
                }
            }
            if (err == noErr) {
                PutU32(writer, (uint32_t)storage->itemCount);
            }
            for (int32_t index = 0; err == noErr && index < storage->itemCount; index++) {
                if (kind != kOVKindList) {
                    err = Reserve(writer, 4);
                    if (err == noErr) {
                        PutU32(writer, storage->items[index].keyword);
                    }
                }
                if (err == noErr) {
                    err = WriteValue(writer, &storage->items[index].desc, depth + 1);
                }
            }
        }
    }
    return err;
}

// Appends a message's header to the caller's buffer, then writes through write,
// which adds the message's value. The buffer may move while it grows: the caller
// keeps it either way, but its size counts the new message only when the whole of
// it was written.
template <typename Write>
static OSStatus EncodeMessage(UInt8 **buffer, size_t *size, size_t *capacity, Write write) {
    OSStatus err = noErr;
    WireWriter writer = {nullptr, 0, 0, 0};

    if (buffer == nullptr || size == nullptr || capacity == nullptr || *size > *capacity ||
        (*buffer == nullptr && *capacity != 0)) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        writer = {*buffer, *size, *capacity, *size};
        err = Reserve(&writer, kWireHeaderSize);
    }
    if (err == noErr) {
        memcpy(writer.buffer + writer.size, kWireMagic, 4);
        writer.size += 4;
        PutU16(&writer, kWireVersion);
        PutU16(&writer, 0);
        err = write(&writer);
    }
    if (writer.buffer != nullptr) {
        *buffer = writer.buffer;
        *capacity = writer.capacity;
    }
    if (err == noErr) {
        *size = writer.size;
    }
    return err;
}

OSStatus OVWireEncodeAtDepth(const OVDesc *desc, uint32_t depth, UInt8 **buffer, size_t *size,
                             size_t *capacity) {
    OSStatus err = noErr;
    if (desc == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EncodeMessage(buffer, size, capacity,
                            [&](WireWriter *writer) { return WriteValue(writer, desc, depth); });
    }
    return err;
}

OSStatus OVWireEncode(const OVDesc *desc, UInt8 **buffer, size_t *size, size_t *capacity) {
    return OVWireEncodeAtDepth(desc, 1, buffer, size, capacity);
}

// ---- a list written item by item ---------------------------------------------------------
//
// What WriteValue writes for an empty list, its count last; each item then follows
// as WriteValue writes it inside the list, and the count is written anew.

OSStatus OVWireListBegin(uint32_t depth, OVWireListWriter *writer) {
    OSStatus err = noErr;
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    if (writer == nullptr) {
        err = kStatusParamError;
    } else if (depth > kOVWireMaxDepth) {
        err = kOVErrMessageTooDeep;
    }
    if (err == noErr) {
        err = EncodeMessage(&buffer, &size, &capacity, [](WireWriter *message) {
            OSStatus reserved = Reserve(message, kWireMinimumValueSize);
            if (reserved == noErr) {
                PutU32(message, typeOVList);
                message->buffer[message->size++] = kOVKindList;
                PutU32(message, 0);
            }
            return reserved;
        });
    }
    if (err == noErr) {
        *writer = {buffer, size, capacity, depth, 0};
        buffer = nullptr;
    }
    free(buffer);
    return err;
}

OSStatus OVWireListAppend(OVWireListWriter *writer, const OVDesc *item) {
    OSStatus err = noErr;
    WireWriter message = {nullptr, 0, 0, 0};

    if (writer == nullptr || item == nullptr || writer->buffer == nullptr) {
        err = kStatusParamError;
    } else if (writer->count == INT32_MAX) {
        err = kOVErrMessageTooLarge;  // a list counts its items in 32 signed bits
    }
    if (err == noErr) {
        message = {writer->buffer, writer->size, writer->capacity, 0};
        err = WriteValue(&message, item, writer->depth + 1);
        // The buffer may have moved even when the item did not fit.
        writer->buffer = message.buffer;
        writer->capacity = message.capacity;
    }
    if (err == noErr) {
        writer->size = message.size;
        writer->count++;
        StoreU32(writer->buffer + kWireHeaderSize + 5, writer->count);
    }
    return err;
}

// ---- decoding --------------------------------------------------------------------------
//
// One pass over the bytes, checking each length against what remains of the message
// before it is used, and each count against the bytes that its items take at least,
// before any room is made for them. The bytes come from memory, or from a source
// that refills a buffer of its own as they are taken: what remains is the message's
// size less what was taken, so the checks are the same either way.

struct WireReader {
    const UInt8 *cursor;
    size_t available;  // bytes at cursor
    size_t remaining;  // bytes of the message not yet taken, available ones included
    OVWireSource *source;  // null: the whole message is at cursor
    OSStatus sourceError;  // why the source gave no more bytes
    // The first list under receiveKeyword among the top event's parameters is
    // handed to receiver item by item.
    OVKeyword receiveKeyword;
    OVWireItemReceiver receiver;
    void *receiverRefcon;
    bool isReceived;
    OSStatus receiverStatus;
};

// Moves what is left in the source's buffer to its start and fills it until at
// least wanted bytes are there (never past the message's end).
static bool Refill(WireReader *reader, size_t wanted) {
    OVWireSource *source = reader->source;
    bool ok = source != nullptr && reader->sourceError == noErr && wanted <= source->capacity;
    if (ok && reader->available > 0 && reader->cursor != source->buffer) {
        memmove(source->buffer, reader->cursor, reader->available);
    }
    if (ok) {
        reader->cursor = source->buffer;
    }
    while (ok && reader->available < wanted) {
        size_t room = source->capacity - reader->available;
        size_t left = reader->remaining - reader->available;
        size_t received = 0;
        OSStatus err = source->fill(source->refcon, source->buffer + reader->available,
                                    room < left ? room : left, &received);
        if (err == noErr && received == 0) {
            err = kOVErrMalformedMessage;
        }
        if (err != noErr) {
            reader->sourceError = err;
            ok = false;
        }
        reader->available += received;
    }
    return ok;
}

// Whether count more bytes of the message are at the cursor, refilling for them.
static bool Ensure(WireReader *reader, size_t count) {
    return count <= reader->remaining && (count <= reader->available || Refill(reader, count));
}

static void Advance(WireReader *reader, size_t count) {
    reader->cursor += count;
    reader->available -= count;
    reader->remaining -= count;
}

static bool TakeU8(WireReader *reader, UInt8 *value) {
    bool ok = Ensure(reader, 1);
    if (ok) {
        *value = reader->cursor[0];
        Advance(reader, 1);
    }
    return ok;
}

static bool TakeU16(WireReader *reader, uint16_t *value) {
    bool ok = Ensure(reader, 2);
    if (ok) {
        *value = (uint16_t)(reader->cursor[0] | (reader->cursor[1] << 8));
        Advance(reader, 2);
    }
    return ok;
}

// Inline, and checked first against the bytes at the cursor: the decoder's
// framing is mostly these.
static inline __attribute__((always_inline)) bool TakeU32(WireReader *reader, uint32_t *value) {
    bool ok = (reader->available >= 4 && reader->remaining >= 4) || Ensure(reader, 4);
    if (ok) {
        const UInt8 *in = reader->cursor;
        *value = (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
                 ((uint32_t)in[3] << 24);
        Advance(reader, 4);
    }
    return ok;
}

// Copies count bytes of the message (checked against what remains) to out, a
// buffer's worth at a time.
static bool TakeBytes(WireReader *reader, UInt8 *out, size_t count) {
    bool ok = count <= reader->remaining;
    while (ok && count > 0) {
        ok = reader->available > 0 || Refill(reader, 1);
        if (ok) {
            size_t piece = count < reader->available ? count : reader->available;
            memcpy(out, reader->cursor, piece);
            Advance(reader, piece);
            out += piece;
            count -= piece;
        }
    }
    return ok;
}

// Reads a container's count and checks it against the bytes that remain, so that
// a count can never reserve more than the message could fill.
static OSStatus ReadCount(WireReader *reader, size_t minimumItemSize, uint32_t *count) {
    OSStatus err = noErr;
    uint32_t value = 0;
    if (!TakeU32(reader, &value) || (uint64_t)value * minimumItemSize > reader->remaining) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        *count = value;
    }
    return err;
}

// A record being read, whose small flat fields are put in its own block.
struct RecordBlock {
    OVDescStorage *storage;
    size_t used;
    size_t capacity;
};
enum : size_t {
    kMostEmbeddedBytes = 256,     // a longer field has a block of its own
    kEmbeddedRoomPerField = 48,   // room made at first for each of a record's fields
    kMostFieldsGivenRoom = 8,
};

static OSStatus ReadValue(WireReader *reader, uint32_t depth, bool isToReceive,
                          RecordBlock *record, OVDesc *result);

// A flat value's length and bytes, after its type and kind; in the block of the
// record being read when there is one and the value is small.
static OSStatus ReadFlat(WireReader *reader, const OVTypeInfo *info, DescType type,
                         RecordBlock *record, OVDesc *result) {
    OSStatus err = noErr;
    uint32_t length = 0;
    OVDescStorage *storage = nullptr;
    bool isEmbedded = false;

    if (!TakeU32(reader, &length) || length > reader->remaining ||
        !OVTypeAllowsSize(info, (Size)length)) {
        err = kOVErrMalformedMessage;
    }
    // The null descriptor has no storage, and the table gives it no bytes.
    if (err == noErr && type != typeNull && record != nullptr && length <= kMostEmbeddedBytes) {
        isEmbedded = true;
        err = OVStorageEmbedBytes(&record->storage, &record->used, &record->capacity,
                                  (Size)length, &storage);
    } else if (err == noErr && type != typeNull) {
        err = OVStorageCreateBytes(nullptr, (Size)length, &storage);
    }
    if (err == noErr && storage != nullptr && !TakeBytes(reader, OVStorageBytes(storage), length)) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        result->descriptorType = type;
        result->dataHandle = storage;
        storage = nullptr;
    }
    // An embedded value not made an item is room left in its record's block.
    if (!isEmbedded) {
        OVStorageRelease(storage);
    }
    return err;
}

// The items of a list that is handed to the receiver: each decoded, given and
// disposed of in turn. After the receiver's first failure the rest are still
// decoded, so that the message fails or not as it would whole, but not given.
static OSStatus ReceiveItems(WireReader *reader, uint32_t depth, uint32_t count) {
    OSStatus err = noErr;
    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVDesc item = kOVNull;
        err = ReadValue(reader, depth + 1, false, nullptr, &item);
        if (err == noErr && reader->receiverStatus == noErr) {
            reader->receiverStatus = reader->receiver(&item, reader->receiverRefcon);
        }
        OVDisposeDesc(&item);
    }
    return err;
}

// A list, record or event, after its type and kind. A list to receive is left
// empty: its items go to the receiver.
static OSStatus ReadContainer(WireReader *reader, uint32_t depth, OVStorageKind kind,
                              DescType type, bool isToReceive, OVDesc *result) {
    OSStatus err = noErr;
    uint32_t eventClass = 0, eventID = 0, transactionID = 0, count = 0;
    uint16_t returnID = 0;
    OVDesc address = kOVNull;
    OVDescStorage *storage = nullptr;
    RecordBlock record = {nullptr, 0, 0};
    bool isReceiving = isToReceive && kind == kOVKindList;

    if (kind == kOVKindEvent) {
        if (!TakeU32(reader, &eventClass) || !TakeU32(reader, &eventID) ||
            !TakeU16(reader, &returnID) || !TakeU32(reader, &transactionID)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            err = ReadValue(reader, depth + 1, false, nullptr, &address);
        }
    }
    if (err == noErr) {
        err = ReadCount(reader, kind == kOVKindList ? kWireMinimumValueSize : kWireMinimumFieldSize,
                        &count);
    }
    if (err == noErr && kind == kOVKindRecord && count > 0) {
        size_t fieldsGivenRoom = count < (uint32_t)kMostFieldsGivenRoom ? count : (size_t)kMostFieldsGivenRoom;
        err = OVStorageCreateRecordBlock((int32_t)count, fieldsGivenRoom * kEmbeddedRoomPerField,
                                         &record.storage, &record.used, &record.capacity);
        storage = record.storage;
    } else if (err == noErr) {
        err = OVStorageCreateContainer(kind, isReceiving ? 0 : (int32_t)count, &storage);
    }
    if (err == noErr && kind == kOVKindEvent) {
        OVEventOf(storage)->eventClass = eventClass;
        OVEventOf(storage)->eventID = eventID;
        OVEventOf(storage)->returnID = (int16_t)returnID;
        OVEventOf(storage)->transactionID = (int32_t)transactionID;
        OVEventOf(storage)->address = address;
        address = kOVNull;
    }
    if (err == noErr && isReceiving) {
        reader->isReceived = true;
        err = ReceiveItems(reader, depth, count);
        count = 0;
    }
    // The room for count items was made above: each item read is counted at once,
    // so that a failure part way releases exactly what was read.
    // A record's block may move as its fields are put in it.
    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVKeyword keyword = 0;
        OVDesc value = kOVNull;
        bool isItemToReceive = false;
        if (kind != kOVKindList && !TakeU32(reader, &keyword)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            isItemToReceive = kind == kOVKindEvent && depth == 1 && reader->receiver != nullptr &&
                              !reader->isReceived && keyword == reader->receiveKeyword;
            err = ReadValue(reader, depth + 1, isItemToReceive,
                            record.storage != nullptr ? &record : nullptr, &value);
        }
        if (record.storage != nullptr) {
            storage = record.storage;
        }
        if (err == noErr) {
            storage->items[index].keyword = keyword;
            storage->items[index].desc = value;
            storage->itemCount++;
        }
    }
    if (err == noErr) {
        result->descriptorType = type;
        result->dataHandle = storage;
        storage = nullptr;
    }
    OVStorageRelease(storage);
    OVDisposeDesc(&address);
    return err;
}

// One value at depth: its type and kind, checked against the table, then the rest.
static OSStatus ReadValue(WireReader *reader, uint32_t depth, bool isToReceive,
                          RecordBlock *record, OVDesc *result) {
    OSStatus err = noErr;
    uint32_t type = 0;
    UInt8 kind = 0;
    const OVTypeInfo *info = nullptr;

    if (depth > kOVWireMaxDepth) {
        err = kOVErrMessageTooDeep;
    } else if (!TakeU32(reader, &type) || !TakeU8(reader, &kind)) {
        err = kOVErrMalformedMessage;
    } else if (kind >= kOVKindCount) {
        err = kOVErrUnknownType;
    }
    if (err == noErr) {
        info = OVLookupType(type);
        if (!OVTypeAllowsKind(info, (OVStorageKind)kind)) {
            err = kOVErrMalformedMessage;
        }
    }
    if (err == noErr) {
        if (kind == kOVKindBytes) {
            err = ReadFlat(reader, info, type, record, result);
        } else {
            err = ReadContainer(reader, depth, (OVStorageKind)kind, type, isToReceive, result);
        }
    }
    return err;
}

// The header and the value of a message of size bytes; every byte taken.
static OSStatus ReadMessage(WireReader *reader, size_t size, OVDesc *result) {
    OSStatus err = noErr;
    UInt8 magic[4] = {};
    uint16_t version = 0, flags = 0;
    OVDesc value = kOVNull;

    if (size > kOVWireMaxSize) {
        err = kOVErrMessageTooLarge;
    } else if (size < kWireHeaderSize || !TakeBytes(reader, magic, 4) ||
               memcmp(magic, kWireMagic, 4) != 0 || !TakeU16(reader, &version) ||
               !TakeU16(reader, &flags) || version != kWireVersion || flags != 0) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        err = ReadValue(reader, 1, false, nullptr, &value);
    }
    if (err == noErr && reader->remaining != 0) {
        err = kOVErrMalformedMessage;  // bytes after the value
    }
    // A source that failed answers why, whatever the decoder made of the bytes
    // it had.
    if (reader->sourceError != noErr && reader->sourceError != kOVErrMalformedMessage) {
        err = reader->sourceError;
    }
    if (err == noErr) {
        *result = value;
        value = kOVNull;
    }
    OVDisposeDesc(&value);
    return err;
}

OSStatus OVWireDecode(const UInt8 *bytes, size_t size, OVDesc *result) {
    OSStatus err = noErr;
    WireReader reader = {bytes, size, size, nullptr, noErr, 0, nullptr, nullptr, false, noErr};

    if (result == nullptr || (bytes == nullptr && size != 0)) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = ReadMessage(&reader, size, result);
    }
    return err;
}

OSStatus OVWireDecodeReceiving(OVWireSource *source, size_t size, OVKeyword receiveKeyword,
                               OVWireItemReceiver receiver, void *refcon, OVDesc *result,
                               OSStatus *receiverStatus) {
    OSStatus err = noErr;
    WireReader reader = {nullptr, 0,       size,  source, noErr, receiveKeyword, receiver,
                         refcon,  false,   noErr};

    if (result == nullptr || receiverStatus == nullptr || source == nullptr ||
        source->fill == nullptr || source->buffer == nullptr ||
        source->capacity < kWireMinimumFieldSize) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        reader.cursor = source->buffer;
        err = ReadMessage(&reader, size, result);
    }
    if (err == noErr) {
        *receiverStatus = reader.receiverStatus;
    }
    return err;
}
