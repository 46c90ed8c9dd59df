// The storage behind descriptors, shared by the descriptor calls, the coercions and
// the wire form. Not part of the platform's interface.
//
// A storage is one of four kinds: flat bytes, a list, a record (fields by keyword)
// or an event (attributes and a record of parameters). The descriptor's type code
// lives in the OVDesc itself, so retyping a record (to 'reco', to 'insl') shares the
// storage. Storage is reference counted; a container is changed in place only while
// it holds the single reference, and cloned first otherwise. Because a put copies
// its input by reference and a shared container is cloned before it changes, no
// storage can ever hold itself.
#pragma once

#include <stddef.h>

#include <atomic>
#include <new>

#include "Events.h"

enum OVStorageKind : UInt8 {
    kOVKindBytes = 0,
    kOVKindList = 1,
    kOVKindRecord = 2,
    kOVKindEvent = 3,
    kOVKindCount = 4,
};

// One element of a list (keyword 0) or one field of a record.
struct OVDescItem {
    OVKeyword keyword;
    OVDesc desc;
};

// The attributes of an event, kept after its storage header.
struct OVEventFields {
    OVEventClass eventClass;
    OVEventID eventID;
    int16_t returnID;
    int32_t transactionID;
    OVDesc address;
};

// Storages of a decoded message are placed in one block, the arena, which is freed
// when the last of them is released.
// Until one of its storages is retained (its count raised above 1) or changed in
// place, every storage in an arena has a single holder and every container holds
// the items it was decoded with; a container whose items (and theirs) were all
// placed right after it can then be released without reading them.
struct OVStorageArena {
    std::atomic<int32_t> liveCount;
    std::atomic<bool> anyTouched;  // a storage in it was retained or changed in place
    UInt8 *next;
    UInt8 *end;
};

// A storage's header. A flat value has only its first part, kOVFlatHeaderSize
// bytes, and its bytes follow there; a container has the whole header, and its
// inline items (after an event's attributes) follow it. A storage placed in an
// arena finds the arena by its distance from the arena's header, so that a flat
// value's header is two words.
struct OVDescStorage {
    std::atomic<int32_t> referenceCount;
    OVStorageKind kind;
    bool itemsInline;  // items lie in the storage's own block
    union {
        int32_t itemCount;  // lists, records and the parameters of an event
        int32_t byteCount;  // flat values
    };
    uint32_t arenaOffset;  // bytes from the arena's header to the storage; 0 for none
    // Containers only.
    int32_t itemCapacity;
    // The number of storages placed right after the container in its arena while
    // its items were decoded: its items and all that they hold, none held from
    // anywhere else unless the arena was touched; 0 for none.
    uint32_t spanCount;
    OVDescItem *items;
};
enum : size_t { kOVFlatHeaderSize = 16 };
static_assert(offsetof(OVDescStorage, itemCapacity) == kOVFlatHeaderSize,
              "a flat value's bytes follow the header's common part");

// The arena of a storage, or null for a storage of its own allocation.
inline OVStorageArena *OVStorageArenaOf(const OVDescStorage *storage) {
    return storage->arenaOffset != 0
               ? (OVStorageArena *)((UInt8 *)storage - storage->arenaOffset)
               : nullptr;
}

inline UInt8 *OVStorageBytes(const OVDescStorage *storage) {
    return (UInt8 *)storage + kOVFlatHeaderSize;
}

inline OVEventFields *OVEventOf(const OVDescStorage *storage) {
    return (OVEventFields *)(storage + 1);
}

// ---- the type-code table ------------------------------------------------------------
// What a type code holds: its storage kind and, for flat values, its size. Type codes
// that the table does not name are flat bytes of any size, or records (a record that
// carries a type code of its own).
struct OVTypeInfo {
    DescType type;
    OVStorageKind kind;
    int32_t fixedSize;  // bytes of a flat value; -1 for any size
    int32_t unitSize;   // a flat value's size is a multiple of this power of two
};

inline constexpr OVTypeInfo kOVTypeTable[] = {
    {typeNull, kOVKindBytes, 0, 1},
    {typeOVProcessSerialNumber, kOVKindBytes, kProcessSerialNumberSize, 1},
    {typeOVSInt32, kOVKindBytes, 4, 1},
    {typeOVSInt16, kOVKindBytes, 2, 1},
    {typeOVBoolean, kOVKindBytes, 1, 1},
    {typeOVEnumerated, kOVKindBytes, 4, 1},
    {typeOVType, kOVKindBytes, 4, 1},
    {typeOVAbsoluteOrdinal, kOVKindBytes, 4, 1},
    {typeOVUTF8Text, kOVKindBytes, -1, 1},
    {typeOVUnicodeText, kOVKindBytes, -1, 2},
    {typeOVFSRef, kOVKindBytes, kFSRefSize, 1},
    {typeOVRecord, kOVKindRecord, -1, 1},
    {typeOVList, kOVKindList, -1, 1},
    {typeOVInsertionLocation, kOVKindRecord, -1, 1},
    {typeOVObjectSpecifier, kOVKindRecord, -1, 1},
    {typeOVEvent, kOVKindEvent, -1, 1},
};
static constexpr OVTypeInfo kOVUnknownType = {0, kOVKindBytes, -1, 1};

