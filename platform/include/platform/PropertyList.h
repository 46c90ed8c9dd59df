// Reference-counted property-list objects: strings, booleans, URLs, arrays and
// dictionaries.
//
// Ownership: a call with Create in its name returns a reference that the caller
// owns and gives up with PLRelease; a call with Get in its name returns one that
// the caller does not own. Containers retain what they hold. Constant strings and
// the two shared booleans are never created or freed: retaining and releasing
// them does nothing.
//
// Objects are not thread-safe beyond their reference counts, which are atomic.
//
// Part of the installed interface: plain C99, also read by C++. It holds the calls
// that a caller of the library needs to read a result and to make the URL it
// passes; the platform's other property-list calls are in PropertyListPrivate.h.
#pragma once

#include "platform/PlatformTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PLIndex;
typedef uintptr_t PLTypeID;
typedef OptionBits PLOptionFlags;

typedef const void *PLTypeRef;
typedef const struct PLAllocatorOpaque *PLAllocatorRef;  // only the default (null) is used
typedef const struct PLStringOpaque *PLStringRef;
typedef const struct PLBooleanOpaque *PLBooleanRef;
typedef const struct PLURLOpaque *PLURLRef;
typedef const struct PLArrayOpaque *PLArrayRef;
typedef struct PLArrayOpaque *PLMutableArrayRef;
typedef const struct PLDictionaryOpaque *PLDictionaryRef;

#define kPLAllocatorDefault ((PLAllocatorRef)0)

// ---- every object --------------------------------------------------------------
PLTypeRef PLRetain(PLTypeRef object);  // answers object
void PLRelease(PLTypeRef object);      // object must not be null
PLTypeID PLGetTypeID(PLTypeRef object);
Boolean PLEqual(PLTypeRef a, PLTypeRef b);  // by content for strings, booleans, URLs

// ---- strings -------------------------------------------------------------------
// UTF-8 text.
PLTypeID PLStringGetTypeID(void);
PLStringRef PLStringCreateWithBytes(PLAllocatorRef allocator, const UInt8 *bytes, PLIndex count);
PLIndex PLStringGetLength(PLStringRef string);           // bytes of UTF-8
const char *PLStringGetCStringPtr(PLStringRef string);  // zero-terminated, owned by the string

// ---- booleans ------------------------------------------------------------------
extern const PLBooleanRef kPLBooleanTrue;
extern const PLBooleanRef kPLBooleanFalse;
PLTypeID PLBooleanGetTypeID(void);
Boolean PLBooleanGetValue(PLBooleanRef boolean);

// ---- arrays --------------------------------------------------------------------
PLTypeID PLArrayGetTypeID(void);
PLIndex PLArrayGetCount(PLArrayRef array);
PLTypeRef PLArrayGetValueAtIndex(PLArrayRef array, PLIndex index);  // index below the count

// ---- dictionaries --------------------------------------------------------------
PLTypeID PLDictionaryGetTypeID(void);
PLIndex PLDictionaryGetCount(PLDictionaryRef dictionary);
PLTypeRef PLDictionaryGetValue(PLDictionaryRef dictionary, PLTypeRef key);  // or null

// ---- URLs ----------------------------------------------------------------------
// File URLs: "file://" and the path, percent-encoded where URL syntax needs it,
// so that every path, UTF-8 or not, round-trips exactly. A directory's URL ends
// with '/'.
PLTypeID PLURLGetTypeID(void);
PLURLRef PLURLCreateFromFSRef(PLAllocatorRef allocator, const FSRef *ref);
PLURLRef PLURLCreateFromFileSystemRepresentation(PLAllocatorRef allocator, const UInt8 *buffer,
                                                 PLIndex bufLen, Boolean isDirectory);
// A file URL from its text; null when the text is no file URL.
PLURLRef PLURLCreateWithString(PLAllocatorRef allocator, PLStringRef text);
Boolean PLURLGetFSRef(PLURLRef url, FSRef *ref);  // true when the URL names an existing object
PLStringRef PLURLGetString(PLURLRef url);         // owned by the URL
// The path bytes that the URL stands for, without terminator; owned by the URL.
const UInt8 *PLURLGetFileSystemBytes(PLURLRef url, PLIndex *count);
Boolean PLURLHasDirectoryPath(PLURLRef url);

#ifdef __cplusplus
}
#endif
