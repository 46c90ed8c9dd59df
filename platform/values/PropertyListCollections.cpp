// Arrays and dictionaries.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/values/PropertyListInternal.h"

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
    PLFreeObjectMemory(dictionary);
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
        array->callBacks = callBacks != nullptr ? *callBacks : PLArrayCallBacks{};
        array->count = 0;
        array->limit = capacity;
        array->capacity = 0;
        array->values = nullptr;
    }
    return array;
}

void PLArrayAppendValue(PLMutableArrayRef array, PLTypeRef value) {
    bool fits = PLIsOfType(array, kPLTypeArray);

    if (fits) {
        fits = (array->limit == 0 || array->count < array->limit) && array->count < INT32_MAX;
    }
    if (fits && array->count == array->capacity) {
        PLIndex newCapacity = array->capacity == 0              ? 8
                              : array->capacity > INT32_MAX / 2 ? INT32_MAX
                                                                : array->capacity * 2;
        PLTypeRef *grown =
            (PLTypeRef *)realloc(array->values, (size_t)newCapacity * sizeof(PLTypeRef));
        fits = grown != nullptr;
        if (fits) {
            array->values = grown;
            array->capacity = newCapacity;
        }
    }
    if (fits) {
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
    uint32_t mask = dictionary->slotCount - 1;
    uint32_t slot = (uint32_t)hash & mask;
    bool isDone = false;
    while (!isDone) {
        uint32_t held = dictionary->slots[slot];
        if (held == 0) {
            isDone = true;
        } else {
            const PLDictionaryEntry *entry = &dictionary->entries[held - 1];
            isDone = entry->hash == hash && KeysMatch(dictionary, entry->key, key);
        }
        if (!isDone) {
            slot = (slot + 1) & mask;
        }
    }
    return slot;
}

// A dictionary of at most this many entries has no slots: its entries are few
// enough to compare one by one.
constexpr PLIndex kMostEntriesWithoutSlots = 4;

// The entry that holds key, or -1. In a dictionary with slots, *slot is the slot
// that holds it or the empty slot where it belongs.
PLIndex FindEntry(const PLDictionaryOpaque *dictionary, PLTypeRef key, uintptr_t hash,
                  uint32_t *slot) {
    PLIndex found = -1;
    if (dictionary->slotCount != 0) {
        *slot = FindSlot(dictionary, key, hash);
        found = (PLIndex)dictionary->slots[*slot] - 1;
    } else {
        for (PLIndex index = 0; found < 0 && index < dictionary->count; index++) {
            const PLDictionaryEntry *entry = &dictionary->entries[index];
            if (entry->hash == hash && KeysMatch(dictionary, entry->key, key)) {
                found = index;
            }
        }
    }
    return found;
}

struct DictionaryLayout {
    uint64_t slotCount;
    size_t keyCallBacksAt;
    size_t valueCallBacksAt;
    size_t size;
    bool copiesKeyCallBacks;
    bool copiesValueCallBacks;
};

// Callbacks other than the standard ones (and none) are copied after the slots.
bool MeasureDictionary(PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                       const PLDictionaryValueCallBacks *valueCallBacks, DictionaryLayout *layout) {
    bool isValid = count >= 0;
    uint64_t slotCount = 0;

    if (isValid && count > kMostEntriesWithoutSlots) {
        slotCount = 8;
        while (slotCount < (uint64_t)count * 2) {
            slotCount *= 2;
        }
        isValid = slotCount <= ((uint64_t)1 << 31);
    }
    if (isValid) {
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
        *layout = DictionaryLayout{slotCount,          keyCallBacksAt,      valueCallBacksAt,
                                   size,               copiesKeyCallBacks, copiesValueCallBacks};
    }
    return isValid;
}

bool DictionaryInputsAreValid(const void **keys, const void **values, PLIndex count) {
    bool isValid = count >= 0 && (count == 0 || (keys != nullptr && values != nullptr));
    for (PLIndex index = 0; isValid && index < count; index++) {
        isValid = keys[index] != nullptr && values[index] != nullptr;
    }
    return isValid;
}

}  // namespace

size_t PLMeasureDictionary(PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                           const PLDictionaryValueCallBacks *valueCallBacks) {
    DictionaryLayout layout = {};
    return MeasureDictionary(count, keyCallBacks, valueCallBacks, &layout) ? layout.size : 0;
}

