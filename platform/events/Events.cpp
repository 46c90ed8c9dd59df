// Descriptors, lists and records in memory; object specifiers and events are in
// EventMessages.cpp.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/events/EventsInternal.h"

const OVDesc kOVNull = {typeNull, nullptr};

// ---- storage -----------------------------------------------------------------------

// The bytes that a storage of kind takes in its block: for flat values count is the
// byte count, for containers the item capacity.
static size_t StorageFootprint(OVStorageKind kind, size_t count) {
    size_t size = kind == kOVKindBytes ? kOVFlatHeaderSize + count
                                       : sizeof(OVDescStorage) + count * sizeof(OVDescItem);
    if (kind == kOVKindEvent) {
        size += sizeof(OVEventFields);
    }
    return size;
}

OSStatus OVStorageCreateBytes(const void *data, Size byteCount, OVDescStorage **result) {
    OSStatus err = noErr;
    void *memory = nullptr;

    if (byteCount < 0 || byteCount > (Size)kOVWireMaxSize) {
        err = kOVErrDataTooLarge;
    }
    if (err == noErr) {
        memory = malloc(StorageFootprint(kOVKindBytes, (size_t)byteCount));
        if (memory == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        // A flat value's header is written only as far as its common part.
        OVDescStorage *storage = new (memory) OVDescStorage;
        storage->referenceCount.store(1, std::memory_order_relaxed);
        storage->kind = kOVKindBytes;
        storage->itemsInline = false;
        storage->holdsEmbedded = false;
        storage->byteCount = (int32_t)byteCount;
        storage->ownerOffset = 0;
        if (data != nullptr && byteCount > 0) {
            memcpy(OVStorageBytes(storage), data, (size_t)byteCount);
        }
        *result = storage;
    }
    return err;
}

OSStatus OVStorageCreateContainer(OVStorageKind kind, int32_t capacity, OVDescStorage **result) {
    OSStatus err = noErr;
    void *memory = nullptr;

    if (capacity < 0 || kind == kOVKindBytes || kind >= kOVKindCount) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        memory = malloc(StorageFootprint(kind, (size_t)capacity));
        if (memory == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        OVDescStorage *storage = new (memory) OVDescStorage;
        UInt8 *after = (UInt8 *)(storage + 1);
        storage->referenceCount.store(1, std::memory_order_relaxed);
        storage->kind = kind;
        storage->itemsInline = false;
        storage->holdsEmbedded = false;
        storage->itemCount = 0;
        storage->itemCapacity = 0;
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
        if (capacity > 0) {
            storage->items = (OVDescItem *)after;
            storage->itemsInline = true;
            storage->itemCapacity = capacity;
        }
        *result = storage;
    }
    return err;
}

// The storage whose count a reference to storage takes: its record's for an
// embedded field.
static OVDescStorage *CountedStorage(OVDescStorage *storage) {
    if (storage->kind == kOVKindBytes && storage->ownerOffset != 0) {
        storage = (OVDescStorage *)((UInt8 *)storage - storage->ownerOffset);
    }
    return storage;
}

void OVStorageRetain(OVDescStorage *storage) {
    CountedStorage(storage)->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void OVStorageRelease(OVDescStorage *storage) {
    if (storage != nullptr) {
        storage = CountedStorage(storage);
    }
    if (storage != nullptr &&
        storage->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (storage->kind != kOVKindBytes) {
            for (int32_t index = 0; index < storage->itemCount; index++) {
                OVDescStorage *item = storage->items[index].desc.dataHandle;
                // Fields in this block go with it; fields shared from another
                // record's block are references to that record.
                if (!storage->holdsEmbedded || item == nullptr || CountedStorage(item) != storage) {
                    OVStorageRelease(item);
                }
            }
            if (!storage->itemsInline) {
                free(storage->items);
            }
        }
        if (storage->kind == kOVKindEvent) {
            OVStorageRelease(OVEventOf(storage)->address.dataHandle);
        }
        free(storage);
    }
}

OSStatus OVStorageCreateRecordBlock(int32_t count, size_t room, OVDescStorage **result,
                                    size_t *used, size_t *capacity) {
    OSStatus err = noErr;
    OVDescStorage *storage = nullptr;
    size_t itemsEnd = StorageFootprint(kOVKindRecord, (size_t)count);

    if (count < 0 || room > kOVWireMaxSize) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        storage = (OVDescStorage *)malloc(itemsEnd + room);
        if (storage == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        new (storage) OVDescStorage;
        storage->referenceCount.store(1, std::memory_order_relaxed);
        storage->kind = kOVKindRecord;
        storage->itemsInline = count > 0;
        storage->holdsEmbedded = false;
        storage->itemCount = 0;
        storage->itemCapacity = count;
        storage->items = count > 0 ? (OVDescItem *)(storage + 1) : nullptr;
        *result = storage;
        *used = itemsEnd;
        *capacity = itemsEnd + room;
    }
    return err;
}

OSStatus OVStorageEmbedBytes(OVDescStorage **record, size_t *used, size_t *capacity,
                             Size byteCount, OVDescStorage **result) {
    OSStatus err = noErr;
    OVDescStorage *storage = *record;
    // Each value starts on an 8-byte boundary, and a zero byte follows its bytes.
    size_t start = (*used + 7) & ~(size_t)7;
    size_t end = start + kOVFlatHeaderSize + (size_t)byteCount + 1;
    size_t newCapacity = *capacity;

    if (byteCount < 0 || byteCount > (Size)kOVWireMaxSize || storage->kind != kOVKindRecord ||
        !storage->itemsInline) {
        err = kStatusParamError;
    }
    if (err == noErr && end > *capacity) {
        newCapacity = end > 2 * *capacity ? end : 2 * *capacity;
        uintptr_t oldStart = (uintptr_t)storage;
        uintptr_t oldEnd = oldStart + *capacity;
        OVDescStorage *moved = (OVDescStorage *)realloc(storage, newCapacity);
        if (moved == nullptr) {
            err = kStatusOutOfMemory;
        } else if ((uintptr_t)moved != oldStart) {
            // The items and their embedded storages keep their offsets in the block.
            moved->items = (OVDescItem *)(moved + 1);
            for (int32_t index = 0; index < moved->itemCount; index++) {
                uintptr_t item = (uintptr_t)moved->items[index].desc.dataHandle;
                if (item >= oldStart && item < oldEnd) {
                    moved->items[index].desc.dataHandle =
                        (OVDescStorage *)((UInt8 *)moved + (item - oldStart));
                }
            }
        }
        if (moved != nullptr) {
            storage = moved;
            *record = moved;
            *capacity = newCapacity;
        }
    }
    if (err == noErr) {
        OVDescStorage *flat = new ((UInt8 *)storage + start) OVDescStorage;
        flat->referenceCount.store(0, std::memory_order_relaxed);  // the record's counts
        flat->kind = kOVKindBytes;
        flat->itemsInline = false;
        flat->holdsEmbedded = false;
        flat->byteCount = (int32_t)byteCount;
        flat->ownerOffset = (uint32_t)start;
        OVStorageBytes(flat)[byteCount] = 0;
        storage->holdsEmbedded = true;
        *used = end;
        *result = flat;
    }
    return err;
}

OSStatus OVStorageAppendItem(OVDescStorage *storage, OVKeyword keyword, const OVDesc *item) {
    OSStatus err = noErr;

    if (storage->itemCount == storage->itemCapacity) {
        int32_t capacity = 0;
        OVDescItem *items = nullptr;
        if (storage->itemCapacity > INT32_MAX / 2) {
            err = kOVErrDataTooLarge;
        }
        if (err == noErr) {
            capacity = storage->itemCapacity < 2 ? 4 : storage->itemCapacity * 2;
            items = (OVDescItem *)malloc((size_t)capacity * sizeof(OVDescItem));
            if (items == nullptr) {
                err = kStatusOutOfMemory;
            }
        }
        if (err == noErr) {
            if (storage->itemCount > 0) {
                memcpy(items, storage->items, (size_t)storage->itemCount * sizeof(OVDescItem));
            }
            if (!storage->itemsInline) {
                free(storage->items);
            }
            storage->items = items;
            storage->itemsInline = false;
            storage->itemCapacity = capacity;
        }
    }
    if (err == noErr) {
        storage->items[storage->itemCount].keyword = keyword;
        storage->items[storage->itemCount].desc = *item;
        storage->itemCount++;
    }
    return err;
}

OVDescItem *OVFindField(const OVDescStorage *storage, OVKeyword keyword) {
    OVDescItem *found = nullptr;
    for (int32_t index = 0; index < storage->itemCount && found == nullptr; index++) {
        if (storage->items[index].keyword == keyword) {
            found = &storage->items[index];
        }
    }
    return found;
}

void OVShareDesc(const OVDesc *source, OVDesc *result) {
    if (source->dataHandle != nullptr) {
        OVStorageRetain(source->dataHandle);
    }
    *result = *source;
}

// Makes the container's storage its own before a change: a shared storage is
// replaced by a copy whose items share the originals'.
static OSStatus MakeUnique(OVDesc *container) {
    OSStatus err = noErr;
    OVDescStorage *original = container->dataHandle;
    OVDescStorage *copy = nullptr;

    if (original->referenceCount.load(std::memory_order_acquire) != 1 || original->holdsEmbedded) {
        err = OVStorageCreateContainer(original->kind, original->itemCount, &copy);
        if (err == noErr) {
            for (int32_t index = 0; index < original->itemCount; index++) {
                OVShareDesc(&original->items[index].desc, &copy->items[index].desc);
                copy->items[index].keyword = original->items[index].keyword;
            }
            copy->itemCount = original->itemCount;
            if (original->kind == kOVKindEvent) {
                OVEventOf(copy)->eventClass = OVEventOf(original)->eventClass;
                OVEventOf(copy)->eventID = OVEventOf(original)->eventID;
                OVEventOf(copy)->returnID = OVEventOf(original)->returnID;
                OVEventOf(copy)->transactionID = OVEventOf(original)->transactionID;
                OVShareDesc(&OVEventOf(original)->address, &OVEventOf(copy)->address);
            }
            container->dataHandle = copy;
            OVStorageRelease(original);
        }
    }
    return err;
}

OSStatus OVCheckFlatValue(DescType typeCode, const void *dataPtr, Size dataSize) {
    OSStatus err = noErr;
    const OVTypeInfo *info = OVLookupType(typeCode);

    if (dataSize < 0 || (dataPtr == nullptr && dataSize > 0)) {
        err = kStatusParamError;
    } else if (dataSize > (Size)kOVWireMaxSize) {
        err = kOVErrDataTooLarge;
    } else if (info->kind != kOVKindBytes) {
        err = kOVErrWrongDataType;  // containers are not made from bytes
    } else if (!OVTypeAllowsSize(info, dataSize)) {
        err = kStatusParamError;
    }
    return err;
}

OSStatus OVCopyFlatValue(const OVDesc *value, DescType *typeCode, void *dataPtr, Size maximumSize,
                         Size *actualSize) {
    OSStatus err = noErr;
    Size byteCount = 0;

    if (maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) {
        err = kStatusParamError;
    } else if (OVDescKind(value) != kOVKindBytes) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        byteCount = OVGetDescDataSize(value);
        if (byteCount > 0 && maximumSize > 0) {
            memcpy(dataPtr, OVStorageBytes(value->dataHandle),
                   (size_t)(byteCount < maximumSize ? byteCount : maximumSize));
        }
        if (typeCode != nullptr) {
            *typeCode = value->descriptorType;
        }
        if (actualSize != nullptr) {
            *actualSize = byteCount;
        }
    }
    return err;
}

// ---- descriptors ---------------------------------------------------------------------

OSStatus OVCreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, OVDesc *result) {
    OSStatus err = noErr;
    OVDescStorage *storage = nullptr;

    if (result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVCheckFlatValue(typeCode, dataPtr, dataSize);
    }
    if (err == noErr && typeCode != typeNull) {
        err = OVStorageCreateBytes(dataPtr, dataSize, &storage);
    }
    if (err == noErr) {
        result->descriptorType = typeCode;
        result->dataHandle = storage;
    }
    return err;
}

