// Arrays and dictionaries.
#include <stdlib.h>
#include <string.h>

#include "PropertyListInternal.h"

// Builds, searches and destroys arrays that grow by appending and dictionaries that are filled
// once, at creation. A dictionary is first measured, then placed in a single piece of memory
// holding its header, entries, optional hash slots and copies of custom callbacks;
// PLMeasureDictionary and PLPlaceDictionary must be given the same count and callbacks. Lookups
// pass through FindEntry, which compares entries directly in small dictionaries and goes through
// the slots in larger ones. Contents are retained on the way in and released on destruction
// through the callbacks stored with the container, and getters hand out values without retaining
// them.
void PLDestroyArray(PLArrayOpaque *array) {
    if (array->callBacks.release != nullptr) {
        for (PLIndex index = 0; index < array->count; index++) {
            array->callBacks.release(kPLAllocatorDefault, array->values[index]);
        }
    }
    free(array->values);
    free(array);
}

void PLDestroyDictionary(PLDictionaryOpaque *dictionary) {
    for (PLIndex index = 0; index < dictionary->count; index++) {
        if (dictionary->keyCallBacks->release != nullptr) {
            dictionary->keyCallBacks->release(kPLAllocatorDefault, dictionary->entries[index].key);
        }
        if (dictionary->valueCallBacks->release != nullptr) {
            dictionary->valueCallBacks->release(kPLAllocatorDefault,
                                                dictionary->entries[index].value);
        }
    }
    free(dictionary);
}

// ---- arrays --------------------------------------------------------------------------

PLTypeID PLArrayGetTypeID(void) {
    return kPLTypeArray;
}

PLMutableArrayRef PLArrayCreateMutable(PLAllocatorRef, PLIndex capacity,
                                       const PLArrayCallBacks *callBacks) {
    PLArrayOpaque *array = nullptr;
    if (capacity >= 0) {
        array = (PLArrayOpaque *)malloc(sizeof(PLArrayOpaque));
    }
    if (array != nullptr) {
        PLInitialiseHeader(&array->header, kPLTypeArray, 0);
        // Copied, so the caller's structure need not outlive the array. Null gives empty
        // callbacks, and values are then stored without being retained.
        array->callBacks = callBacks != nullptr ? *callBacks : PLArrayCallBacks{};
        array->count = 0;
        // The requested capacity is an upper bound on the count, with 0 for no bound. It reserves
        // nothing: storage is first allocated on append.
        array->limit = capacity;
        array->capacity = 0;
        array->values = nullptr;
    }
    return array;
}

// Returns nothing to tell the caller of a refusal: when the limit is reached or memory runs out,
// the array stays as it was and the value is not retained. PLArrayGetCount shows whether the value
// went in.
void PLArrayAppendValue(PLMutableArrayRef array, PLTypeRef value) {
    bool fits = PLIsOfType(array, kPLTypeArray);

    if (fits) {
        fits = (array->limit == 0 || array->count < array->limit) && array->count < INT32_MAX;
    }
    if (fits && array->count == array->capacity) {
        // Capacity goes 8, 16, 32 and so on, which keeps the copying per append low on average.
        // Above half of INT32_MAX it jumps to INT32_MAX, because doubling would overflow.
        PLIndex newCapacity = array->capacity == 0              ? 8
                              : array->capacity > INT32_MAX / 2 ? INT32_MAX
                                                                : array->capacity * 2;
        PLTypeRef *grown =
            (PLTypeRef *)realloc(array->values, (size_t)newCapacity * sizeof(PLTypeRef));
        // When realloc fails, the old storage is still valid and still belongs to the array, so
        // values is replaced only on success.
        fits = grown != nullptr;
        if (fits) {
            array->values = grown;
            array->capacity = newCapacity;
        }
    }
    if (fits) {
        // Retained only once there is room, so a refused append leaks no reference. The callback's
        // result is what gets stored.
        if (array->callBacks.retain != nullptr) {
            value = array->callBacks.retain(kPLAllocatorDefault, value);
        }
        array->values[array->count] = value;
        array->count++;
    }
}