PLDictionaryOpaque *PLPlaceDictionary(void *memory, const void **keys, const void **values,
                                      PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                                      const PLDictionaryValueCallBacks *valueCallBacks) {
    static const PLDictionaryKeyCallBacks kNoKeyCallBacks = {};
    static const PLDictionaryValueCallBacks kNoValueCallBacks = {};
    DictionaryLayout layout = {};
    PLDictionaryOpaque *dictionary = (PLDictionaryOpaque *)memory;

    MeasureDictionary(count, keyCallBacks, valueCallBacks, &layout);
    PLInitialiseHeader(&dictionary->header, kPLTypeDictionary, 0);
    dictionary->keyCallBacks = keyCallBacks == nullptr ? &kNoKeyCallBacks : keyCallBacks;
    if (layout.copiesKeyCallBacks) {
        PLDictionaryKeyCallBacks *copy =
            (PLDictionaryKeyCallBacks *)((char *)dictionary + layout.keyCallBacksAt);
        *copy = *keyCallBacks;
        dictionary->keyCallBacks = copy;
    }
    dictionary->valueCallBacks = valueCallBacks == nullptr ? &kNoValueCallBacks : valueCallBacks;
    if (layout.copiesValueCallBacks) {
        PLDictionaryValueCallBacks *copy =
            (PLDictionaryValueCallBacks *)((char *)dictionary + layout.valueCallBacksAt);
        *copy = *valueCallBacks;
        dictionary->valueCallBacks = copy;
    }
    dictionary->count = 0;
    dictionary->slotCount = (uint32_t)layout.slotCount;
    dictionary->entries = (PLDictionaryEntry *)(dictionary + 1);
    dictionary->slots = (uint32_t *)(dictionary->entries + count);
    memset(dictionary->slots, 0, (size_t)layout.slotCount * sizeof(uint32_t));

    // A key given twice keeps the later value.
    for (PLIndex index = 0; index < count; index++) {
        uintptr_t hash = HashKey(dictionary, keys[index]);
        uint32_t slot = 0;
        PLIndex found = FindEntry(dictionary, keys[index], hash, &slot);
        PLTypeRef value = values[index];
        if (dictionary->valueCallBacks->retain != nullptr) {
            value = dictionary->valueCallBacks->retain(kPLAllocatorDefault, value);
        }
        if (found >= 0) {
            PLDictionaryEntry *entry = &dictionary->entries[found];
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
            if (dictionary->slotCount != 0) {
                dictionary->slots[slot] = (uint32_t)dictionary->count;
            }
        }
    }
    return dictionary;
}

PLDictionaryRef PLDictionaryCreate(PLAllocatorRef, const void **keys, const void **values,
                                   PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                                   const PLDictionaryValueCallBacks *valueCallBacks) {
    PLDictionaryOpaque *dictionary = nullptr;
    size_t size = 0;
    void *memory = nullptr;

    if (DictionaryInputsAreValid(keys, values, count)) {
        size = PLMeasureDictionary(count, keyCallBacks, valueCallBacks);
    }
    if (size != 0) {
        memory = malloc(size);
    }
    if (memory != nullptr) {
        dictionary = PLPlaceDictionary(memory, keys, values, count, keyCallBacks, valueCallBacks);
    }
    return dictionary;
}

PLDictionaryRef PLDictionaryCreateWithFileURL(PLAllocatorRef, const void **keys,
                                              const void **values, PLIndex count, PLIndex urlIndex,
                                              const UInt8 *path, PLIndex pathLength,
                                              Boolean isDirectory) {
    PLDictionaryOpaque *dictionary = nullptr;
    PLURLLayout urlLayout = {};
    size_t dictionarySize = 0;
    PLObjectBlock *block = nullptr;
    const void *valuesWithURL[kMostEntriesWithoutSlots] = {};
    bool isValid = count <= kMostEntriesWithoutSlots && urlIndex >= 0 && urlIndex < count &&
                   keys != nullptr && values != nullptr && pathLength > 0;

    for (PLIndex index = 0; isValid && index < count; index++) {
        valuesWithURL[index] = values[index];
    }
    if (isValid) {
        valuesWithURL[urlIndex] = "";  // checked as present; the URL goes there
        isValid = DictionaryInputsAreValid(keys, valuesWithURL, count) &&
                  PLMeasureURL(path, (size_t)pathLength, isDirectory != 0, &urlLayout);
    }
    if (isValid) {
        dictionarySize = PLMeasureDictionary(count, &kPLTypeDictionaryKeyCallBacks,
                                             &kPLTypeDictionaryValueCallBacks);
        dictionarySize = (dictionarySize + 7) & ~(size_t)7;
        block = (PLObjectBlock *)malloc(kPLBlockHeaderSize + dictionarySize + urlLayout.size);
    }
    if (block != nullptr) {
        static_assert(sizeof(PLObjectBlock) <= kPLBlockHeaderSize, "the block's header fits");
        new (block) PLObjectBlock;
        block->liveObjects.store(2, std::memory_order_relaxed);
        size_t urlOffset = kPLBlockHeaderSize + dictionarySize;
        PLURLOpaque *url = PLPlaceURL((char *)block + urlOffset, path, (size_t)pathLength, &urlLayout);
        PLPlaceInBlock(&url->header, urlOffset);
        valuesWithURL[urlIndex] = url;
        dictionary = PLPlaceDictionary((char *)block + kPLBlockHeaderSize, keys, valuesWithURL,
                                       count, &kPLTypeDictionaryKeyCallBacks,
                                       &kPLTypeDictionaryValueCallBacks);
        PLPlaceInBlock(&dictionary->header, kPLBlockHeaderSize);
        PLRelease(url);  // the dictionary holds it now
    }
    return dictionary;
}

PLIndex PLDictionaryGetCount(PLDictionaryRef dictionary) {
    return PLIsOfType(dictionary, kPLTypeDictionary) ? dictionary->count : 0;
}

PLTypeRef PLDictionaryGetValue(PLDictionaryRef dictionary, PLTypeRef key) {
    PLTypeRef value = nullptr;
    if (PLIsOfType(dictionary, kPLTypeDictionary) && key != nullptr && dictionary->count != 0) {
        uint32_t slot = 0;
        PLIndex found = FindEntry(dictionary, key, HashKey(dictionary, key), &slot);
        if (found >= 0) {
            value = dictionary->entries[found].value;
        }
    }
    return value;
}
