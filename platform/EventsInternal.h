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

#include <atomic>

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

struct OVDescStorage {
    std::atomic<int32_t> referenceCount;
    OVStorageKind kind;
    bool itemsInline;  // items points into this block, not to an allocation of its own
    // Bytes: the data follows the header in the same block.
    Size byteCount;
    UInt8 *bytes;
    // Lists, records and the parameters of an event.
    OVDescItem *items;
    int32_t itemCount;
    int32_t itemCapacity;
    // Events only.
    OVEventClass eventClass;
    OVEventID eventID;
    int16_t returnID;
    int32_t transactionID;
    OVDesc address;
};

// ---- the type-code table ------------------------------------------------------------
// What a type code holds: its storage kind and, for flat values, its size. Type codes
// that the table does not name are flat bytes of any size, or records (a record that
// carries a type code of its own).
struct OVTypeInfo {
    DescType type;
    OVStorageKind kind;
    int32_t fixedSize;  // bytes of a flat value; -1 for any size
    int32_t unitSize;   // a flat value's size is a multiple of this
};
// Never null: unknown codes answer an entry of kind bytes, any size, type 0.
const OVTypeInfo *OVLookupType(DescType type);
// Whether a storage of kind may carry type.
bool OVTypeAllowsKind(const OVTypeInfo *info, OVStorageKind kind);
// Whether size bytes are a valid flat value of the type.
bool OVTypeAllowsSize(const OVTypeInfo *info, Size size);

// Checks the arguments of a flat value made from bytes: kStatusParamError for a
// bad size, kOVErrWrongDataType for a container's type code.
OSStatus OVCheckFlatValue(DescType typeCode, const void *dataPtr, Size dataSize);

// ---- storage -----------------------------------------------------------------------
// A flat value of byteCount bytes, copied from data (which may be null when
// byteCount is 0, or null to leave the bytes for the caller to fill).
OSStatus OVStorageCreateBytes(const void *data, Size byteCount, OVDescStorage **result);
// An empty container with room for capacity items in the same block.
OSStatus OVStorageCreateContainer(OVStorageKind kind, int32_t capacity, OVDescStorage **result);
void OVStorageRetain(OVDescStorage *storage);
void OVStorageRelease(OVDescStorage *storage);  // accepts null
// Appends an item that the container takes over (its reference moves in); on
// failure the item stays the caller's.
OSStatus OVStorageAppendItem(OVDescStorage *storage, OVKeyword keyword, const OVDesc *item);

// The first field of keyword in a record or event, or null.
OVDescItem *OVFindField(const OVDescStorage *storage, OVKeyword keyword);

// A descriptor is the null descriptor exactly when it has no storage.
inline bool OVIsNullDesc(const OVDesc *desc) { return desc->dataHandle == nullptr; }
inline OVStorageKind OVDescKind(const OVDesc *desc) {
    return desc->dataHandle != nullptr ? desc->dataHandle->kind : kOVKindBytes;
}

// A new reference to the same value, O(1).
void OVShareDesc(const OVDesc *source, OVDesc *result);