PLIndex PLArrayGetCount(PLArrayRef array) {
    return PLIsOfType(array, kPLTypeArray) ? array->count : 0;
}

PLTypeRef PLArrayGetValueAtIndex(PLArrayRef array, PLIndex index) {
    PLTypeRef value = nullptr;
    // An index out of range, negative ones included, gives null. The value is not retained and
    // lives only as long as something holds it.
    if (PLIsOfType(array, kPLTypeArray) && index >= 0 && index < array->count) {
        value = array->values[index];
    }
    return value;
}

// ---- dictionaries --------------------------------------------------------------------

PLTypeID PLDictionaryGetTypeID(void) {
    return kPLTypeDictionary;
}

namespace {

// Without a hash callback keys are hashed by address, which fits KeysMatch: without an equal
// callback it accepts only the same pointer.
uintptr_t HashKey(const PLDictionaryOpaque *dictionary, PLTypeRef key) {
    return dictionary->keyCallBacks->hash != nullptr ? dictionary->keyCallBacks->hash(key)
                                                     : (uintptr_t)key >> 4;
}

bool KeysMatch(const PLDictionaryOpaque *dictionary, PLTypeRef a, PLTypeRef b) {
    return a == b ||
           (dictionary->keyCallBacks->equal != nullptr && dictionary->keyCallBacks->equal(a, b));
}

// The slot that holds key, or the empty slot where it belongs.
uint32_t FindSlot(const PLDictionaryOpaque *dictionary, PLTypeRef key, uintptr_t hash) {
    // The slot count is a power of two, so the mask keeps the low bits of the hash: with 16 slots
    // the mask is 15, and hash 35 starts at slot 3.
    uint32_t mask = dictionary->slotCount - 1;
    uint32_t slot = (uint32_t)hash & mask;
    bool isDone = false;
    // Ends because MeasureDictionary makes at least twice as many slots as entries, so an empty
    // one is always met.
    while (!isDone) {
        uint32_t held = dictionary->slots[slot];
        if (held == 0) {
            isDone = true;
        } else {
            // Slots hold the entry's index plus one, which leaves 0 to mean empty.
            const PLDictionaryEntry *entry = &dictionary->entries[held - 1];
            // The stored hashes are compared first, so the equal callback runs only for likely
            // matches.
            isDone = entry->hash == hash && KeysMatch(dictionary, entry->key, key);
        }
        if (!isDone) {
            // A taken slot sends the search to the next one, wrapping from the last to the first.
            // This works without markers for deleted keys because entries are not removed.
            slot = (slot + 1) & mask;
        }
    }
    return slot;
}

}  // namespace