OSStatus OVDisposeDesc(OVDesc *desc) {
    // Writes only when there is something to reset, so that disposing the constant
    // null descriptor through a pointer to it is harmless.
    if (desc != nullptr && (desc->dataHandle != nullptr || desc->descriptorType != typeNull)) {
        OVStorageRelease(desc->dataHandle);
        desc->descriptorType = typeNull;
        desc->dataHandle = nullptr;
    }
    return noErr;
}

OSStatus OVDuplicateDesc(const OVDesc *desc, OVDesc *result) {
    OSStatus err = noErr;
    if (desc == nullptr || result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        OVDesc copy = kOVNull;
        OVShareDesc(desc, &copy);
        *result = copy;
    }
    return err;
}

Size OVGetDescDataSize(const OVDesc *desc) {
    Size size = 0;
    if (desc != nullptr && desc->dataHandle != nullptr && desc->dataHandle->kind == kOVKindBytes) {
        size = desc->dataHandle->byteCount;
    }
    return size;
}

OSStatus OVGetDescData(const OVDesc *desc, void *dataPtr, Size maximumSize) {
    OSStatus err = noErr;
    if (desc == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVCopyFlatValue(desc, nullptr, dataPtr, maximumSize, nullptr);
    }
    return err;
}

// ---- lists and records -------------------------------------------------------------

