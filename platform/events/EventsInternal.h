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
#include <iterator>
#include <new>

#include "platform/events/Events.h"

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

// A storage's header. A flat value has only its first part, kOVFlatHeaderSize
// bytes, and its bytes follow there; a container has the whole header, and its
// first items (after an event's attributes) follow it in the same block.
//
// A decoded record may hold its small flat fields in its own block ("embedded"
// fields, holdsEmbedded set): such a field's header tells how far back its
// record's header lies, and a retain or release of the field is one of the record,
// so that the one release of the record frees them all. A record holding embedded
// fields is never changed in place: a change copies it first, the copy sharing
// the fields (and so holding the record).
struct OVDescStorage {
    std::atomic<int32_t> referenceCount;
    OVStorageKind kind;
    bool itemsInline;    // items lie in the storage's own block
    bool holdsEmbedded;  // containers: some items' storage lies in this block
    union {
        int32_t itemCount;  // lists, records and the parameters of an event
        int32_t byteCount;  // flat values
    };
    union {
        int32_t itemCapacity;  // containers
        uint32_t ownerOffset;  // flat values: 0, or how far back the record holding it is
    };
    // Containers only.
    OVDescItem *items;
};
enum : size_t { kOVFlatHeaderSize = 16 };
static_assert(offsetof(OVDescStorage, items) <= kOVFlatHeaderSize,
              "a flat value's bytes follow the header's common part");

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
inline constexpr OVTypeInfo kOVUnknownType = {0, kOVKindBytes, -1, 1};

// Never null: unknown codes answer an entry of kind bytes, any size, type 0.
inline const OVTypeInfo *OVLookupType(DescType type) {
    const OVTypeInfo *found = &kOVUnknownType;
    for (size_t index = 0; found == &kOVUnknownType && index < std::size(kOVTypeTable); index++) {
        if (kOVTypeTable[index].type == type) {
            found = &kOVTypeTable[index];
        }
    }
    return found;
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

// Copies a flat value out to a caller's buffer: at most maximumSize bytes, and the
// full size in *actualSize (either out parameter may be null).
OSStatus OVCopyFlatValue(const OVDesc *value, DescType *typeCode, void *dataPtr, Size maximumSize,
                         Size *actualSize);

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

// A record being decoded, with room in its block for fields embedded in it: count
// items and about room bytes of fields. *used is what of the block is taken.
OSStatus OVStorageCreateRecordBlock(int32_t count, size_t room, OVDescStorage **result,
                                    size_t *used, size_t *capacity);
// A flat value of byteCount bytes (left for the caller to fill, a zero byte after
// them) embedded in the record being decoded, whose block grows as needed and may
// move: its items' embedded storages move with it. The value is not yet an item.
OSStatus OVStorageEmbedBytes(OVDescStorage **record, size_t *used, size_t *capacity,
                             Size byteCount, OVDescStorage **result);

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

// ---- the wire form, for the platform's own use ----------------------------------------
// OVWireEncode with the value at depth (the top value of a message is at depth 1): a
// value that will travel inside another (a reply's direct object, at depth 2) is
// refused as the decoder would refuse it there.
OSStatus OVWireEncodeAtDepth(const OVDesc *desc, uint32_t depth, UInt8 **buffer, size_t *size,
                             size_t *capacity);

// A message holding one list, written item by item with the same encoder: the list
// at depth, each item at depth + 1. The buffer holds a whole message after every
// successful call; it is freed with free.
struct OVWireListWriter {
    UInt8 *buffer;
    size_t size;
    size_t capacity;
    uint32_t depth;
    uint32_t count;
};
OSStatus OVWireListBegin(uint32_t depth, OVWireListWriter *writer);
// kOVErrMessageTooLarge past kOVWireMaxSize; on failure the list is as it was.
OSStatus OVWireListAppend(OVWireListWriter *writer, const OVDesc *item);

// Decoding a message that is still arriving: the bytes come through a source that
// fills a buffer of its own, which the decoder compacts and refills as it takes
// them, so that only a buffer's worth is held. fill puts at most capacity bytes at
// buffer (never more than the message still has) and answers how many in
// *received; a nonzero status ends the decoding with that status.
typedef OSStatus (*OVWireFill)(void *refcon, UInt8 *buffer, size_t capacity, size_t *received);
struct OVWireSource {
    OVWireFill fill;
    void *refcon;
    UInt8 *buffer;
    size_t capacity;  // at least 13 bytes
};

// Decodes the message of size bytes that source gives, as OVWireDecode decodes it
// whole, and fails exactly when that would (or with the source's status). When
// the message is an event, the first of its parameters under receiveKeyword that
// is a list is decoded item by item: each item goes to receiver, and the event
// holds an empty list there. Once the receiver answers nonzero the remaining items
// are decoded and dropped; on 0, *receiverStatus is its first nonzero status, or 0.
OSStatus OVWireDecodeReceiving(OVWireSource *source, size_t size, OVKeyword receiveKeyword,
                               OVWireItemReceiver receiver, void *refcon, OVDesc *result,
                               OSStatus *receiverStatus);