// The table's index, hashed by type code with a multiplier chosen so that no two
// known codes share a slot: a look-up is one probe, for the encoder and the decoder.
enum : uint32_t { kOVTypeSlotBits = 6, kOVTypeSlotCount = 1u << kOVTypeSlotBits };
constexpr uint32_t OVTypeSlotWith(DescType type, uint32_t multiplier) {
    return (uint32_t)(type * multiplier) >> (32 - kOVTypeSlotBits);
}
// The first odd multiplier from the golden ratio's that separates the table's codes;
// 0 when none of the tried ones does.
constexpr uint32_t OVFindTypeMultiplier() {
    uint32_t found = 0;
    for (uint32_t attempt = 0; attempt < 100000 && found == 0; attempt++) {
        uint32_t multiplier = 0x9E3779B1u + 2 * attempt;
        bool used[kOVTypeSlotCount] = {};
        bool clash = false;
        for (const OVTypeInfo &entry : kOVTypeTable) {
            uint32_t slot = OVTypeSlotWith(entry.type, multiplier);
            clash = clash || used[slot];
            used[slot] = true;
        }
        if (!clash) {
            found = multiplier;
        }
    }
    return found;
}
inline constexpr uint32_t kOVTypeMultiplier = OVFindTypeMultiplier();
static_assert(kOVTypeMultiplier != 0, "no multiplier separates the type codes");
constexpr uint32_t OVTypeSlot(DescType type) {
    return OVTypeSlotWith(type, kOVTypeMultiplier);
}
struct OVTypeIndex {
    OVTypeInfo slot[kOVTypeSlotCount];  // empty slots hold the unknown type's entry
};
constexpr OVTypeIndex OVBuildTypeIndex() {
    OVTypeIndex index{};
    for (uint32_t slot = 0; slot < kOVTypeSlotCount; slot++) {
        index.slot[slot] = kOVUnknownType;
    }
    for (const OVTypeInfo &entry : kOVTypeTable) {
        index.slot[OVTypeSlot(entry.type)] = entry;
    }
    return index;
}
// Each file that looks codes up has its own copy of the index (internal linkage), so
// that a look-up reads it directly rather than through the shared library's tables.
static constexpr OVTypeIndex kOVTypeIndex = OVBuildTypeIndex();

// Never null: unknown codes answer an entry of kind bytes, any size, type 0.
static inline const OVTypeInfo *OVLookupType(DescType type) {
    const OVTypeInfo *entry = &kOVTypeIndex.slot[OVTypeSlot(type)];
    return entry->type == type ? entry : &kOVUnknownType;
}

// Whether a storage of kind may carry type.
inline bool OVTypeAllowsKind(const OVTypeInfo *info, OVStorageKind kind) {
    return info->type == 0 ? (kind == kOVKindBytes || kind == kOVKindRecord) : info->kind == kind;
}

// Whether size bytes are a valid flat value of the type.
inline bool OVTypeAllowsSize(const OVTypeInfo *info, Size size) {
    return size >= 0 && size <= (Size)kOVWireMaxSize &&
           (info->fixedSize < 0 || size == info->fixedSize) && (size & (info->unitSize - 1)) == 0;
}

// Checks the arguments of a flat value made from bytes: kStatusParamError for a
// bad size, kOVErrWrongDataType for a container's type code.
OSStatus OVCheckFlatValue(DescType typeCode, const void *dataPtr, Size dataSize);

// ---- storage -----------------------------------------------------------------------
// A flat value of byteCount bytes (at most kOVWireMaxSize), copied from data (which may be null
// when byteCount is 0, or null to leave the bytes for the caller to fill).
OSStatus OVStorageCreateBytes(const void *data, Size byteCount, OVDescStorage **result);
// An empty container with room for capacity items in the same block.
OSStatus OVStorageCreateContainer(OVStorageKind kind, int32_t capacity, OVDescStorage **result);
void OVStorageRetain(OVDescStorage *storage);
void OVStorageRelease(OVDescStorage *storage);  // accepts null