static bool HasItems(const OVDesc *desc) {
    OVStorageKind kind = OVDescKind(desc);
    return desc->dataHandle != nullptr &&
           (kind == kOVKindList || kind == kOVKindRecord || kind == kOVKindEvent);
}

static bool HasFields(const OVDesc *desc) {
    OVStorageKind kind = OVDescKind(desc);
    return desc->dataHandle != nullptr && (kind == kOVKindRecord || kind == kOVKindEvent);
}

OSStatus OVCreateList(const void *factoringPtr, Size factoredSize, Boolean isRecord,
                      OVDescList *result) {
    OSStatus err = noErr;
    OVDescStorage *storage = nullptr;

    if (factoringPtr != nullptr || factoredSize != 0 || result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVStorageCreateContainer(isRecord ? kOVKindRecord : kOVKindList, 0, &storage);
    }
    if (err == noErr) {
        result->descriptorType = isRecord ? typeOVRecord : typeOVList;
        result->dataHandle = storage;
    }
    return err;
}

OSStatus OVCountItems(const OVDescList *list, int32_t *count) {
    OSStatus err = noErr;
    if (list == nullptr || count == nullptr) {
        err = kStatusParamError;
    } else if (!HasItems(list)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        *count = list->dataHandle->itemCount;
    }
    return err;
}

