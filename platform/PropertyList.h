// Reference-counted property-list objects: strings, booleans, URLs, arrays and
// dictionaries.
//
// Ownership: a call with Create in its name returns a reference that the caller
// owns and gives up with PLRelease; a call with Get in its name returns one that
// the caller does not own. Containers made with the standard callbacks retain
// what they hold. Constant strings (PLSTR) and the two shared booleans are never
// created or freed: retaining and releasing them does nothing.
//
// Objects are not thread-safe beyond their reference counts, which are atomic.
#pragma once

#include <type_traits>

#include "PlatformTypes.h"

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

#define kPLAllocatorDefault ((PLAllocatorRef) nullptr)

// ---- every object --------------------------------------------------------------
PLTypeRef PLRetain(PLTypeRef object);  // answers object
void PLRelease(PLTypeRef object);      // object must not be null
PLIndex PLGetRetainCount(PLTypeRef object);
PLTypeID PLGetTypeID(PLTypeRef object);
Boolean PLEqual(PLTypeRef a, PLTypeRef b);  // by content for strings, booleans, URLs

// ---- the standard callbacks ----------------------------------------------------
struct PLArrayCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
};
struct PLDictionaryKeyCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
    uintptr_t (*hash)(PLTypeRef value);
};
struct PLDictionaryValueCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
};
extern const PLArrayCallBacks kPLTypeArrayCallBacks;
extern const PLDictionaryKeyCallBacks kPLTypeDictionaryKeyCallBacks;
extern const PLDictionaryValueCallBacks kPLTypeDictionaryValueCallBacks;

// ---- strings -------------------------------------------------------------------
// UTF-8 text. PLSTR("text") gives a constant string for a literal.
PLTypeID PLStringGetTypeID(void);
PLStringRef PLStringMakeConstant(const char *literal);  // interned; never freed
#define PLSTR(literal) PLStringMakeConstant("" literal "")
PLStringRef PLStringCreateWithBytes(PLAllocatorRef allocator, const UInt8 *bytes, PLIndex count);
// printf-style: %d %i %u %x %X %ld %lu %lld %llu %zu %s %c %p %%, with flags,
// width and precision. The result has whatever length the text needs.
PLStringRef PLStringCreateWithFormat(PLAllocatorRef allocator, const void *formatOptions,
                                     PLStringRef format, ...);
// The same with the type of every argument carried along, which C++ callers
// reach through the overload below: an integer of any width is formatted by its
// value under any integer conversion ("%ld" of an OSStatus gives its signed
// value), and an argument missing or of the wrong kind for its conversion
// answers null instead of reading what was not passed.
struct PLFormatArgument {
    enum Kind : uint8_t { kSigned, kUnsigned, kFloating, kText, kPointer } kind;
    union {
        long long signedValue;
        unsigned long long unsignedValue;
        double floatingValue;
        const char *text;
        const void *pointer;
    };
};
PLStringRef PLStringCreateWithFormatArguments(PLAllocatorRef allocator, const void *formatOptions,
                                              PLStringRef format, const PLFormatArgument *arguments,
                                              PLIndex count);
template <typename Value>
inline PLFormatArgument PLMakeFormatArgument(Value value) {
    PLFormatArgument argument = {};
    if constexpr (std::is_enum_v<Value>) {
        argument = PLMakeFormatArgument(static_cast<std::underlying_type_t<Value>>(value));
    } else if constexpr (std::is_integral_v<Value> && std::is_signed_v<Value>) {
        argument.kind = PLFormatArgument::kSigned;
        argument.signedValue = value;
    } else if constexpr (std::is_integral_v<Value>) {
        argument.kind = PLFormatArgument::kUnsigned;
        argument.unsignedValue = value;
    } else if constexpr (std::is_floating_point_v<Value>) {
        argument.kind = PLFormatArgument::kFloating;
        argument.floatingValue = value;
    } else if constexpr (std::is_same_v<std::decay_t<Value>, const char *> ||
                         std::is_same_v<std::decay_t<Value>, char *>) {
        argument.kind = PLFormatArgument::kText;
        argument.text = value;
    } else {
        static_assert(std::is_pointer_v<Value> || std::is_null_pointer_v<Value>,
                      "a format argument is an integer, a floating value, text or a pointer");
        argument.kind = PLFormatArgument::kPointer;
        argument.pointer = (const void *)value;
    }
    return argument;
}
template <typename... Values>
inline PLStringRef PLStringCreateWithFormat(PLAllocatorRef allocator, const void *formatOptions,
                                            PLStringRef format, Values... values) {
    const PLFormatArgument arguments[sizeof...(Values) + 1] = {PLMakeFormatArgument(values)..., {}};
    return PLStringCreateWithFormatArguments(allocator, formatOptions, format, arguments,
                                             (PLIndex)sizeof...(Values));
}
PLIndex PLStringGetLength(PLStringRef string);           // bytes of UTF-8
const char *PLStringGetCStringPtr(PLStringRef string);  // zero-terminated, owned by the string

// ---- booleans ------------------------------------------------------------------
extern const PLBooleanRef kPLBooleanTrue;
extern const PLBooleanRef kPLBooleanFalse;
PLTypeID PLBooleanGetTypeID(void);
Boolean PLBooleanGetValue(PLBooleanRef boolean);

// ---- arrays --------------------------------------------------------------------
PLTypeID PLArrayGetTypeID(void);
// capacity 0 means no limit; a positive capacity is the most elements it takes.
PLMutableArrayRef PLArrayCreateMutable(PLAllocatorRef allocator, PLIndex capacity,
                                       const PLArrayCallBacks *callBacks);
void PLArrayAppendValue(PLMutableArrayRef array, PLTypeRef value);
PLIndex PLArrayGetCount(PLArrayRef array);
PLTypeRef PLArrayGetValueAtIndex(PLArrayRef array, PLIndex index);  // index below the count

// ---- dictionaries --------------------------------------------------------------
PLTypeID PLDictionaryGetTypeID(void);
PLDictionaryRef PLDictionaryCreate(PLAllocatorRef allocator, const void **keys,
                                   const void **values, PLIndex count,
                                   const PLDictionaryKeyCallBacks *keyCallBacks,
                                   const PLDictionaryValueCallBacks *valueCallBacks);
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
