// Reference-counted property-list objects: what every object shares (retain,
// release, equality, hashing, the standard callbacks) and the two booleans. The
// layout is in PropertyListInternal.h; strings, their formatting, collections and
// URLs have files of their own.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "platform/values/PropertyListInternal.h"

namespace {

constexpr PLIndex kConstantRetainCount = INT32_MAX;

constinit PLBooleanOpaque gBooleanTrue = {{kPLTypeBoolean, kPLObjectConstant, {1}}, 1};
constinit PLBooleanOpaque gBooleanFalse = {{kPLTypeBoolean, kPLObjectConstant, {1}}, 0};

void DestroyObject(PLTypeRef object);

}  // namespace

// ---- every object ------------------------------------------------------------------

PLTypeRef PLRetain(PLTypeRef object) {
    if (object != nullptr) {
        const PLObjectHeader *header = PLHeaderOf(object);
        if (header->flags & kPLObjectEmbedded) {
            PLRetain(((const PLStringOpaque *)object)->owner);
        } else if (!(header->flags & kPLObjectConstant)) {
            PLMutableHeaderOf(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return object;
}

void PLRelease(PLTypeRef object) {
    if (object != nullptr) {
        const PLObjectHeader *header = PLHeaderOf(object);
        if (header->flags & kPLObjectEmbedded) {
            PLRelease(((const PLStringOpaque *)object)->owner);
        } else if (!(header->flags & kPLObjectConstant)) {
            // Whoever releases the only reference has no one to race with, so the
            // last release of an object never shared needs no atomic decrement.
            std::atomic<int32_t> &count = PLMutableHeaderOf(object)->retainCount;
            if (count.load(std::memory_order_acquire) == 1 ||
                count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                DestroyObject(object);
            }
        }
    }
}

PLIndex PLGetRetainCount(PLTypeRef object) {
    PLIndex count = 0;
    if (object != nullptr) {
        const PLObjectHeader *header = PLHeaderOf(object);
        if (header->flags & kPLObjectEmbedded) {
            count = PLGetRetainCount(((const PLStringOpaque *)object)->owner);
        } else if (header->flags & kPLObjectConstant) {
            count = kConstantRetainCount;
        } else {
            count = header->retainCount.load(std::memory_order_relaxed);
        }
    }
    return count;
}

PLTypeID PLGetTypeID(PLTypeRef object) {
    return object != nullptr ? PLHeaderOf(object)->typeID : 0;
}

Boolean PLEqual(PLTypeRef a, PLTypeRef b) {
    bool equal = a == b;
    if (!equal && a != nullptr && b != nullptr && PLGetTypeID(a) == PLGetTypeID(b)) {
        PLTypeID typeID = PLGetTypeID(a);
        if (typeID == kPLTypeString || typeID == kPLTypeURL) {
            const PLStringOpaque *first = typeID == kPLTypeString ? (const PLStringOpaque *)a
                                                                  : &((const PLURLOpaque *)a)->text;
            const PLStringOpaque *second = typeID == kPLTypeString
                                               ? (const PLStringOpaque *)b
                                               : &((const PLURLOpaque *)b)->text;
            equal = first->length == second->length && first->hash == second->hash &&
                    memcmp(first->bytes, second->bytes, (size_t)first->length) == 0;
        } else if (typeID == kPLTypeBoolean) {
            equal = ((const PLBooleanOpaque *)a)->value == ((const PLBooleanOpaque *)b)->value;
        }
    }
    return equal ? 1 : 0;
}

namespace {

uintptr_t HashObject(PLTypeRef object) {
    uintptr_t hash = (uintptr_t)object >> 4;
    if (PLIsOfType(object, kPLTypeString)) {
        hash = ((const PLStringOpaque *)object)->hash;
    } else if (PLIsOfType(object, kPLTypeURL)) {
        hash = ((const PLURLOpaque *)object)->text.hash;
    } else if (PLIsOfType(object, kPLTypeBoolean)) {
        hash = ((const PLBooleanOpaque *)object)->value;
    }
    return hash;
}

PLTypeRef RetainCallBack(PLAllocatorRef, PLTypeRef value) {
    return PLRetain(value);
}
void ReleaseCallBack(PLAllocatorRef, PLTypeRef value) {
    PLRelease(value);
}

void DestroyObject(PLTypeRef object) {
    switch (PLGetTypeID(object)) {
        case kPLTypeArray:
            PLDestroyArray((PLArrayOpaque *)const_cast<void *>(object));
            break;
        case kPLTypeDictionary:
            PLDestroyDictionary((PLDictionaryOpaque *)const_cast<void *>(object));
            break;
        default:
            PLFreeObjectMemory(object);
            break;
    }
}

}  // namespace

void PLFreeObjectMemory(PLTypeRef object) {
    uint32_t flags = PLHeaderOf(object)->flags;
    if (flags & kPLObjectInBlock) {
        PLObjectBlock *block =
            (PLObjectBlock *)((char *)const_cast<void *>(object) - (flags >> kPLBlockOffsetShift));
        // The last object of the block has no one left to race with.
        if (block->liveObjects.load(std::memory_order_acquire) == 1 ||
            block->liveObjects.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block->~PLObjectBlock();
            free(block);
        }
    } else {
        free(const_cast<void *>(object));
    }
}

// ---- the standard callbacks ----------------------------------------------------------

const PLArrayCallBacks kPLTypeArrayCallBacks = {0, RetainCallBack, ReleaseCallBack, PLEqual};
const PLDictionaryKeyCallBacks kPLTypeDictionaryKeyCallBacks = {0, RetainCallBack, ReleaseCallBack,
                                                                PLEqual, HashObject};
const PLDictionaryValueCallBacks kPLTypeDictionaryValueCallBacks = {0, RetainCallBack,
                                                                    ReleaseCallBack, PLEqual};

// ---- booleans ------------------------------------------------------------------------

constinit const PLBooleanRef kPLBooleanTrue = &gBooleanTrue;
constinit const PLBooleanRef kPLBooleanFalse = &gBooleanFalse;

PLTypeID PLBooleanGetTypeID(void) {
    return kPLTypeBoolean;
}

Boolean PLBooleanGetValue(PLBooleanRef boolean) {
    return PLIsOfType(boolean, kPLTypeBoolean) && boolean->value != 0 ? 1 : 0;
}