// The bytes that a storage of kind takes in a block: for flat values count is the
// byte count, for containers the item capacity.
inline size_t OVStorageFootprint(OVStorageKind kind, size_t count) {
    size_t size = kind == kOVKindBytes ? kOVFlatHeaderSize + count
                                       : sizeof(OVDescStorage) + count * sizeof(OVDescItem);
    if (kind == kOVKindEvent) {
        size += sizeof(OVEventFields);
    }
    return (size + 7) & ~(size_t)7;
}

// Sets up a storage header, with one reference, in memory that has room for its
// footprint; a flat value's header is written only as far as its common part.
inline OVDescStorage *OVPlaceStorage(void *memory, OVStorageKind kind, size_t count,
                                     OVStorageArena *arena) {
    OVDescStorage *storage = new (memory) OVDescStorage;
    storage->referenceCount.store(1, std::memory_order_relaxed);
    storage->kind = kind;
    storage->itemsInline = false;
    storage->arenaOffset = arena != nullptr ? (uint32_t)((UInt8 *)memory - (UInt8 *)arena) : 0;
    if (kind == kOVKindBytes) {
        storage->byteCount = (int32_t)count;
    } else {
        UInt8 *after = (UInt8 *)(storage + 1);
        storage->itemCount = 0;
        storage->itemCapacity = 0;
        storage->spanCount = 0;
        storage->items = nullptr;
        if (kind == kOVKindEvent) {
            OVEventFields *event = new (after) OVEventFields;
            event->eventClass = 0;
            event->eventID = 0;
            event->returnID = 0;
            event->transactionID = 0;
            event->address = kOVNull;
            after += sizeof(OVEventFields);
        }
        if (count > 0) {
            storage->items = (OVDescItem *)after;
            storage->itemsInline = true;
            storage->itemCapacity = (int32_t)count;
        }
    }
    return storage;
}

// Places a storage in an arena that has room for its footprint. The arena's live
// count is kept by whoever fills it (see the decoder's ArenaBuilder).
inline OVDescStorage *OVArenaPlace(OVStorageArena *arena, OVStorageKind kind, size_t count) {
    void *memory = arena->next;
    arena->next += OVStorageFootprint(kind, count);
    return OVPlaceStorage(memory, kind, count, arena);
}

// Appends an item that the container takes over (its reference moves in); on
// failure the item stays the caller's.
OSStatus OVStorageAppendItem(OVDescStorage *storage, OVKeyword keyword, const OVDesc *item);

// The first field of keyword in a record or event, or null.
OVDescItem *OVFindField(const OVDescStorage *storage, OVKeyword keyword);

// A descriptor is the null descriptor exactly when it has no storage.
inline bool OVIsNullDesc(const OVDesc *desc) {
    return desc->dataHandle == nullptr;
}
inline OVStorageKind OVDescKind(const OVDesc *desc) {
    return desc->dataHandle != nullptr ? desc->dataHandle->kind : kOVKindBytes;
}

// A new reference to the same value, O(1).
void OVShareDesc(const OVDesc *source, OVDesc *result);

// ---- records of flat fields -----------------------------------------------------------
// The wire form of a record (typeOVRecord) of count fields, each the flat value that
// OVCreateDesc would make of its type and bytes, in their order, exactly as
// OVWireEncode writes that record after a message's header. First its size: the
// statuses OVCreateDesc would give for a field (typeNull, which makes no value to
// write, is kStatusParamError, and so are two fields of one keyword, which a record
// cannot hold), kOVErrMessageTooLarge when a message of it would exceed
// kOVWireMaxSize. Then the bytes, into room for that many.
OSStatus OVWireFlatRecordSize(const OVFlatField *fields, size_t count, size_t *size);
void OVWireWriteFlatRecord(const OVFlatField *fields, size_t count, UInt8 *out);

// ---- decoding as the bytes arrive -------------------------------------------------
// Reads at least one and at most capacity bytes into buffer; any other answer than 0
// ends the decoding with that status.
typedef OSStatus (*OVWireSource)(void *refcon, UInt8 *buffer, size_t capacity, size_t *received);

// Decodes a message of exactly size bytes that source gives, as OVWireDecode
// decodes them whole. When the message is an event and receiver is not null, the
// first parameter of receiver->keyword that is a list is handed to the receiver
// item by item, each decoded once its bytes are in and released once received,
// and the event holds it as an empty list. The bytes are read in chunks of
// chunkSize (kOVWireChunkSize when 0) into a buffer that grows only for an item
// larger than a chunk; a message that fits one chunk is read whole first.
enum : size_t { kOVWireChunkSize = 1024 * 1024 };
OSStatus OVWireDecodeFrom(OVWireSource source, void *sourceRefcon, size_t size, size_t chunkSize,
                          const OVListReceiver *receiver, OVDesc *result);
