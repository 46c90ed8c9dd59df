// Finding and starting applications.
//
// Applications declare themselves in XDG application entries
// (applications/*.desktop under $XDG_DATA_HOME and each of $XDG_DATA_DIRS) with
// the key X-Quarvel-Signature holding their four-character signature and Exec
// naming the program by absolute path as its first argument. After those
// directories comes the platform's own data directory, beside the library.
#pragma once

#include "platform/PlatformTypes.h"
#include "platform/values/PropertyListPrivate.h"
#include "platform/Status.h"

// The first application, in XDG data-directory order, whose entry carries
// inCreator. inBundleID and inName must be null. outAppRef and outAppURL may be
// null. kStatusApplicationNotFound when none does.
OSStatus RQFindApplicationForInfo(OSType inCreator, PLStringRef inBundleID, PLStringRef inName,
                                  FSRef *outAppRef, PLURLRef *outAppURL);

enum : OptionBits { kRQLaunchDefaults = 1 };

struct RQApplicationParameters {
    uint32_t version;          // 0
    OptionBits flags;          // kRQLaunchDefaults
    const FSRef *application;  // the program to start
    void *asyncLaunchRefCon;   // null
    PLDictionaryRef environment;  // null: the caller's environment
    PLArrayRef argv;              // null: no arguments
    const void *initialEvent;     // null
};

// Starts the application detached (own session, standard streams on /dev/null, no
// inherited descriptors but the readiness pipe) and waits until it has registered
// and listens. On 0, *psn names the serving process: the new one, or, when another
// process of the same signature won a race and the new one stepped aside, that
// one. *psn is written only on success. Only the fields' documented values are
// offered; anything else is kStatusParamError. kStatusLaunchExited when the program
// ended before it was ready, kStatusLaunchTimeout when it was not ready in 10 s.
OSStatus RQOpenApplication(const RQApplicationParameters *appParams, ProcessSerialNumber *psn);
