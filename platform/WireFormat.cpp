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

#include <new>

#include "EventsInternal.h"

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
static inline OSStatus Reserve(WireWriter *writer, size_t more) {
    OSStatus err = noErr;
    size_t used = writer->size - writer->start;
    if (more > kOVWireMaxSize - used) {
        err = kOVErrMessageTooLarge;
    } else if (more > writer->capacity - writer->size) {
        size_t needed = writer->size + more;
        size_t grown = writer->capacity * 2 > needed ? writer->capacity * 2 : needed;
        UInt8 *larger = (UInt8 *)realloc(writer->buffer, grown);
        if (larger == nullptr) {
            err = kStatusOutOfMemory;
        } else {
            writer->buffer = larger;
            writer->capacity = grown;
        }
    }
    return err;
}

static inline void PutU16(WireWriter *writer, uint16_t value) {
    UInt8 *out = writer->buffer + writer->size;
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    writer->size += 2;
}

static inline void PutU32(WireWriter *writer, uint32_t value) {
    UInt8 *out = writer->buffer + writer->size;
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    out[2] = (UInt8)(value >> 16);
    out[3] = (UInt8)(value >> 24);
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

OSStatus OVWireEncode(const OVDesc *desc, UInt8 **buffer, size_t *size, size_t *capacity) {
    OSStatus err = noErr;
    WireWriter writer = {nullptr, 0, 0, 0};

    if (desc == nullptr || buffer == nullptr || size == nullptr || capacity == nullptr ||
        *size > *capacity || (*buffer == nullptr && *capacity != 0)) {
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
        err = WriteValue(&writer, desc, 1);
    }
    // The buffer may have moved while it grew: the caller keeps it either way, but
    // its size counts the new message only when the whole of it was written.
    if (writer.buffer != nullptr) {
        *buffer = writer.buffer;
        *capacity = writer.capacity;
    }
    if (err == noErr) {
        *size = writer.size;
    }
    return err;
}

// ---- decoding --------------------------------------------------------------------------
//
// One pass over the bytes, checking each length against what remains before it is
// used. The storages of the value are placed in a few large blocks (arenas) rather
// than one allocation each; an arena is freed when the last storage in it is, so a
// part of a message that is kept keeps its arena. Arenas double up to 16 MiB, so
// the memory a message takes stays within a small multiple of its size.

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

static inline uint32_t LoadU32(const UInt8 *in) {
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
           ((uint32_t)in[3] << 24);
}

static inline bool TakeU32(WireReader *reader, uint32_t *value) {
    bool ok = reader->remaining >= 4;
    if (ok) {
        *value = LoadU32(reader->cursor);
        reader->cursor += 4;
        reader->remaining -= 4;
    }
    return ok;
}

// Reads a container's count and checks it against the bytes that remain, so that
// a count can never reserve more than the message could fill.
static OSStatus ReadCount(WireReader *reader, size_t minimumItemSize, uint32_t *count) {
    OSStatus err = noErr;
    uint32_t value = 0;
    if (!TakeU32(reader, &value) || value > reader->remaining / minimumItemSize) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        *count = value;
    }
    return err;
}

// Hands out room for storages from the current arena, starting a larger one when
// it is full. The builder holds one count on its current arena, so that an arena
// in which nothing was placed, or whose storages were all released after a
// failure, is still freed. While an arena is the builder's alone its count is not
// kept up to date storage by storage: the builder counts the storages placed since
// the last settle, and settles (adds them to the arena's count) before anything
// may release one, and when it moves on to a new arena.
enum : size_t { kArenaGrowthLimit = 16u * 1024u * 1024u };

struct ArenaBuilder {
    OVStorageArena *current;
    size_t nextSize;
    int32_t unsettled;  // storages placed in current that its count does not hold yet
};

static void DropArena(OVStorageArena *arena) {
    if (arena != nullptr && arena->liveCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        arena->~OVStorageArena();
        free(arena);
    }
}

