// Writes the seed corpus of the wire decoder's fuzz target: a handful of valid
// messages of every kind. Usage: make_wire_corpus DIRECTORY
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/events/Events.h"

// Encodes one descriptor and writes it to directory/name. Returns 0 or 1, so main can combine the
// results with |= and go on after a failure. failed starts at 1 and is cleared only by a complete
// write, so an encoding or opening error counts too.
static int WriteMessage(const char *directory, const char *name, const OVDesc *desc) {
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    int failed = 1;
    if (OVWireEncode(desc, &buffer, &size, &capacity) == noErr) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", directory, name);
        FILE *file = fopen(path, "wb");
        if (file != nullptr) {
            failed = fwrite(buffer, 1, size, file) != size;
            // Buffered data may reach the disk only at the close, so a failing fclose is a failed
            // write even when fwrite took every byte.
            failed |= fclose(file) != 0;
        }
    }
    // Freed on each path; when nothing was allocated the pointer is still null, which free
    // accepts.
    free(buffer);
    if (failed) {
        fprintf(stderr, "make_wire_corpus: cannot write %s\n", name);
    }
    return failed;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_wire_corpus DIRECTORY\n");
        // 2 means wrong usage, as distinct from the 1 for a file that could not be written.
        return 2;
    }
    const char *directory = argv[1];
    int failed = 0;
    ProcessSerialNumber psn = {0, 42};
    OVDesc target = kOVNull, event = kOVNull, reply = kOVNull, items = kOVNull;
    OVDesc every = kOVNull, specifier = kOVNull, location = kOVNull, end = kOVNull;
    OVDesc text = kOVNull;
    int32_t all = kOVAll, endCode = kOVEnd, logi = 'logi';
    int16_t errorNumber = -1701;

    OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof psn, &target);
    OVCreateOstrelEvent(kOVCoreSuite, kOVGetData, &target, kOVAutoGenerateReturnID,
                        kOVAnyTransactionID, &event);
    OVCreateDesc(typeOVAbsoluteOrdinal, &all, 4, &every);
    CreateObjSpecifier('logi', nullptr, kOVFormIndex, &every, false, &specifier);
    OVPutParamDesc(&event, keyOVDirectObject, &specifier);
    failed |= WriteMessage(directory, "event-get-data", &event);

    OVCreateList(nullptr, 0, false, &items);
    // The records differ on purpose: index 1 has a path with a non-ASCII character, and index 2
    // alone is hidden.
    for (int index = 0; index < 3; index++) {
        const char *path = index == 1 ? "/home/user/Café.app" : "/usr/bin/tool";
        OVDesc record = kOVNull;
        Boolean hidden = index == 2;
        OVCreateList(nullptr, 0, true, &record);
        // Paths are stored as 'utxt'. text is disposed in each round, so it needs no cleanup at
        // the end.
        OVCoercePtr(typeOVUTF8Text, path, (Size)strlen(path), typeOVUnicodeText, &text);
        OVPutParamDesc(&record, 'ppth', &text);
        OVDisposeDesc(&text);
        OVPutParamPtr(&record, 'hidn', typeOVBoolean, &hidden, 1);
        OVPutDesc(&items, 0, &record);
        OVDisposeDesc(&record);
    }
    failed |= WriteMessage(directory, "list-login-items", &items);

    OVCreateReplyEvent(&event, &reply);
    OVPutParamDesc(&reply, keyOVDirectObject, &items);
    failed |= WriteMessage(directory, "reply-with-list", &reply);
    // reply is filled twice, so the first one is released before the second is made. Both answer
    // event, which must still be alive here.
    OVDisposeDesc(&reply);
    OVCreateReplyEvent(&event, &reply);
    OVPutParamPtr(&reply, keyOVErrorNumber, typeOVSInt16, &errorNumber, 2);
    failed |= WriteMessage(directory, "reply-with-error", &reply);

    OVCreateList(nullptr, 0, true, &end);
    OVPutParamPtr(&end, keyOVObject, typeNull, nullptr, 0);
    OVPutParamPtr(&end, keyOVPosition, typeOVEnumerated, &endCode, 4);
    // The coercion needs both the object and the position field, so it comes after the two puts.
    OVCoerceDesc(&end, typeOVInsertionLocation, &location);
    failed |= WriteMessage(directory, "record-insertion-location", &location);
    // event can be replaced now that both replies have been made from it.
    OVDisposeDesc(&event);
    OVCreateOstrelEvent(kOVCoreSuite, kOVCreateElement, &target, 7, 0, &event);
    OVPutParamPtr(&event, keyOVObjectClass, typeOVType, &logi, 4);
    OVPutParamDesc(&event, keyOVPropData, &items);
    OVPutParamDesc(&event, keyOVInsertHere, &location);
    failed |= WriteMessage(directory, "event-create-element", &event);
    failed |= WriteMessage(directory, "null", &kOVNull);

    OVDisposeDesc(&target);
    OVDisposeDesc(&event);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&items);
    OVDisposeDesc(&every);
    OVDisposeDesc(&specifier);
    OVDisposeDesc(&location);
    OVDisposeDesc(&end);
    // 0 only if each message was written, so a build step can rely on the exit status.
    return failed;
}
