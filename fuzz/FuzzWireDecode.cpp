// Feeds arbitrary bytes to the wire decoder. Whatever decodes must encode back to
// exactly the bytes it came from (the encoding of a value is unique), and that
// encoding must decode again. A decoded list written again item by item must give
// the same bytes as well.
#include <stdlib.h>
#include <string.h>

#include "platform/events/Events.h"
#include "platform/events/EventsInternal.h"

namespace {

// The items of a decoded list, written one at a time, are the list's bytes.
void CheckListWrittenItemByItem(const OVDesc *decoded, const UInt8 *data, size_t size) {
    if (decoded->descriptorType == typeOVList && OVDescKind(decoded) == kOVKindList) {
        OVWireListWriter writer = {};
        if (OVWireListBegin(1, &writer) != noErr) {
            abort();
        }
        for (int32_t index = 0; index < decoded->dataHandle->itemCount; index++) {
            if (OVWireListAppend(&writer, &decoded->dataHandle->items[index].desc) != noErr) {
                abort();  // an item the whole list could carry
            }
        }
        if (writer.size != size || memcmp(writer.buffer, data, size) != 0) {
            abort();
        }
        free(writer.buffer);
    }
}

}  // namespace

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
        CheckListWrittenItemByItem(&decoded, data, size);
    } else if (decoded.dataHandle != nullptr || decoded.descriptorType != typeNull) {
        abort();  // a failed decode must leave the result untouched
    }
    free(buffer);
    OVDisposeDesc(&again);
    OVDisposeDesc(&decoded);
    return 0;
}
