// Feeds arbitrary bytes to the wire decoder. Whatever decodes must encode back to
// exactly the bytes it came from (the encoding of a value is unique), and that
// encoding must decode again. A decoded list written again item by item must give
// the same bytes as well, and the bytes decode alike when they trickle in with a
// list received item by item.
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

// The message arriving a few bytes at a time (the count taken from its first
// byte), into the smallest buffer a source may have.
struct Trickle {
    const uint8_t *data;
    size_t size;
    size_t offset;
    size_t step;
    UInt8 buffer[13];
};

OSStatus FillFromTrickle(void *refcon, UInt8 *buffer, size_t capacity, size_t *received) {
    Trickle *trickle = (Trickle *)refcon;
    size_t count = trickle->size - trickle->offset;
    count = count < capacity ? count : capacity;
    count = count < trickle->step ? count : trickle->step;
    memcpy(buffer, trickle->data + trickle->offset, count);
    trickle->offset += count;
    *received = count;
    return noErr;
}

// The items received, kept to be put back where their list was left empty.
OSStatus KeepItem(const OVDesc *item, void *refcon) {
    return OVPutDesc((OVDescList *)refcon, 0, item);
}

// Decoded trickling in, with the direct object's items received one at a time,
// the message fails exactly as it fails whole; when it decodes, putting the items
// back gives the value decoded whole.
void CheckTrickling(const uint8_t *data, size_t size, OSStatus wholeStatus,
                    const OVDesc *whole) {
    Trickle trickle = {data, size, 0, size > 0 ? (size_t)(data[0] % 16) + 1 : 1, {}};
    OVWireSource source = {FillFromTrickle, &trickle, trickle.buffer, sizeof trickle.buffer};
    OVDesc decoded = kOVNull;
    OVDesc items = kOVNull;
    OSStatus receiverStatus = noErr;
    if (OVCreateList(nullptr, 0, false, &items) != noErr) {
        abort();
    }
    OSStatus err = OVWireDecodeReceiving(&source, size, keyOVDirectObject, KeepItem, &items,
                                         &decoded, &receiverStatus);
    if (err != wholeStatus || trickle.offset > size || receiverStatus != noErr) {
        abort();
    }
    if (err == noErr && whole->descriptorType == typeOVEvent) {
        for (int32_t index = 0; index < decoded.dataHandle->itemCount; index++) {
            OVDescItem *item = &decoded.dataHandle->items[index];
            if (item->keyword == keyOVDirectObject && OVDescKind(&item->desc) == kOVKindList) {
                OVDisposeDesc(&item->desc);  // the empty list left in its place
                OVShareDesc(&items, &item->desc);
                break;
            }
        }
        UInt8 *buffer = nullptr;
        size_t encodedSize = 0, capacity = 0;
        if (OVWireEncode(&decoded, &buffer, &encodedSize, &capacity) != noErr ||
            encodedSize != size || memcmp(buffer, data, size) != 0) {
            abort();
        }
        free(buffer);
    }
    OVDisposeDesc(&items);
    OVDisposeDesc(&decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OVDesc decoded = kOVNull;
    OVDesc again = kOVNull;
    UInt8 *buffer = nullptr;
    size_t encodedSize = 0, capacity = 0;

    OSStatus err = OVWireDecode(data, size, &decoded);
    CheckTrickling(data, size, err, &decoded);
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
