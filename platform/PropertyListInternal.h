// The property-list objects' layout, shared by the files that make and use them.
// Not part of the platform's interface.
//
// Every object starts with the same header: its type, its flags and an atomic
// reference count. Constant objects (interned strings, the two booleans) carry a
// flag that makes retain and release do nothing. A URL is one allocation that
// holds its path bytes and its text; the text is a string object embedded in
// the URL whose retain and release act on the URL, so that a caller may keep the
// string of a URL as long as it likes.
#pragma once

#include <atomic>

#include "Hash.h"
#include "PropertyListPrivate.h"

enum : PLTypeID {
    kPLTypeString = 1,
    kPLTypeBoolean = 2,
    kPLTypeURL = 3,
    kPLTypeArray = 4,
    kPLTypeDictionary = 5,
};

enum : uint32_t {
    kPLObjectConstant = 1,  // never freed; retain and release do nothing
    kPLObjectEmbedded = 2,  // a URL's text; retain and release act on the URL
};

struct PLObjectHeader {
    PLTypeID typeID;
    uint32_t flags;
    std::atomic<int32_t> retainCount;
};

struct PLStringOpaque {
    PLObjectHeader header;
    PLIndex length;
    uint32_t hash;
    const char *bytes;  // zero-terminated; inside the same allocation
    const struct PLURLOpaque *owner;
};

struct PLBooleanOpaque {
    PLObjectHeader header;
    Boolean value;
};

struct PLURLOpaque {
    PLObjectHeader header;
    Boolean isDirectory;
    PLIndex pathLength;
    const UInt8 *path;  // zero-terminated; inside the same allocation
    PLStringOpaque text;
};

struct PLArrayOpaque {
    PLObjectHeader header;
    PLArrayCallBacks callBacks;
    PLIndex count;
    PLIndex limit;  // 0: no limit
    PLIndex capacity;
    PLTypeRef *values;
};

struct PLDictionaryEntry {
    PLTypeRef key;
    PLTypeRef value;
    uintptr_t hash;
};

struct PLDictionaryOpaque {
    PLObjectHeader header;
    // The standard callbacks are pointed to; others are copied into the
    // dictionary's own allocation, so that they may outlive the caller's.
    const PLDictionaryKeyCallBacks *keyCallBacks;
    const PLDictionaryValueCallBacks *valueCallBacks;
    PLIndex count;
    uint32_t slotCount;          // a power of two, or 0 when empty
    PLDictionaryEntry *entries;  // inside the same allocation
    uint32_t *slots;             // entry index + 1; 0 is an empty slot
};

inline const PLObjectHeader *PLHeaderOf(PLTypeRef object) {
    return (const PLObjectHeader *)object;
}

inline PLObjectHeader *PLMutableHeaderOf(PLTypeRef object) {
    return (PLObjectHeader *)const_cast<void *>(object);
}

inline bool PLIsOfType(PLTypeRef object, PLTypeID typeID) {
    return object != nullptr && PLHeaderOf(object)->typeID == typeID;
}

inline uint32_t PLHashBytes(const void *bytes, size_t count) {
    return (uint32_t)HashBytes64(bytes, count);
}

inline void PLInitialiseHeader(PLObjectHeader *header, PLTypeID typeID, uint32_t flags) {
    header->typeID = typeID;
    header->flags = flags;
    header->retainCount.store(1, std::memory_order_relaxed);
}

// A string object of count bytes, its text copied from bytes when not null; null
// when out of memory or too long (PropertyListStrings.cpp).
PLStringOpaque *PLAllocateString(const char *bytes, size_t count, uint32_t flags);

// Frees a collection and releases what it holds (PropertyListCollections.cpp).
void PLDestroyArray(PLArrayOpaque *array);
void PLDestroyDictionary(PLDictionaryOpaque *dictionary);