static void SettleArena(ArenaBuilder *builder) {
    if (builder->current != nullptr) {
        OVStorageArena *arena = builder->current;
        arena->liveCount.store(
            arena->liveCount.load(std::memory_order_relaxed) + builder->unsettled,
            std::memory_order_relaxed);
        builder->unsettled = 0;
    }
}

__attribute__((noinline)) static OSStatus StartArena(ArenaBuilder *builder, size_t footprint) {
    OSStatus err = noErr;
    size_t size = builder->nextSize > footprint ? builder->nextSize : footprint;
    void *block = malloc(sizeof(OVStorageArena) + size);

    if (block == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        OVStorageArena *arena = new (block) OVStorageArena;
        arena->liveCount.store(1, std::memory_order_relaxed);
        arena->next = (UInt8 *)(arena + 1);
        arena->end = arena->next + size;
        SettleArena(builder);
        DropArena(builder->current);
        builder->current = arena;
        builder->nextSize = size < kArenaGrowthLimit ? size * 2 : kArenaGrowthLimit;
    }
    return err;
}

// Inlined into the decoder's loops: the common case is a bump of the arena's
// pointer, and the kind is known where it is called.
__attribute__((always_inline)) static inline OSStatus PlaceStorage(ArenaBuilder *builder,
                                                                   OVStorageKind kind, size_t count,
                                                                   OVDescStorage **result) {
    OSStatus err = noErr;
    size_t footprint = OVStorageFootprint(kind, count);

    if (builder->current == nullptr ||
        (size_t)(builder->current->end - builder->current->next) < footprint) {
        err = StartArena(builder, footprint);
    }
    if (err == noErr) {
        builder->unsettled++;
        *result = OVArenaPlace(builder->current, kind, count);
    }
    return err;
}

static OSStatus ReadContainer(WireReader *reader, ArenaBuilder *builder, uint32_t depth,
                              OVStorageKind kind, DescType type, OVDesc *result);

// Copies a flat value's bytes into its storage. The storage's footprint rounds its
// bytes up to whole words, so when the message has that many bytes left the copy
// moves whole words, which for the short values of most messages is cheaper than a
// call; the bytes past the value's end land in the storage's padding, never read.
static inline void CopyFlatBytes(UInt8 *to, const UInt8 *from, size_t length, size_t available) {
    size_t rounded = (length + 7) & ~(size_t)7;
    if (rounded <= available && rounded <= 128) {
        for (size_t offset = 0; offset < rounded; offset += 8) {
            memcpy(to + offset, from + offset, 8);
        }
    } else {
        memcpy(to, from, length);
    }
}

// A flat value's length and bytes, after its type and kind.
static inline OSStatus ReadFlat(WireReader *reader, ArenaBuilder *builder, const OVTypeInfo *info,
                                DescType type, OVDesc *result) {
    OSStatus err = noErr;
    uint32_t length = 0;
    OVDescStorage *storage = nullptr;

    if (!TakeU32(reader, &length) || length > reader->remaining ||
        !OVTypeAllowsSize(info, (Size)length)) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr && type != typeNull) {
        err = PlaceStorage(builder, kOVKindBytes, length, &storage);
        if (err == noErr && length > 0) {
            CopyFlatBytes(OVStorageBytes(storage), reader->cursor, length, reader->remaining);
        }
    }
    if (err == noErr) {
        reader->cursor += length;
        reader->remaining -= length;
        result->descriptorType = type;
        result->dataHandle = storage;
    }
    return err;
}

// One value: flat values are read here, containers by ReadContainer.
static inline OSStatus ReadValue(WireReader *reader, ArenaBuilder *builder, uint32_t depth,
                                 OVDesc *result) {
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
            err = ReadFlat(reader, builder, info, type, result);
        } else {
            err = ReadContainer(reader, builder, depth, (OVStorageKind)kind, type, result);
        }
    }
    return err;
}

