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

#include <new>

#include "EventsInternal.h"
#include "Memory.h"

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
        err = GrowBytes(&writer->buffer, &writer->capacity, writer->size + more, SIZE_MAX);
    }
    return err;
}

static inline void PutU16(WireWriter *writer, uint16_t value) {
    UInt8 *out = writer->buffer + writer->size;
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    writer->size += 2;
}

static inline UInt8 *StoreU32(UInt8 *out, uint32_t value) {
    out[0] = (UInt8)value;
    out[1] = (UInt8)(value >> 8);
    out[2] = (UInt8)(value >> 16);
    out[3] = (UInt8)(value >> 24);
    return out + 4;
}

static inline void PutU32(WireWriter *writer, uint32_t value) {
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

// ---- records of flat fields -------------------------------------------------------------
//
// What WriteValue writes for such a record: its head (type, kind, count), then per
// field its keyword, the value's type, kind and length, and its bytes.

// Whether a field before fields[index] has its keyword.
static bool RepeatsKeyword(const OVFlatField *fields, size_t index) {
    bool repeats = false;
    for (size_t before = 0; !repeats && before < index; before++) {
        repeats = fields[before].keyword == fields[index].keyword;
    }
    return repeats;
}

OSStatus OVWireFlatRecordSize(const OVFlatField *fields, size_t count, size_t *size) {
    OSStatus err = noErr;
    size_t total = kWireMinimumValueSize;
    size_t limit = (size_t)kOVWireMaxSize - kWireHeaderSize;

    if (size == nullptr || (fields == nullptr && count > 0)) {
        err = kStatusParamError;
    } else if (count > (limit - total) / kWireMinimumFieldSize) {
        err = kOVErrMessageTooLarge;
    }
    for (size_t index = 0; err == noErr && index < count; index++) {
        const OVFlatField &field = fields[index];
        if (field.type == typeNull || RepeatsKeyword(fields, index)) {
            err = kStatusParamError;
        } else if (field.size > kOVWireMaxSize) {
            err = kOVErrDataTooLarge;
        } else {
            err = OVCheckFlatValue(field.type, field.bytes, (Size)field.size);
        }
        if (err == noErr && kWireMinimumFieldSize + field.size > limit - total) {
            err = kOVErrMessageTooLarge;
        }
        if (err == noErr) {
            total += kWireMinimumFieldSize + field.size;
        }
    }
    if (err == noErr) {
        *size = total;
    }
    return err;
}

void OVWireWriteFlatRecord(const OVFlatField *fields, size_t count, UInt8 *out) {
    out = StoreU32(out, typeOVRecord);
    *out++ = kOVKindRecord;
    out = StoreU32(out, (uint32_t)count);
    for (size_t index = 0; index < count; index++) {
        const OVFlatField &field = fields[index];
        out = StoreU32(out, field.keyword);
        out = StoreU32(out, field.type);
        *out++ = kOVKindBytes;
        out = StoreU32(out, (uint32_t)field.size);
        if (field.size > 0) {
            memcpy(out, field.bytes, field.size);
            out += field.size;
        }
    }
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
    if (!TakeU32(reader, &value) || (uint64_t)value * minimumItemSize > reader->remaining) {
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
    size_t placed;      // storages placed so far, in any arena
};

// The first arena of a message of size bytes: room for what it usually decodes to
// (two to three times its bytes for large messages, more for small ones, whose
// headers weigh more), so that a whole value usually lies in one arena, within
// the growth limit; later arenas double.
static size_t FirstArenaSize(size_t size) {
    return size < 256 * 1024 ? 4096 + size * 4
                             : (size < kArenaGrowthLimit / 3 ? size * 3 : kArenaGrowthLimit);
}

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
        arena->anyTouched.store(false, std::memory_order_relaxed);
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
        builder->placed++;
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
// Up to 64 bytes it is at most two moves of 8, 16 or 32 bytes, the second ending
// where the rounded bytes end (the two may overlap), so that no loop's end has to
// be guessed for each value.
static inline void CopyFlatBytes(UInt8 *to, const UInt8 *from, size_t length, size_t available) {
    size_t rounded = (length + 7) & ~(size_t)7;
    if (rounded <= available && rounded <= 16) {
        memcpy(to, from, 8);
        memcpy(to + rounded - 8, from + rounded - 8, 8);
    } else if (rounded <= available && rounded <= 32) {
        memcpy(to, from, 16);
        memcpy(to + rounded - 16, from + rounded - 16, 16);
    } else if (rounded <= available && rounded <= 64) {
        memcpy(to, from, 32);
        memcpy(to + rounded - 32, from + rounded - 32, 32);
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

// Whether a flat value of type and length passes every check and has a storage
// (a null value has none). Text of any length and flags of one byte, the most
// common flat values, need no look-up.
static inline bool IsCheckedFlat(uint32_t type, uint32_t length) {
    bool isAllowed = type == typeOVUTF8Text || (type == typeOVBoolean && length == 1);
    if (!isAllowed) {
        const OVTypeInfo *info = OVLookupType(type);
        isAllowed = type != typeNull && OVTypeAllowsKind(info, kOVKindBytes) &&
                    OVTypeAllowsSize(info, (Size)length);
    }
    return isAllowed;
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
        remaining -= headerSize;
        in += headerSize;
        OVDescStorage *storage = nullptr;
        if (IsCheckedFlat(type, length) && length <= remaining &&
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

// The common item of a listing, a record whose fields are all flat values that
// ReadCheckedFlatItem would take, at depth: a first pass checks the whole record
// against the bytes and adds up the room it takes, a second places it at once in
// the current arena, as ReadContainer would have placed it. Answers false, having
// read nothing, for anything else (which the general path then reads or refuses).
static inline bool ReadCheckedFlatRecordItem(WireReader *reader, ArenaBuilder *builder,
                                             uint32_t depth, size_t keywordSize,
                                             OVDescItem *item) {
    const UInt8 *in = reader->cursor;
    size_t remaining = reader->remaining;
    size_t headerSize = keywordSize + kWireMinimumValueSize;
    OVStorageArena *arena = builder->current;

    if (depth + 1 > kOVWireMaxDepth || remaining < headerSize ||
        in[keywordSize + 4] != kOVKindRecord || arena == nullptr) {
        return false;
    }
    uint32_t type = LoadU32(in + keywordSize);
    uint32_t count = LoadU32(in + keywordSize + 5);
    if (!OVTypeAllowsKind(OVLookupType(type), kOVKindRecord)) {
        return false;
    }
    const UInt8 *fields = in + headerSize;
    const UInt8 *field = fields;
    size_t left = remaining - headerSize;
    size_t room = OVStorageFootprint(kOVKindRecord, count);
    for (uint32_t index = 0; index < count; index++) {
        if (left < kWireMinimumFieldSize || field[8] != kOVKindBytes) {
            return false;
        }
        uint32_t length = LoadU32(field + 9);
        left -= kWireMinimumFieldSize;
        if (!IsCheckedFlat(LoadU32(field + 4), length) || length > left) {
            return false;
        }
        room += OVStorageFootprint(kOVKindBytes, length);
        field += kWireMinimumFieldSize + length;
        left -= length;
    }
    if ((size_t)(arena->end - arena->next) < room) {
        return false;
    }
    OVDescStorage *record = OVArenaPlace(arena, kOVKindRecord, count);
    OVDescItem *items = record->items;
    field = fields;
    left = remaining - headerSize;
    for (uint32_t index = 0; index < count; index++) {
        uint32_t length = LoadU32(field + 9);
        items[index].keyword = LoadU32(field);
        items[index].desc.descriptorType = LoadU32(field + 4);
        field += kWireMinimumFieldSize;
        left -= kWireMinimumFieldSize;
        OVDescStorage *value = OVArenaPlace(arena, kOVKindBytes, length);
        if (length > 0) {
            CopyFlatBytes(OVStorageBytes(value), field, length, left);
        }
        items[index].desc.dataHandle = value;
        field += length;
        left -= length;
    }
    record->itemCount = (int32_t)count;
    record->spanCount = count;
    builder->unsettled += (int32_t)count + 1;
    builder->placed += (size_t)count + 1;
    reader->cursor = field;
    reader->remaining = left;
    item->keyword = keywordSize != 0 ? LoadU32(in) : 0;
    item->desc.descriptorType = type;
    item->desc.dataHandle = record;
    return true;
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
    OVStorageArena *arena = builder->current;
    size_t placedBefore = builder->placed;
    // The count of items read is kept here and stored once: every byte copied into
    // a storage could alias the container's header.
    OVDescItem *items = err == noErr ? storage->items : nullptr;  // room for count: no growth
    int32_t itemsRead = 0;
    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVDescItem *item = &items[index];
        if (ReadCheckedFlatItem(reader, builder, depth + 1, keywordSize, item) ||
            ReadCheckedFlatRecordItem(reader, builder, depth + 1, keywordSize, item)) {
            itemsRead++;
            continue;
        }
        item->keyword = 0;
        if (kind != kOVKindList && !TakeU32(reader, &item->keyword)) {
            err = kOVErrMalformedMessage;
        }
        if (err == noErr) {
            err = ReadValue(reader, builder, depth + 1, &item->desc);
        }
        if (err == noErr) {
            itemsRead++;
        }
    }
    if (storage != nullptr) {
        storage->itemCount = itemsRead;
    }
    // Arenas are only ever started, never gone back to: when the arena is still the
    // container's, every storage placed since lies right after it and is held
    // through its items alone.
    if (err == noErr && builder->current == arena && builder->placed - placedBefore <= INT32_MAX) {
        storage->spanCount = (uint32_t)(builder->placed - placedBefore);
    }
    if (err == noErr) {
        result->descriptorType = type;
        result->dataHandle = storage;
        storage = nullptr;
    }
    if (err != noErr) {
        SettleArena(builder);  // what is released below must be counted first
        OVStorageRelease(storage);
    }
    if (address.dataHandle != nullptr) {  // an event that failed after its address
        OVDisposeDesc(&address);
    }
    return err;
}

OSStatus OVWireDecode(const UInt8 *bytes, size_t size, OVDesc *result) {
    OSStatus err = noErr;
    WireReader reader = {bytes, size};
    uint16_t version = 0, flags = 0;
    ArenaBuilder builder = {nullptr, FirstArenaSize(size), 0, 0};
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

// ---- decoding as the bytes arrive ------------------------------------------------------
//
// The bytes come in chunks into a window of the buffer (read, not yet decoded). A
// value is decoded from the window as the whole decoder would from the rest of
// the message; when the window ends inside it the value fails to decode, and is
// tried again once the window holds at least twice as many bytes (or the whole
// rest): so an item is decoded O(1) times on average, and a value that really is
// malformed fails the same way once every byte is in. Items of a received list are
// placed in a scratch arena of their own, used again once each is released.

enum : size_t {
    kScratchArenaSize = 64 * 1024,
};

struct WireStream {
    OVWireSource source;
    void *refcon;
    UInt8 *buffer;
    size_t capacity;
    size_t start;   // the window: [start, end) of buffer
    size_t end;
    size_t unread;  // bytes of the message still to come from the source
};

static inline size_t WindowSize(const WireStream *stream) {
    return stream->end - stream->start;
}

// Reads until the window holds wanted bytes; kOVErrMalformedMessage when the
// message ends before. Moves the window to the buffer's start, and grows the
// buffer, only when what is wanted would not fit after it.
static OSStatus FillWindow(WireStream *stream, size_t wanted) {
    OSStatus err = noErr;
    if (wanted > WindowSize(stream) + stream->unread) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr && WindowSize(stream) < wanted && stream->capacity - stream->start < wanted) {
        memmove(stream->buffer, stream->buffer + stream->start, WindowSize(stream));
        stream->end -= stream->start;
        stream->start = 0;
        if (stream->capacity < wanted) {
            err = GrowBytes(&stream->buffer, &stream->capacity, wanted,
                            stream->end + stream->unread);
        }
    }
    while (err == noErr && WindowSize(stream) < wanted) {
        size_t room = stream->capacity - stream->end;
        size_t received = 0;
        room = room < stream->unread ? room : stream->unread;
        err = stream->source(stream->refcon, stream->buffer + stream->end, room, &received);
        if (err == noErr && (received == 0 || received > room)) {
            err = kOVErrMalformedMessage;  // a source that keeps its promise gives 1 ... room
        }
        if (err == noErr) {
            stream->end += received;
            stream->unread -= received;
        }
    }
    return err;
}

// count, or fewer when the message has fewer left: what a value's first step may
// read, so that a message that ends there fails as the whole decoder fails on it.
static inline size_t AvailableUpTo(const WireStream *stream, size_t count) {
    size_t available = WindowSize(stream) + stream->unread;
    return available < count ? available : count;
}

// Takes the window's first bytes.
static inline const UInt8 *TakeWindow(WireStream *stream, size_t count) {
    const UInt8 *bytes = stream->buffer + stream->start;
    stream->start += count;
    return bytes;
}

// Uses the scratch arena again when none of its storages is held.
static void RewindScratchArena(ArenaBuilder *builder) {
    SettleArena(builder);
    OVStorageArena *arena = builder->current;
    if (arena != nullptr && arena->liveCount.load(std::memory_order_acquire) == 1) {
        arena->next = (UInt8 *)(arena + 1);
        arena->anyTouched.store(false, std::memory_order_relaxed);
    }
}

// One value at depth from the window, read on as needed.
static OSStatus StreamValue(WireStream *stream, ArenaBuilder *builder, uint32_t depth,
                            bool isScratch, OVDesc *result) {
    OSStatus err = FillWindow(stream, AvailableUpTo(stream, kWireMinimumValueSize));
    bool isRead = false;
    while (err == noErr && !isRead) {
        WireReader reader = {stream->buffer + stream->start, WindowSize(stream)};
        OVDesc value = kOVNull;
        err = ReadValue(&reader, builder, depth, &value);
        if (err == noErr) {
            stream->start = (size_t)(reader.cursor - stream->buffer);
            *result = value;
            isRead = true;
        } else if (err == kOVErrMalformedMessage && stream->unread > 0) {
            size_t window = WindowSize(stream);
            size_t wanted = window < stream->unread ? 2 * window : window + stream->unread;
            if (isScratch) {
                RewindScratchArena(builder);
            }
            err = FillWindow(stream, wanted);
        }
    }
    return err;
}

// An event's parameters, after its count: the first list of the receiver's
// keyword is received item by item, the others are read whole.
static OSStatus StreamParameters(WireStream *stream, ArenaBuilder *builder, ArenaBuilder *scratch,
                                 OVDescStorage *event, uint32_t count,
                                 const OVListReceiver *receiver) {
    OSStatus err = noErr;
    bool isReceived = false;

    for (uint32_t index = 0; err == noErr && index < count; index++) {
        OVDescItem *item = &event->items[index];
        uint32_t type = 0, itemCount = 0;
        UInt8 kind = 0;

        // A list's keyword, type, kind and count: a field that ends sooner is
        // read as any other, and fails as it would whole.
        err = FillWindow(stream, AvailableUpTo(stream, kWireMinimumFieldSize));
        bool isList = false;
        if (err == noErr && WindowSize(stream) >= kWireMinimumFieldSize) {
            const UInt8 *head = stream->buffer + stream->start;
            item->keyword = LoadU32(head);
            type = LoadU32(head + 4);
            kind = head[8];
            isList = kind == kOVKindList && OVTypeAllowsKind(OVLookupType(type), kOVKindList);
        }
        if (err == noErr && WindowSize(stream) < 4) {
            err = kOVErrMalformedMessage;  // not even a keyword
        }
        if (err == noErr && isList && !isReceived && item->keyword == receiver->keyword) {
            isReceived = true;
            TakeWindow(stream, 4 + 4 + 1);
            const UInt8 *countBytes = TakeWindow(stream, 4);
            itemCount = LoadU32(countBytes);
            if (itemCount > (WindowSize(stream) + stream->unread) / kWireMinimumValueSize ||
                itemCount > INT32_MAX) {
                err = kOVErrMalformedMessage;
            }
            OVDescStorage *list = nullptr;
            if (err == noErr) {
                err = PlaceStorage(builder, kOVKindList, 0, &list);
            }
            if (err == noErr) {
                item->desc.descriptorType = type;
                item->desc.dataHandle = list;
                event->itemCount++;
            }
            for (uint32_t itemIndex = 1; err == noErr && itemIndex <= itemCount; itemIndex++) {
                OVDesc received = kOVNull;
                err = StreamValue(stream, scratch, 3, true, &received);
                if (err == noErr) {
                    SettleArena(scratch);  // the receiver may keep or release it
                    err = receiver->receive(&received, (int32_t)itemIndex, (int32_t)itemCount,
                                            receiver->refcon);
                }
                OVDisposeDesc(&received);
                RewindScratchArena(scratch);
            }
        } else if (err == noErr) {
            item->keyword = LoadU32(TakeWindow(stream, 4));
            err = StreamValue(stream, builder, 2, false, &item->desc);
            if (err == noErr) {
                event->itemCount++;
            }
        }
    }
    return err;
}

// The event at the top of the message, after its type and kind.
static OSStatus StreamEvent(WireStream *stream, ArenaBuilder *builder, ArenaBuilder *scratch,
                            const OVListReceiver *receiver, OVDesc *result) {
    OSStatus err = FillWindow(stream, kWireEventFixedSize);
    OVDesc address = kOVNull;
    OVDescStorage *event = nullptr;
    uint32_t count = 0;
    OVEventFields fields = {};

    if (err == noErr) {
        const UInt8 *bytes = TakeWindow(stream, kWireEventFixedSize);
        fields.eventClass = LoadU32(bytes);
        fields.eventID = LoadU32(bytes + 4);
        fields.returnID = (int16_t)(uint16_t)(bytes[8] | (bytes[9] << 8));
        fields.transactionID = (int32_t)LoadU32(bytes + 10);
        err = StreamValue(stream, builder, 2, false, &address);
    }
    if (err == noErr) {
        err = FillWindow(stream, 4);
    }
    if (err == noErr) {
        count = LoadU32(TakeWindow(stream, 4));
        if (count > (WindowSize(stream) + stream->unread) / kWireMinimumFieldSize) {
            err = kOVErrMalformedMessage;
        }
    }
    if (err == noErr) {
        err = PlaceStorage(builder, kOVKindEvent, count, &event);
    }
    if (err == noErr) {
        OVEventOf(event)->eventClass = fields.eventClass;
        OVEventOf(event)->eventID = fields.eventID;
        OVEventOf(event)->returnID = fields.returnID;
        OVEventOf(event)->transactionID = fields.transactionID;
        OVEventOf(event)->address = address;
        address = kOVNull;
        err = StreamParameters(stream, builder, scratch, event, count, receiver);
    }
    if (err == noErr) {
        result->descriptorType = typeOVEvent;
        result->dataHandle = event;
        event = nullptr;
    }
    SettleArena(builder);  // what is released below must be counted first
    OVStorageRelease(event);
    OVDisposeDesc(&address);
    return err;
}

OSStatus OVWireDecodeFrom(OVWireSource source, void *sourceRefcon, size_t size, size_t chunkSize,
                          const OVListReceiver *receiver, OVDesc *result) {
    OSStatus err = noErr;
    WireStream stream = {source, sourceRefcon, nullptr, 0, 0, 0, size};
    ArenaBuilder builder = {nullptr, 4096, 0, 0};
    ArenaBuilder scratch = {nullptr, kScratchArenaSize, 0, 0};
    OVDesc value = kOVNull;
    uint32_t type = 0;
    UInt8 kind = 0;

    if (source == nullptr || result == nullptr ||
        (receiver != nullptr && receiver->receive == nullptr)) {
        err = kStatusParamError;
    } else if (size > kOVWireMaxSize) {
        err = kOVErrMessageTooLarge;
    } else if (size < kWireHeaderSize) {
        err = kOVErrMalformedMessage;
    }
    if (err == noErr) {
        chunkSize = chunkSize != 0 ? chunkSize : kOVWireChunkSize;
        stream.capacity = size < chunkSize ? size : chunkSize;
        stream.buffer = (UInt8 *)malloc(stream.capacity);
        if (stream.buffer == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    // A message that fits one chunk is read whole first: the source is then done
    // with before any item is taken.
    if (err == noErr) {
        err = FillWindow(&stream, size <= chunkSize ? size : kWireHeaderSize);
    }
    if (err == noErr) {
        const UInt8 *header = TakeWindow(&stream, kWireHeaderSize);
        if (memcmp(header, kWireMagic, 4) != 0 || header[4] != (kWireVersion & 0xFF) ||
            header[5] != (kWireVersion >> 8) || header[6] != 0 || header[7] != 0) {
            err = kOVErrMalformedMessage;
        }
    }
    if (err == noErr) {
        err = FillWindow(&stream, 4 + 1);
    }
    if (err == noErr) {
        const UInt8 *head = stream.buffer + stream.start;
        type = LoadU32(head);
        kind = head[4];
    }
    if (err == noErr && receiver != nullptr && kind == kOVKindEvent && type == typeOVEvent) {
        TakeWindow(&stream, 4 + 1);
        err = StreamEvent(&stream, &builder, &scratch, receiver, &value);
    } else if (err == noErr) {
        // Anything else is read whole and decoded as it is.
        err = FillWindow(&stream, WindowSize(&stream) + stream.unread);
        if (err == noErr) {
            WireReader reader = {stream.buffer + stream.start, WindowSize(&stream)};
            builder.nextSize = FirstArenaSize(WindowSize(&stream));
            err = ReadValue(&reader, &builder, 1, &value);
            stream.start = (size_t)(reader.cursor - stream.buffer);
        }
    }
    if (err == noErr && (WindowSize(&stream) != 0 || stream.unread != 0)) {
        err = kOVErrMalformedMessage;  // bytes after the value
    }
    if (err == noErr) {
        *result = value;
        value = kOVNull;
    }
    SettleArena(&builder);
    SettleArena(&scratch);
    OVDisposeDesc(&value);
    DropArena(builder.current);
    DropArena(scratch.current);
    free(stream.buffer);
    return err;
}
