// Memory blocks and length-prefixed texts: the toolkit hands menu bars out as
// blocks and takes alert texts length-prefixed. Nothing here needs a display.
#pragma once

#include "PlatformTypes.h"

// A relocatable block of bytes: a pointer to the pointer to the bytes.
typedef char **Handle;

// Length-prefixed text of at most 255 bytes of UTF-8.
typedef unsigned char Str255[256];
typedef const unsigned char *ConstStr255Param;

Handle NewHandle(Size byteCount);  // zero-filled; null when out of memory
Size GetHandleSize(Handle handle);
void DisposeHandle(Handle handle);  // accepts null

// Copies a zero-terminated text into a length-prefixed one, cut at 255 bytes.
void CopyCStringToPascal(const char *source, Str255 destination);
