// The file-reference calls of the platform that the library does not export.
#pragma once

#include <limits.h>
#include <stddef.h>

#include "platform/Files.h"

#ifdef __cplusplus
extern "C" {
#endif

// FSRefMakePath that also tells, when isDirectory is not null, whether the
// object is a directory (written only on success).
OSStatus FSRefMakePathAndKind(const FSRef *ref, UInt8 *path, uint32_t maxPathSize,
                              Boolean *isDirectory);

// Whether an object is at the absolute path of length bytes (zero-terminated after
// them), as stat tells, following links: 0 and, when isDirectory is not null,
// whether it is a directory; kStatusPathInvalid for a relative or over-long path or
// one holding a zero byte, else the status of the failed look-up. Makes no
// reference, so nothing is kept for the path. lookup, when not null, is a run of
// look-ups begun with FSKindLookupBegin: a path's last component is then looked up
// relative to its directory, opened once for as long as the paths that follow
// share it, so that the items of one directory walk its path once. The run holds
// that directory, never an answer: each path is looked up when it is asked for.
typedef struct FSKindLookup {
    int directory;  // -1: none open
    Boolean isDirectoryMissing;  // the directory below could not be opened
    uint32_t directoryLength;
    UInt8 directoryPath[PATH_MAX];
} FSKindLookup;

void FSKindLookupBegin(FSKindLookup *lookup);
OSStatus FSPathGetKind(FSKindLookup *lookup, const UInt8 *path, size_t length,
                       Boolean *isDirectory);
// Closes what the run holds.
void FSKindLookupEnd(FSKindLookup *lookup);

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
