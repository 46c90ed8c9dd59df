// The system-information query.
//
// Gestalt answers facts about the running system by selector. The one offered is
// the system version ('sysv'): packed decimal digits, the major version in the
// upper byte, then the minor version and the patch level in the two lower
// nibbles, so 0x1040 is version 10.4.0.
#pragma once

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

enum : OSType { gestaltSystemVersion = 'sysv' };

// The version this platform reports for itself.
enum : int32_t { kSystemVersion = 0x1040 };

// 0 and the answer for a known selector; kStatusParamError for any other, with
// *response left as it was.
OSErr Gestalt(OSType selector, int32_t *response);

// For tests only: makes Gestalt answer version for 'sysv' from now on, so that a
// program's reaction to an older or newer system can be exercised. 0 restores the
// platform's own version.
void GestaltSetSystemVersionForTesting(int32_t version);
