// Feeds arbitrary bytes to the wire decoder. Whatever decodes must encode back to
// exactly the bytes it came from (the encoding of a value is unique), and that
// encoding must decode again.
#include <stdlib.h>
#include <string.h>

#include "platform/Events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OVDesc decoded = kOVNull;
    OVDesc again = kOVNull;
    UInt8 *buffer = nullptr;
    size_t encodedSize = 0, capacity = 0;

    OSStatus err = OVWireDecode(data, size, &decoded);
    if (err == noErr) {
        if (OVWireEncode(&decoded, &buffer, &encodedSize, &capacity) != noErr) {
            abort();  // a decoded value must always encode
        }
        if (encodedSize != size || memcmp(buffer, data, size) != 0) {
            abort();  // not the bytes it came from
        }
        if (OVWireDecode(buffer, encodedSize, &again) != noErr) {
            abort();
        }
    } else if (decoded.dataHandle != nullptr || decoded.descriptorType != typeNull) {
        abort();  // a failed decode must leave the result untouched
    }
    free(buffer);
    OVDisposeDesc(&again);
    OVDisposeDesc(&decoded);
    return 0;
}
