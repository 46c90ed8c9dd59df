// Memory blocks, growable byte buffers and length-prefixed texts: the toolkit
// hands menu bars out as blocks and takes alert texts length-prefixed; the wire
// form's buffers grow. Nothing here needs a display.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

// A relocatable block of bytes: a pointer to the pointer to the bytes.
typedef char **Handle;

// Length-prefixed text of at most 255 bytes of UTF-8.
typedef unsigned char Str255[256];
typedef const unsigned char *ConstStr255Param;

// Grows the buffer of *bytes (*capacity bytes, malloc'ed, or null) to hold needed
// bytes: to twice its room when that is more, but never beyond most (at least
// needed). kStatusOutOfMemory leaves the buffer as it was.
// (Inline: the wire form's code is also built alone, for its tests and fuzzers.)
inline OSStatus GrowBytes(UInt8 **bytes, size_t *capacity, size_t needed, size_t most) {
    size_t grown = *capacity * 2 > needed ? *capacity * 2 : needed;
    grown = grown < most ? grown : most;
    UInt8 *larger = (UInt8 *)realloc(*bytes, grown);

    if (larger == nullptr) {
        return kStatusOutOfMemory;
    }
    *bytes = larger;
    *capacity = grown;
    return noErr;
}

Handle NewHandle(Size byteCount);  // zero-filled; null when out of memory
Size GetHandleSize(Handle handle);
void DisposeHandle(Handle handle);  // accepts null

// Copies a zero-terminated text into a length-prefixed one, cut at 255 bytes.
void CopyCStringToPascal(const char *source, Str255 destination);
