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
#include <stdlib.h>
#include <string.h>

#include "EventsInternal.h"

static const UInt8 kWireMagic[4] = {'O', 'V', 'W', 'F'};
enum : uint16_t { kWireVersion = 1 };
enum : size_t {
    kWireHeaderSize = 8,
    kWireMinimumValueSize = 4 + 1 + 4,     // type, kind and a length or a count
    kWireMinimumFieldSize = 4 + kWireMinimumValueSize,
    kWireEventFixedSize = 4 + 4 + 2 + 4,  // class, ID, return ID, transaction ID
};

// ---- sizing --------------------------------------------------------------------------

// Adds the encoded size of desc to *total, checking what the decoder will check:
// the table's kinds and sizes, the depth and the size limit.
static OSStatus MeasureValue(const OVDesc *desc, uint32_t depth, size_t *total) {
    OSStatus err = noErr;
    const OVTypeInfo *info = OVLookupType(desc->descriptorType);
    const OVDescStorage *storage = desc->dataHandle;
    OVStorageKind kind = OVDescKind(desc);

    if (depth > kOVWireMaxDepth) {
        err = kOVErrMessageTooDeep;
    } else if (!OVTypeAllowsKind(info, kind) ||
               (storage == nullptr && desc->descriptorType != typeNull)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        *total += kWireMinimumValueSize;
        if (kind == kOVKindBytes) {
            Size byteCount = storage != nullptr ? storage->byteCount : 0;
            if (!OVTypeAllowsSize(info, byteCount)) {
                err = kOVErrWrongDataType;
            } else {
                *total += (size_t)byteCount;
            }
        } else {
            if (kind == kOVKindEvent) {
                *total += kWireEventFixedSize;
                err = MeasureValue(&storage->address, depth + 1, total);
            }
            for (int32_t index = 0; err == noErr && index < storage->itemCount; index++) {
                if (kind != kOVKindList) {
                    *total += 4;
                }
                err = MeasureValue(&storage->items[index].desc, depth + 1, total);
            }
        }
    }
    if (err == noErr && *total > kOVWireMaxSize) {
        err = kOVErrMessageTooLarge;
    }
    return err;
}

// ---- encoding --------------------------------------------------------------------------

static inline UInt8 *PutU16(UInt8 *out, uint16_t value) {
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    return out + 2;
}

static inline UInt8 *PutU32(UInt8 *out, uint32_t value) {
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    out[2] = (UInt8)(value >> 16);
    out[3] = (UInt8)(value >> 24);
    return out + 4;
}

// Writes a value that MeasureValue accepted; the room is already there.
static UInt8 *WriteValue(const OVDesc *desc, UInt8 *out) {
    const OVDescStorage *storage = desc->dataHandle;
    OVStorageKind kind = OVDescKind(desc);

    out = PutU32(out, desc->descriptorType);
    *out++ = kind;
    if (kind == kOVKindBytes) {
        uint32_t byteCount = storage != nullptr ? (uint32_t)storage->byteCount : 0;
        out = PutU32(out, byteCount);
        if (byteCount > 0) {
            memcpy(out, storage->bytes, byteCount);
            out += byteCount;
        }
    } else {
        if (kind == kOVKindEvent) {
            out = PutU32(out, storage->eventClass);
            out = PutU32(out, storage->eventID);
            out = PutU16(out, (uint16_t)storage->returnID);
            out = PutU32(out, (uint32_t)storage->transactionID);
            out = WriteValue(&storage->address, out);
        }
        out = PutU32(out, (uint32_t)storage->itemCount);
        for (int32_t index = 0; index < storage->itemCount; index++) {
            if (kind != kOVKindList) {
                out = PutU32(out, storage->items[index].keyword);
            }
            out = WriteValue(&storage->items[index].desc, out);
        }
    }
    return out;
}

OSStatus OVWireEncode(const OVDesc *desc, UInt8 **buffer, size_t *size, size_t *capacity) {
    OSStatus err = noErr;
    size_t total = kWireHeaderSize;
    size_t needed = 0;

    if (desc == nullptr || buffer == nullptr || size == nullptr || capacity == nullptr ||
        *size > *capacity || (*buffer == nullptr && *capacity != 0)) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = MeasureValue(desc, 1, &total);
    }
    if (err == noErr) {
        needed = *size + total;
        if (needed < *size) {
            err = kOVErrMessageTooLarge;
        }
    }
    if (err == noErr && needed > *capacity) {
        size_t grown = *capacity * 2 > needed ? *capacity * 2 : needed;
        UInt8 *larger = (UInt8 *)realloc(*buffer, grown);
        if (larger == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            *buffer = larger;
            *capacity = grown;
        }
    }
    if (err == noErr) {
        UInt8 *out = *buffer + *size;
        memcpy(out, kWireMagic, 4);
        out = PutU16(out + 4, kWireVersion);
        out = PutU16(out, 0);
        WriteValue(desc, out);
        *size = needed;
    }
    return err;
}

// ---- decoding --------------------------------------------------------------------------

struct WireReader {
    const UInt8 *cursor;
    size_t remaining;
};

static inline bool TakeU8(WireReader *reader, UInt8 *value) {
    bool ok = reader->remaining >= 1;
    if (ok) {
        *value = reader->cursor[0];
        reader->cursor += 1;
        reader->remaining -= 1;
    }
    return ok;
}

