// Strings: interned constants and strings made from bytes. Formatting is in
// PropertyListFormat.cpp.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "platform/values/PropertyListInternal.h"

// A string object of count bytes, its text copied from bytes when not null.
PLStringOpaque *PLAllocateString(const char *bytes, size_t count, uint32_t flags) {
    PLStringOpaque *string = nullptr;

    if (count <= (size_t)INT32_MAX) {
        string = (PLStringOpaque *)malloc(sizeof(PLStringOpaque) + count + 1);
    }
    if (string != nullptr) {
        char *text = (char *)(string + 1);
        PLInitialiseHeader(&string->header, kPLTypeString, flags);
        if (bytes != nullptr) {
            memcpy(text, bytes, count);
        }
        text[count] = 0;
        string->length = (PLIndex)count;
        string->hash = bytes != nullptr ? PLHashBytes(text, count) : 0;
        string->bytes = text;
        string->owner = nullptr;
    }
    return string;
}

namespace {

// ---- constant strings ------------------------------------------------------------

struct ConstantTable {
    std::mutex mutex;
    PLStringOpaque **slots = nullptr;
    uint32_t slotCount = 0;  // a power of two
    uint32_t count = 0;
};

// Never destroyed, so that constants stay usable from static destructors too.
ConstantTable *GetConstantTable() {
    static ConstantTable *table = new (std::nothrow) ConstantTable;
    return table;
}

// Puts string in the first free slot from its hash on; slotCount is a power of two
// and a slot is free.
void PlaceConstant(PLStringOpaque **slots, uint32_t slotCount, PLStringOpaque *string) {
    uint32_t slot = string->hash & (slotCount - 1);
    while (slots[slot] != nullptr) {
        slot = (slot + 1) & (slotCount - 1);
    }
    slots[slot] = string;
}

bool GrowConstantTable(ConstantTable *table) {
    uint32_t newCount = table->slotCount == 0 ? 256 : table->slotCount * 2;
    PLStringOpaque **newSlots = nullptr;
    bool grown = false;

    if (newCount != 0) {
        newSlots = (PLStringOpaque **)calloc(newCount, sizeof(PLStringOpaque *));
    }
    if (newSlots != nullptr) {
        for (uint32_t index = 0; index < table->slotCount; index++) {
            PLStringOpaque *string = table->slots[index];
            if (string != nullptr) {
                PlaceConstant(newSlots, newCount, string);
            }
        }
        free(table->slots);
        table->slots = newSlots;
        table->slotCount = newCount;
        grown = true;
    }
    return grown;
}

}  // namespace

// ---- strings -------------------------------------------------------------------------

PLTypeID PLStringGetTypeID(void) {
    return kPLTypeString;
}

PLStringRef PLStringMakeConstant(const char *literal) {
    PLStringOpaque *found = nullptr;
    ConstantTable *table = GetConstantTable();

    if (literal != nullptr && table != nullptr) {
        size_t length = strlen(literal);
        uint32_t hash = PLHashBytes(literal, length);
        std::lock_guard<std::mutex> guard(table->mutex);

        if (table->slotCount != 0) {
            uint32_t slot = hash & (table->slotCount - 1);
            while (table->slots[slot] != nullptr && found == nullptr) {
                PLStringOpaque *candidate = table->slots[slot];
                if (candidate->hash == hash && (size_t)candidate->length == length &&
                    memcmp(candidate->bytes, literal, length) == 0) {
                    found = candidate;
                }
                slot = (slot + 1) & (table->slotCount - 1);
            }
        }
        if (found == nullptr && ((uint64_t)table->count + 1) * 2 > table->slotCount) {
            GrowConstantTable(table);
        }
        if (found == nullptr && ((uint64_t)table->count + 1) * 2 <= table->slotCount) {
            found = PLAllocateString(literal, length, kPLObjectConstant);
            if (found != nullptr) {
                PlaceConstant(table->slots, table->slotCount, found);
                table->count++;
            }
        }
    }
    return found;
}

PLStringRef PLStringCreateWithBytes(PLAllocatorRef, const UInt8 *bytes, PLIndex count) {
    PLStringRef string = nullptr;
    if (count == 0 || (count > 0 && bytes != nullptr)) {
        string = PLAllocateString(count == 0 ? "" : (const char *)bytes, (size_t)count, 0);
    }
    return string;
}
PLIndex PLStringGetLength(PLStringRef string) {
    return PLIsOfType(string, kPLTypeString) ? string->length : 0;
}

const char *PLStringGetCStringPtr(PLStringRef string) {
    return PLIsOfType(string, kPLTypeString) ? string->bytes : nullptr;
}
