// The property-list calls of the platform that the library does not export:
// making containers and constant strings, formatting, and the standard callbacks.
#pragma once

#include "platform/PropertyList.h"

#ifdef __cplusplus
#include <type_traits>

extern "C" {
#endif

PLIndex PLGetRetainCount(PLTypeRef object);

// ---- the standard callbacks ----------------------------------------------------
// Containers made with them retain what they hold.
typedef struct PLArrayCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
} PLArrayCallBacks;
typedef struct PLDictionaryKeyCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
    uintptr_t (*hash)(PLTypeRef value);
} PLDictionaryKeyCallBacks;
typedef struct PLDictionaryValueCallBacks {
    PLIndex version;
    PLTypeRef (*retain)(PLAllocatorRef allocator, PLTypeRef value);
    void (*release)(PLAllocatorRef allocator, PLTypeRef value);
    Boolean (*equal)(PLTypeRef a, PLTypeRef b);
} PLDictionaryValueCallBacks;
extern const PLArrayCallBacks kPLTypeArrayCallBacks;
extern const PLDictionaryKeyCallBacks kPLTypeDictionaryKeyCallBacks;
extern const PLDictionaryValueCallBacks kPLTypeDictionaryValueCallBacks;

// ---- strings -------------------------------------------------------------------
// PLSTR("text") gives a constant string for a literal.
PLStringRef PLStringMakeConstant(const char *literal);  // interned; never freed
#define PLSTR(literal) PLStringMakeConstant("" literal "")
// printf-style: %d %i %u %x %X %ld %lu %lld %llu %zu %s %c %p %%, with flags,
// width and precision. The result has whatever length the text needs.
PLStringRef PLStringCreateWithFormat(PLAllocatorRef allocator, const void *formatOptions,
                                     PLStringRef format, ...);

// ---- arrays --------------------------------------------------------------------
// capacity 0 means no limit; a positive capacity is the most elements it takes.
PLMutableArrayRef PLArrayCreateMutable(PLAllocatorRef allocator, PLIndex capacity,
                                       const PLArrayCallBacks *callBacks);
void PLArrayAppendValue(PLMutableArrayRef array, PLTypeRef value);

// ---- dictionaries --------------------------------------------------------------
PLDictionaryRef PLDictionaryCreate(PLAllocatorRef allocator, const void **keys,
                                   const void **values, PLIndex count,
                                   const PLDictionaryKeyCallBacks *keyCallBacks,
                                   const PLDictionaryValueCallBacks *valueCallBacks);
// A dictionary with the standard callbacks whose value at urlIndex is a new file
// URL of the path, as PLURLCreateFromFileSystemRepresentation makes it
// (values[urlIndex] is not read). The dictionary and the URL are made in one
// allocation, yet stay objects of their own: each has its own count, either may
// be retained and released without the other, and the memory goes back once
// neither is held. At most four entries; null when the path makes no URL.
PLDictionaryRef PLDictionaryCreateWithFileURL(PLAllocatorRef allocator, const void **keys,
                                              const void **values, PLIndex count, PLIndex urlIndex,
                                              const UInt8 *path, PLIndex pathLength,
                                              Boolean isDirectory);

#ifdef __cplusplus
}

// The format call with the type of every argument carried along, which C++
// callers reach through the overload below: an integer of any width is formatted
// by its value under any integer conversion ("%ld" of an OSStatus gives its signed
// value), and an argument missing or of the wrong kind for its conversion answers
// null instead of reading what was not passed.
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
#endif