static inline bool TakeU16(WireReader *reader, uint16_t *value) {
    bool ok = reader->remaining >= 2;
    if (ok) {
        *value = (uint16_t)(reader->cursor[0] | (reader->cursor[1] << 8));
        reader->cursor += 2;
        reader->remaining -= 2;
    }
    return ok;
}

static inline bool TakeU32(WireReader *reader, uint32_t *value) {
    bool ok = reader->remaining >= 4;
    if (ok) {
        const UInt8 *in = reader->cursor;
        *value = (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
                 ((uint32_t)in[3] << 24);
        reader->cursor += 4;
        reader->remaining -= 4;
    }
    return ok;
}

static OSStatus ReadValue(WireReader *reader, uint32_t depth, OVDesc *result);

// Reads count items (with keywords unless it is a list) into a fresh container.
// The count was checked against the bytes that remain.
static OSStatus ReadItems(WireReader *reader, uint32_t depth, uint32_t count,
                          OVDescStorage *storage) {
    OSStatus err = noErr;
    bool keyed = storage->kind != kOVKindList;

    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVKeyword keyword = 0;
        OVDesc item = kOVNull;
        if (keyed && !TakeU32(reader, &keyword)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            err = ReadValue(reader, depth + 1, &item);
        }
        if (err == noErr) {
            err = OVStorageAppendItem(storage, keyword, &item);  // fits: never grows
        }
        if (err != noErr) {
            OVDisposeDesc(&item);
        }
    }
    return err;
}

// Reads a container's count and checks it against the bytes that remain, so that
// a count can never reserve more than the message could fill.
static OSStatus ReadCount(WireReader *reader, size_t minimumItemSize, uint32_t *count) {
    OSStatus err = noErr;
    uint32_t value = 0;
    if (!TakeU32(reader, &value)) {
        err = kOVErrMalformedMessage;
    } else if (value > reader->remaining / minimumItemSize || value > INT32_MAX) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        *count = value;
    }
    return err;
}

static OSStatus ReadBytes(WireReader *reader, const OVTypeInfo *info, DescType type,
                          OVDesc *result) {
    OSStatus err = noErr;
    uint32_t length = 0;
    OVDescStorage *storage = nullptr;

    if (!TakeU32(reader, &length) || length > reader->remaining) {
        err = kOVErrMalformedMessage;
    } else if (!OVTypeAllowsSize(info, (Size)length)) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr && type != typeNull) {
        err = OVStorageCreateBytes(reader->cursor, (Size)length, &storage);
    }
    if (err == noErr) {
        reader->cursor += length;
        reader->remaining -= length;
        result->descriptorType = type;
        result->dataHandle = storage;
    }
    return err;
}

static OSStatus ReadContainer(WireReader *reader, uint32_t depth, OVStorageKind kind,
                              DescType type, OVDesc *result) {
    OSStatus err = noErr;
    uint32_t eventClass = 0, eventID = 0, transactionID = 0, count = 0;
    uint16_t returnID = 0;
    OVDesc address = kOVNull;
    OVDescStorage *storage = nullptr;

    if (kind == kOVKindEvent) {
        if (!TakeU32(reader, &eventClass) || !TakeU32(reader, &eventID) ||
            !TakeU16(reader, &returnID) || !TakeU32(reader, &transactionID)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            err = ReadValue(reader, depth + 1, &address);
        }
    }
    if (err == noErr) {
        err = ReadCount(reader, kind == kOVKindList ? kWireMinimumValueSize : kWireMinimumFieldSize,
                        &count);
    }
    if (err == noErr) {
        err = OVStorageCreateContainer(kind, (int32_t)count, &storage);
    }
    if (err == noErr) {
        storage->eventClass = eventClass;
        storage->eventID = eventID;
        storage->returnID = (int16_t)returnID;
        storage->transactionID = (int32_t)transactionID;
        storage->address = address;
        address = kOVNull;
        err = ReadItems(reader, depth, count, storage);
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

static OSStatus ReadValue(WireReader *reader, uint32_t depth, OVDesc *result) {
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
            err = ReadBytes(reader, info, type, result);
        } else {
            err = ReadContainer(reader, depth, (OVStorageKind)kind, type, result);
        }
    }
    return err;
}

OSStatus OVWireDecode(const UInt8 *bytes, size_t size, OVDesc *result) {
    OSStatus err = noErr;
    WireReader reader = {bytes, size};
    uint16_t version = 0, flags = 0;
    OVDesc value = kOVNull;

    if (result == nullptr || (bytes == nullptr && size != 0)) {
        err = kStatusParamError;
    } else if (size > kOVWireMaxSize) {
        err = kOVErrMessageTooLarge;
    } else if (size < kWireHeaderSize || memcmp(bytes, kWireMagic, 4) != 0) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        reader.cursor += 4;
        reader.remaining -= 4;
        TakeU16(&reader, &version);
        TakeU16(&reader, &flags);
        if (version != kWireVersion || flags != 0) {
            err = kOVErrMalformedMessage;
        }
    }
    if (err == noErr) {
        err = ReadValue(&reader, 1, &value);
    }
    if (err == noErr && reader.remaining != 0) {
        err = kOVErrMalformedMessage;  // bytes after the value
    }
    if (err == noErr) {
        *result = value;
        value = kOVNull;
    }
    OVDisposeDesc(&value);
    return err;
}
