// File-system references.
//
// An FSRef names an existing object by its absolute path. Its 80 bytes hold the
// object's device and inode number and the path itself, or for a path longer than
// 48 bytes a handle into a per-process table of paths, so that any path length
// fits and a reference whose object was replaced is recognised. See Files.cpp.
#pragma once

#include "PlatformTypes.h"

// 0 and the reference when an object exists at the zero-terminated path, else a
// nonzero status. When isDirectory is not null it receives whether the object is
// a directory.
OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

// 0 and the zero-terminated path in buffer; kStatusBufferTooSmall when the path
// and its terminator do not fit maxPathSize bytes (nothing useful is written).
OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, uint32_t maxPathSize);

// FSRefMakePath that also tells, when isDirectory is not null, whether the
// object is a directory (written only on success).
OSStatus FSRefMakePathAndKind(const FSRef *ref, UInt8 *path, uint32_t maxPathSize,
                              Boolean *isDirectory);

// Between FSBeginFreshReferences and the matching FSEndFreshReferences the calling
// thread promises to change nothing in the file system between making a reference
// with FSPathMakeRef and its next use. The first use of the reference the thread
// made last then answers what the making found, without looking at the object a
// second time; any other reference, and a later use, is checked as usual (an
// answer of kStatusBufferTooSmall is no use). Pairs nest; each thread has its own.
void FSBeginFreshReferences(void);
void FSEndFreshReferences(void);