// Puts *item into slot, releasing what the slot held, or appends it under keyword
// when there is no slot; on 0 the storage holds the item and *item is null.
static OSStatus PlaceItem(OVDescStorage *storage, OVDescItem *slot, OVKeyword keyword,
                          OVDesc *item) {
    OSStatus err = noErr;

    if (slot != nullptr) {
        OVDesc replaced = slot->desc;
        slot->desc = *item;
        OVStorageRelease(replaced.dataHandle);
    } else {
        err = OVStorageAppendItem(storage, keyword, item);
    }
    if (err == noErr) {
        *item = kOVNull;
    }
    return err;
}

OSStatus OVPutDesc(OVDescList *list, int32_t index, const OVDesc *desc) {
    OSStatus err = noErr;
    OVDesc item = kOVNull;

    if (list == nullptr || desc == nullptr) {
        err = kStatusParamError;
    } else if (OVDescKind(list) != kOVKindList || list->dataHandle == nullptr) {
        err = kOVErrWrongDataType;
    } else if (index < 0) {
        err = kOVErrBadListItem;
    }
    if (err == noErr) {
        OVShareDesc(desc, &item);  // before the clone: the list may be put into itself
        err = MakeUnique(list);
    }
    if (err == noErr) {
        OVDescStorage *storage = list->dataHandle;
        OVDescItem *slot = index == 0 || index > storage->itemCount ? nullptr
                                                                    : &storage->items[index - 1];
        err = PlaceItem(storage, slot, 0, &item);
    }
    OVDisposeDesc(&item);
    return err;
}

OSStatus OVPutPtr(OVDescList *list, int32_t index, DescType typeCode, const void *dataPtr,
                  Size dataSize) {
    OVDesc item = kOVNull;
    OSStatus err = OVCreateDesc(typeCode, dataPtr, dataSize, &item);
    if (err == noErr) {
        err = OVPutDesc(list, index, &item);
    }
    OVDisposeDesc(&item);
    return err;
}

OSStatus OVGetNthDesc(const OVDescList *list, int32_t index, DescType desiredType,
                      OVKeyword *theKeyword, OVDesc *result) {
    OSStatus err = noErr;
    const OVDescItem *item = nullptr;

    if (list == nullptr || result == nullptr) {
        err = kStatusParamError;
    } else if (!HasItems(list)) {
        err = kOVErrWrongDataType;
    } else if (index < 1 || index > list->dataHandle->itemCount) {
        err = kOVErrBadListItem;
    }
    if (err == noErr) {
        item = &list->dataHandle->items[index - 1];
        err = OVCoerceDesc(&item->desc, desiredType, result);
    }
    if (err == noErr && theKeyword != nullptr) {
        *theKeyword = item->keyword;
    }
    return err;
}

OSStatus OVGetNthPtr(const OVDescList *list, int32_t index, DescType desiredType,
                     OVKeyword *theKeyword, DescType *typeCode, void *dataPtr, Size maximumSize,
                     Size *actualSize) {
    OVDesc value = kOVNull;
    OVKeyword keyword = 0;
    OSStatus err = OVGetNthDesc(list, index, desiredType, &keyword, &value);
    if (err == noErr) {
        err = OVCopyFlatValue(&value, typeCode, dataPtr, maximumSize, actualSize);
    }
    if (err == noErr && theKeyword != nullptr) {
        *theKeyword = keyword;
    }
    OVDisposeDesc(&value);
    return err;
}