PLDictionaryRef PLDictionaryCreate(PLAllocatorRef, const void **keys, const void **values,
                                   PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                                   const PLDictionaryValueCallBacks *valueCallBacks) {
    PLDictionaryOpaque *dictionary = nullptr;
    bool isValid = count >= 0 && (count == 0 || (keys != nullptr && values != nullptr));
    uint64_t slotCount = 0;

    for (PLIndex index = 0; isValid && index < count; index++) {
        isValid = keys[index] != nullptr && values[index] != nullptr;
    }
    if (isValid && count > 0) {
        slotCount = 4;
        while (slotCount < (uint64_t)count * 2) {
            slotCount *= 2;
        }
        isValid = slotCount <= ((uint64_t)1 << 31);
    }
    // Callbacks other than the standard ones (and none) are copied after the slots.
    bool copiesKeyCallBacks =
        keyCallBacks != nullptr && keyCallBacks != &kPLTypeDictionaryKeyCallBacks;
    bool copiesValueCallBacks =
        valueCallBacks != nullptr && valueCallBacks != &kPLTypeDictionaryValueCallBacks;
    size_t slotsEnd = sizeof(PLDictionaryOpaque) + (size_t)count * sizeof(PLDictionaryEntry) +
                      (size_t)slotCount * sizeof(uint32_t);
    size_t keyCallBacksAt = (slotsEnd + alignof(PLDictionaryKeyCallBacks) - 1) &
                            ~(alignof(PLDictionaryKeyCallBacks) - 1);
    size_t valueCallBacksAt =
        keyCallBacksAt + (copiesKeyCallBacks ? sizeof(PLDictionaryKeyCallBacks) : 0);
    size_t size =
        copiesKeyCallBacks || copiesValueCallBacks
            ? valueCallBacksAt + (copiesValueCallBacks ? sizeof(PLDictionaryValueCallBacks) : 0)
            : slotsEnd;
    if (isValid) {
        dictionary = (PLDictionaryOpaque *)malloc(size);
    }
    if (dictionary != nullptr) {
        static const PLDictionaryKeyCallBacks kNoKeyCallBacks = {};
        static const PLDictionaryValueCallBacks kNoValueCallBacks = {};
        PLInitialiseHeader(&dictionary->header, kPLTypeDictionary, 0);
        dictionary->keyCallBacks = keyCallBacks == nullptr ? &kNoKeyCallBacks : keyCallBacks;
        if (copiesKeyCallBacks) {
            PLDictionaryKeyCallBacks *copy =
                (PLDictionaryKeyCallBacks *)((char *)dictionary + keyCallBacksAt);
            *copy = *keyCallBacks;
            dictionary->keyCallBacks = copy;
        }
        dictionary->valueCallBacks =
            valueCallBacks == nullptr ? &kNoValueCallBacks : valueCallBacks;
        if (copiesValueCallBacks) {
            PLDictionaryValueCallBacks *copy =
                (PLDictionaryValueCallBacks *)((char *)dictionary + valueCallBacksAt);
            *copy = *valueCallBacks;
            dictionary->valueCallBacks = copy;
        }
        dictionary->count = 0;
        dictionary->slotCount = (uint32_t)slotCount;
        dictionary->entries = (PLDictionaryEntry *)(dictionary + 1);
        dictionary->slots = (uint32_t *)(dictionary->entries + count);
        memset(dictionary->slots, 0, (size_t)slotCount * sizeof(uint32_t));

        // A key given twice keeps the later value.
        for (PLIndex index = 0; index < count; index++) {
            uintptr_t hash = HashKey(dictionary, keys[index]);
            uint32_t slot = FindSlot(dictionary, keys[index], hash);
            PLTypeRef value = values[index];
            if (dictionary->valueCallBacks->retain != nullptr) {
                value = dictionary->valueCallBacks->retain(kPLAllocatorDefault, value);
            }
            if (dictionary->slots[slot] != 0) {
                PLDictionaryEntry *entry = &dictionary->entries[dictionary->slots[slot] - 1];
                if (dictionary->valueCallBacks->release != nullptr) {
                    dictionary->valueCallBacks->release(kPLAllocatorDefault, entry->value);
                }
                entry->value = value;
            } else {
                PLTypeRef key = keys[index];
                if (dictionary->keyCallBacks->retain != nullptr) {
                    key = dictionary->keyCallBacks->retain(kPLAllocatorDefault, key);
                }
                dictionary->entries[dictionary->count] = PLDictionaryEntry{key, value, hash};
                dictionary->count++;
                dictionary->slots[slot] = (uint32_t)dictionary->count;
            }
        }
    }
    return dictionary;
}

PLIndex PLDictionaryGetCount(PLDictionaryRef dictionary) {
    return PLIsOfType(dictionary, kPLTypeDictionary) ? dictionary->count : 0;
}

PLTypeRef PLDictionaryGetValue(PLDictionaryRef dictionary, PLTypeRef key) {
    PLTypeRef value = nullptr;
    if (PLIsOfType(dictionary, kPLTypeDictionary) && key != nullptr && dictionary->slotCount != 0) {
        uint32_t slot = FindSlot(dictionary, key, HashKey(dictionary, key));
        if (dictionary->slots[slot] != 0) {
            value = dictionary->entries[dictionary->slots[slot] - 1].value;
        }
    }
    return value;
}
