// The property-list objects' layout, shared by the files that make and use them.
// Not part of the platform's interface.
//
// Every object starts with the same header: its type, its flags and an atomic
// reference count. Constant objects (interned strings, the two booleans) carry a
// flag that makes retain and release do nothing. A URL is one allocation that
// holds its path bytes and its text; the text is a string object embedded in
// the URL whose retain and release act on the URL, so that a caller may keep the
// string of a URL as long as it likes.
//
// Objects made together (a dictionary and the URL it holds) may share one
// allocation, a block: each keeps its own header and count, and the block is
// freed when the last of them is destroyed.
#pragma once

#include <atomic>

#include "platform/values/Hash.h"
#include "platform/values/PropertyListPrivate.h"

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
    kPLObjectInBlock = 4,   // lies in a block; the flags' upper bits give its place
    kPLBlockOffsetShift = 8,
};

// The start of a block that holds objects made together: how many of them are
// not destroyed yet. The objects follow it, each at a multiple of 8 bytes.
struct PLObjectBlock {
    std::atomic<int32_t> liveObjects;
};
enum : size_t { kPLBlockHeaderSize = 8 };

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

// Marks an object as lying offset bytes after the start of its block.
inline void PLPlaceInBlock(PLObjectHeader *header, size_t offset) {
    header->flags |= kPLObjectInBlock | (uint32_t)(offset << kPLBlockOffsetShift);
}

// Gives back the memory of a destroyed object: its own allocation, or its share
// of a block, which is freed with the last object in it.
void PLFreeObjectMemory(PLTypeRef object);

// ---- URLs ---------------------------------------------------------------------------
// What a URL of a path takes: measured first, so that it can be placed in memory
// that holds other objects too.
struct PLURLLayout {
    bool isDirectory;
    bool addsSlash;   // a directory's path without its '/'
    bool sharesPath;  // the text is "file://" and the path as it is
    size_t escapedCount;
    size_t textLength;
    size_t size;  // of the URL object and its bytes
};
// False for a path that makes no URL (relative, empty, holding a zero byte).
bool PLMeasureURL(const UInt8 *path, size_t length, bool isDirectory, PLURLLayout *layout);
// Makes the URL, with one reference, in layout.size bytes of memory.
PLURLOpaque *PLPlaceURL(void *memory, const UInt8 *path, size_t length, const PLURLLayout *layout);

// ---- dictionaries -------------------------------------------------------------------
// The bytes that a dictionary of count entries takes, with its slots and the
// callbacks it copies; 0 when it cannot be made.
size_t PLMeasureDictionary(PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                           const PLDictionaryValueCallBacks *valueCallBacks);
// Makes the dictionary, with one reference, in that many bytes of memory; the
// keys and values are checked and retained as PLDictionaryCreate does.
PLDictionaryOpaque *PLPlaceDictionary(void *memory, const void **keys, const void **values,
                                      PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                                      const PLDictionaryValueCallBacks *valueCallBacks);

// A string object of count bytes, its text copied from bytes when not null; null
// when out of memory or too long (PropertyListStrings.cpp).
PLStringOpaque *PLAllocateString(const char *bytes, size_t count, uint32_t flags);

// Frees a collection and releases what it holds (PropertyListCollections.cpp).
void PLDestroyArray(PLArrayOpaque *array);
void PLDestroyDictionary(PLDictionaryOpaque *dictionary);
