// The file-reference calls of the platform that the library does not export.
#pragma once

#include "Files.h"

#ifdef __cplusplus
extern "C" {
#endif

// FSRefMakePath that also tells, when isDirectory is not null, whether the
// object is a directory (written only on success).
OSStatus FSRefMakePathAndKind(const FSRef *ref, UInt8 *path, uint32_t maxPathSize,
                              Boolean *isDirectory);

// Whether an object is at the absolute path (one stat, following links, as
// FSPathMakeRef looks): 0 and, when isDirectory is not null, whether it is a
// directory; kStatusPathInvalid for a relative or over-long path, else the status
// of the failed look-up. Makes no reference, so nothing is kept for the path.
OSStatus FSPathGetKind(const UInt8 *path, Boolean *isDirectory);

// Between FSBeginFreshReferences and the matching FSEndFreshReferences the calling
// thread promises to change nothing in the file system between making a reference
// with FSPathMakeRef and its next use. The first use of the reference the thread
// made last then answers what the making found, without looking at the object a
// second time; any other reference, and a later use, is checked as usual (an
// answer of kStatusBufferTooSmall is no use). Pairs nest; each thread has its own.
void FSBeginFreshReferences(void);
void FSEndFreshReferences(void);

#ifdef __cplusplus
}
#endif