static void RemoveItemAt(OVDescStorage *storage, int32_t position) {
    OVDesc removed = storage->items[position].desc;
    memmove(&storage->items[position], &storage->items[position + 1],
            (size_t)(storage->itemCount - position - 1) * sizeof(OVDescItem));
    storage->itemCount--;
    OVStorageRelease(removed.dataHandle);
}

OSStatus OVDeleteItem(OVDescList *list, int32_t index) {
    OSStatus err = noErr;
    if (list == nullptr) {
        err = kStatusParamError;
    } else if (!HasItems(list)) {
        err = kOVErrWrongDataType;
    } else if (index < 1 || index > list->dataHandle->itemCount) {
        err = kOVErrBadListItem;
    }
    if (err == noErr) {
        err = MakeUnique(list);
    }
    if (err == noErr) {
        RemoveItemAt(list->dataHandle, index - 1);
    }
    return err;
}

OSStatus OVPutParamDesc(OVRecord *record, OVKeyword keyword, const OVDesc *desc) {
    OSStatus err = noErr;
    OVDesc field = kOVNull;

    if (record == nullptr || desc == nullptr) {
        err = kStatusParamError;
    } else if (!HasFields(record)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        OVShareDesc(desc, &field);  // before the clone: the record may be put into itself
        err = MakeUnique(record);
    }
    if (err == noErr) {
        err = PlaceItem(record->dataHandle, OVFindField(record->dataHandle, keyword), keyword,
                        &field);
    }
    OVDisposeDesc(&field);
    return err;
}

OSStatus OVPutParamPtr(OVRecord *record, OVKeyword keyword, DescType typeCode, const void *dataPtr,
                       Size dataSize) {
    OVDesc field = kOVNull;
    OSStatus err = OVCreateDesc(typeCode, dataPtr, dataSize, &field);
    if (err == noErr) {
        err = OVPutParamDesc(record, keyword, &field);
    }
    OVDisposeDesc(&field);
    return err;
}

OSStatus OVGetParamDesc(const OVRecord *record, OVKeyword keyword, DescType desiredType,
                        OVDesc *result) {
    OSStatus err = noErr;
    const OVDescItem *field = nullptr;

    if (record == nullptr || result == nullptr) {
        err = kStatusParamError;
    } else if (!HasFields(record)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        field = OVFindField(record->dataHandle, keyword);
        if (field == nullptr) {
            err = kOVErrDescNotFound;
        }
    }
    if (err == noErr) {
        err = OVCoerceDesc(&field->desc, desiredType, result);
    }
    return err;
}

OSStatus OVGetParamPtr(const OVRecord *record, OVKeyword keyword, DescType desiredType,
                       DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
    OSStatus err = noErr;
    OVDesc value = kOVNull;
    const OVDescItem *field = nullptr;

    // A field that already has the type asked for is copied from where it is; any
    // other goes through the coercion.
    if (record != nullptr && HasFields(record)) {
        field = OVFindField(record->dataHandle, keyword);
    }
    if (field != nullptr &&
        (field->desc.descriptorType == desiredType || desiredType == typeOVWildCard)) {
        err = OVCopyFlatValue(&field->desc, typeCode, dataPtr, maximumSize, actualSize);
    } else {
        err = OVGetParamDesc(record, keyword, desiredType, &value);
        if (err == noErr) {
            err = OVCopyFlatValue(&value, typeCode, dataPtr, maximumSize, actualSize);
        }
    }
    OVDisposeDesc(&value);
    return err;
}

OSStatus OVDeleteParam(OVRecord *record, OVKeyword keyword) {
    OSStatus err = noErr;
    int32_t position = -1;

    if (record == nullptr) {
        err = kStatusParamError;
    } else if (!HasFields(record)) {
        err = kOVErrWrongDataType;
    }
    if (err == noErr) {
        const OVDescItem *field = OVFindField(record->dataHandle, keyword);
        if (field == nullptr) {
            err = kOVErrDescNotFound;
        } else {
            position = (int32_t)(field - record->dataHandle->items);
        }
    }
    if (err == noErr) {
        err = MakeUnique(record);
    }
    if (err == noErr) {
        RemoveItemAt(record->dataHandle, position);
    }
    return err;
}
