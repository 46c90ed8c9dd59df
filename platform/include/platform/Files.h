// File-system references.
//
// An FSRef names an existing object by its absolute path. Its 80 bytes hold the
// object's device and inode number and the path itself, or for a path longer than
// 48 bytes a handle into a per-process table of paths, so that any path length
// fits and a reference whose object was replaced is recognised. See Files.cpp.
//
// Part of the installed interface: plain C99, also read by C++. The platform's
// other file calls are in FilesPrivate.h.
#pragma once

#include "platform/PlatformTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 and the reference when an object exists at the zero-terminated path, else a
// nonzero status. When isDirectory is not null it receives whether the object is
// a directory.
OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

// 0 and the zero-terminated path in buffer; kStatusBufferTooSmall when the path
// and its terminator do not fit maxPathSize bytes (nothing useful is written).
OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, uint32_t maxPathSize);

#ifdef __cplusplus
}
#endif