// The common item of a container, a flat value whose every check passes, read with
// the message's position in registers: the general path keeps it in the reader,
// which every byte stored into a storage could alias. Answers false, having read
// nothing, for anything else (another kind, a bad length, a value that is not
// whole, no room for a storage), which the general path then reads or refuses.
static inline bool ReadCheckedFlatItem(WireReader *reader, ArenaBuilder *builder, uint32_t depth,
                                       size_t keywordSize, OVDescItem *item) {
    const UInt8 *in = reader->cursor;
    size_t remaining = reader->remaining;
    size_t headerSize = keywordSize + kWireMinimumValueSize;
    bool isRead = false;

    if (depth <= kOVWireMaxDepth && remaining >= headerSize &&
        in[keywordSize + 4] == kOVKindBytes) {
        uint32_t keyword = keywordSize != 0 ? LoadU32(in) : 0;
        uint32_t type = LoadU32(in + keywordSize);
        uint32_t length = LoadU32(in + keywordSize + 5);
        const OVTypeInfo *info = OVLookupType(type);
        remaining -= headerSize;
        in += headerSize;
        OVDescStorage *storage = nullptr;
        if (type != typeNull && OVTypeAllowsKind(info, kOVKindBytes) && length <= remaining &&
            OVTypeAllowsSize(info, (Size)length) &&
            PlaceStorage(builder, kOVKindBytes, length, &storage) == noErr) {
            if (length > 0) {
                CopyFlatBytes(OVStorageBytes(storage), in, length, remaining);
            }
            reader->cursor = in + length;
            reader->remaining = remaining - length;
            item->keyword = keyword;
            item->desc.descriptorType = type;
            item->desc.dataHandle = storage;
            isRead = true;
        }
    }
    return isRead;
}

static OSStatus ReadContainer(WireReader *reader, ArenaBuilder *builder, uint32_t depth,
                              OVStorageKind kind, DescType type, OVDesc *result) {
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
            err = ReadValue(reader, builder, depth + 1, &address);
        }
    }
    if (err == noErr) {
        err = ReadCount(reader, kind == kOVKindList ? kWireMinimumValueSize : kWireMinimumFieldSize,
                        &count);
    }
    if (err == noErr) {
        err = PlaceStorage(builder, kind, count, &storage);
    }
    if (err == noErr && kind == kOVKindEvent) {
        OVEventOf(storage)->eventClass = eventClass;
        OVEventOf(storage)->eventID = eventID;
        OVEventOf(storage)->returnID = (int16_t)returnID;
        OVEventOf(storage)->transactionID = (int32_t)transactionID;
        OVEventOf(storage)->address = address;
        address = kOVNull;
    }
    size_t keywordSize = kind != kOVKindList ? 4 : 0;
    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVDescItem *item = &storage->items[index];  // room for count items: no growth
        item->keyword = 0;
        if (ReadCheckedFlatItem(reader, builder, depth + 1, keywordSize, item)) {
            storage->itemCount++;
            continue;
        }
        if (kind != kOVKindList && !TakeU32(reader, &item->keyword)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            err = ReadValue(reader, builder, depth + 1, &item->desc);
        }
        if (err == noErr) {
            storage->itemCount++;
        }
    }
    if (err == noErr) {
        result->descriptorType = type;
        result->dataHandle = storage;
        storage = nullptr;
    }
    if (err != noErr) {
        SettleArena(builder);  // what is released below must be counted first
    }
    OVStorageRelease(storage);
    OVDisposeDesc(&address);
    return err;
}

OSStatus OVWireDecode(const UInt8 *bytes, size_t size, OVDesc *result) {
    OSStatus err = noErr;
    WireReader reader = {bytes, size};
    uint16_t version = 0, flags = 0;
    // The first arena is sized from the message (a decoded value takes a few times
    // its encoded bytes), within bounds; later ones double.
    ArenaBuilder builder = {nullptr, size < 256 * 1024 ? 4096 + size * 4 : 1024 * 1024, 0};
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
        err = ReadValue(&reader, &builder, 1, &value);
    }
    if (err == noErr && reader.remaining != 0) {
        err = kOVErrMalformedMessage;  // bytes after the value
    }
    if (err == noErr) {
        *result = value;
        value = kOVNull;
    }
    SettleArena(&builder);
    OVDisposeDesc(&value);
    DropArena(builder.current);
    return err;
}
