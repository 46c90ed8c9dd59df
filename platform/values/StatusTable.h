// The table behind StatusDescription: every status of Status.h with its name and
// its text, in the order of Status.h. For the platform and its tests; programs
// use StatusDescription.
#pragma once

#include <stddef.h>

#include "platform/Status.h"

struct StatusTableEntry {
    OSStatus status;
    const char *name;  // as Status.h spells it
    const char *text;
};

extern const StatusTableEntry kStatusTable[];
extern const size_t kStatusTableCount;
