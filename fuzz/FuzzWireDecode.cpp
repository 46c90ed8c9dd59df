// Feeds arbitrary bytes to the wire decoder. Whatever decodes must encode back to
// exactly the bytes it came from (the encoding of a value is unique), and that
// encoding must decode again. The same bytes decoded as they would arrive, in
// chunks and with a list taken item by item, must fail exactly as they fail whole,
// and otherwise give the same items and the same rest.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/Events.h"
#include "platform/EventsInternal.h"

namespace {

struct ChunkSource {
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t chunk;
};

OSStatus GiveChunk(void *refcon, UInt8 *buffer, size_t capacity, size_t *received) {
    ChunkSource *source = (ChunkSource *)refcon;
    size_t count = source->size - source->at;
    count = count < capacity ? count : capacity;
    count = count < source->chunk ? count : source->chunk;
    memcpy(buffer, source->data + source->at, count);
    source->at += count;
    *received = count;
    return noErr;
}

OSStatus KeepItem(const OVDesc *item, int32_t, int32_t, void *refcon) {
    std::vector<OVDesc> *items = (std::vector<OVDesc> *)refcon;
    OVDesc kept = kOVNull;
    OSStatus err = OVDuplicateDesc(item, &kept);
    if (err == noErr) {
        items->push_back(kept);
    }
    return err;
}

std::vector<UInt8> EncodeOrAbort(const OVDesc *desc) {
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    if (OVWireEncode(desc, &buffer, &size, &capacity) != noErr) {
        abort();
    }
    std::vector<UInt8> bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

// The place of the parameter that a receiver of the direct object takes: the first
// direct object that is a list, or -1.
int32_t ReceivedParameter(const OVDesc *event) {
    int32_t found = -1;
    if (event->descriptorType == typeOVEvent) {
        for (int32_t index = 0; found < 0 && index < event->dataHandle->itemCount; index++) {
            const OVDescItem *item = &event->dataHandle->items[index];
            if (item->keyword == keyOVDirectObject && OVDescKind(&item->desc) == kOVKindList) {
                found = index;
            }
        }
    }
    return found;
}

void CheckArriving(const uint8_t *data, size_t size, OSStatus whole, const OVDesc *decoded) {
    // Chunks smaller than most messages, so that values are read again as more comes.
    size_t chunk = 16 + size % 23;
    ChunkSource source = {data, size, 0, chunk};
    std::vector<OVDesc> items;
    OVListReceiver receiver = {keyOVDirectObject, KeepItem, &items};
    OVDesc arriving = kOVNull;
    OSStatus err = OVWireDecodeFrom(GiveChunk, &source, size, chunk, &receiver, &arriving);
    if (err != whole) {
        abort();  // fails otherwise than whole
    }
    if (err == noErr) {
        int32_t place = ReceivedParameter(decoded);
        if (place >= 0) {
            const OVDesc *list = &decoded->dataHandle->items[place].desc;
            if ((size_t)list->dataHandle->itemCount != items.size()) {
                abort();
            }
            for (size_t index = 0; index < items.size(); index++) {
                if (EncodeOrAbort(&items[index]) !=
                    EncodeOrAbort(&list->dataHandle->items[index].desc)) {
                    abort();  // another item than the one sent
                }
            }
            OVDesc *emptied = &arriving.dataHandle->items[place].desc;
            if (OVDescKind(emptied) != kOVKindList || emptied->dataHandle->itemCount != 0) {
                abort();
            }
            OVDisposeDesc(emptied);
            OVShareDesc(list, emptied);
        } else if (!items.empty()) {
            abort();
        }
        std::vector<UInt8> again = EncodeOrAbort(&arriving);
        if (again.size() != size || memcmp(again.data(), data, size) != 0) {
            abort();  // the rest is not what was sent
        }
    } else if (arriving.dataHandle != nullptr) {
        abort();
    }
    for (OVDesc &item : items) {
        OVDisposeDesc(&item);
    }
    OVDisposeDesc(&arriving);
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
    } else if (decoded.dataHandle != nullptr || decoded.descriptorType != typeNull) {
        abort();  // a failed decode must leave the result untouched
    }
    CheckArriving(data, size, err, &decoded);
    free(buffer);
    OVDisposeDesc(&again);
    OVDisposeDesc(&decoded);
    return 0;
}
