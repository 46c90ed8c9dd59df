// The system-information query. See SystemInfo.h.
#include "platform/process/SystemInfo.h"

#include <atomic>

// 0 while no test has asked for another version.
static std::atomic<int32_t> gSystemVersionForTesting{0};

OSErr Gestalt(OSType selector, int32_t *response) {
    OSErr err = noErr;
    int32_t answer = 0;

    if (response == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        if (selector == gestaltSystemVersion) {
            answer = gSystemVersionForTesting.load();
            if (answer == 0) {
                answer = kSystemVersion;
            }
        } else {
            err = kStatusParamError;
        }
    }
    if (err == noErr) {
        *response = answer;
    }
    return err;
}

void GestaltSetSystemVersionForTesting(int32_t version) {
    gSystemVersionForTesting.store(version);
}
