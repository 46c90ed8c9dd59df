// Quarvel: read and edit the current user's login items.
//
// Every call is one request to the Tolvane agent, which is started when it is not
// running. Positions count from 0. Each call returns 0 or a status (see
// platform/Status.h and StatusDescription).
//
// Threads: each call runs wholly on the calling thread, starts no thread and keeps
// nothing once it returns, so calls may be made from any thread, also at the same
// time. A call blocks its thread for the agent's launch, when one is needed, then
// for at most 5 seconds waiting for the reply (then kOVErrTimeout).
// Cancellation is deferred: a call disables the calling thread's cancellation
// while it runs and restores the caller's state before it returns, so a thread
// cancelled inside a call is cancelled at its next cancellation point after the
// call, which has then released all it held.
//
// Misuse that is a programming error ends the process by a failed assertion (a
// message on standard error, then abort): a null itemsPtr, FSRef or URL, a list
// variable that is not null on entry, a negative position.
//
// The interface is C: this header and the ones it includes are plain C99 and are
// read by C++ as well. libquarvel.so exports these calls, those of the headers
// below and nothing else, each with symbol version QUARVEL_0.
#pragma once

#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "platform/Status.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUARVEL_BUILDING_LIBRARY)
#define QV_EXPORT __attribute__((visibility("default")))
#else
#define QV_EXPORT
#endif

// The keys of an item dictionary: "URL" (a PLURLRef, the item's file URL) and
// "Hidden" (kPLBooleanTrue or kPLBooleanFalse).
extern QV_EXPORT const PLStringRef kQVItemURLKey;
extern QV_EXPORT const PLStringRef kQVItemHiddenKey;

// On 0, *itemsPtr (null on entry) holds a new array of item dictionaries in the
// agent's order; the caller releases it once with PLRelease.
QV_EXPORT OSStatus QVCopyLoginItems(PLArrayRef *itemsPtr);

// Adds the object at the end of the login items, hidden at login when hideIt.
QV_EXPORT OSStatus QVAddRefAtEnd(const FSRef *item, Boolean hideIt);
// The same for a file URL; kStatusFileNotFound (-43) when it names nothing.
QV_EXPORT OSStatus QVAddURLAtEnd(PLURLRef item, Boolean hideIt);

// Removes the login item at itemIndex (0 is the first).
QV_EXPORT OSStatus QVRemove(PLIndex itemIndex);

#ifdef __cplusplus
}
#endif
