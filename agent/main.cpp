// tolvane: the per-user agent that keeps the login items.
//
// Started by the library's launcher when no agent runs. A second copy that finds
// one already serving exits at once. --foreground logs one line per request to
// standard error.
#include <stdio.h>
#include <string.h>

#include "AutostartStore.h"
#include "ObjectModel.h"
#include "platform/Transport.h"

static void WriteCode(FourCharCode code, char text[5]) {
    for (int index = 0; index < 4; index++) {
        char character = (char)((code >> (24 - 8 * index)) & 0xFF);
        text[index] = (character >= 0x20 && character < 0x7F) ? character : '?';
    }
    text[4] = '\0';
}

static void LogRequest(const OstrelEvent *event, OSStatus status, void *refcon) {
    OVEventClass eventClass = 0;
    OVEventID eventID = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    char classText[5];
    char idText[5];

    (void)refcon;
    OVGetAttributePtr(event, keyOVEventClassAttr, typeOVType, &junkType, &eventClass,
                      sizeof(eventClass), &junkSize);
    OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &eventID, sizeof(eventID),
                      &junkSize);
    WriteCode(eventClass, classText);
    WriteCode(eventID, idText);
    fprintf(stderr, "tolvane: '%s' '%s' -> %d (%s)\n", classText, idText, (int)status,
            StatusDescription(status));
}

int main(int argc, char **argv) {
    OSStatus err = noErr;
    bool foreground = false;
    bool usage = false;
    OVServer *server = nullptr;
    AutostartLocations locations;
    AutostartStore *store = nullptr;
    ObjectModel model = {nullptr, nullptr, nullptr};
    int exitCode = 0;

    for (int index = 1; index < argc; index++) {
        if (strcmp(argv[index], "--foreground") == 0) {
            foreground = true;
        } else {
            usage = true;
        }
    }
    if (usage) {
        fprintf(stderr, "usage: tolvane [--foreground]\n");
        return 2;
    }

    err = OVServerCreate('tolv', &server);
    if (err == kStatusAlreadyRunning) {
        return 0;  // the running agent serves this user
    }
    if (err == noErr) {
        err = AutostartLocationsFromEnvironment(&locations);
    }
    if (err == noErr) {
        err = AutostartStoreOpen(&locations, &store);
    }
    if (err == noErr) {
        model.store = store;
        err = ObjectModelInstall(server, &model);
    }
    if (err == noErr && foreground) {
        OVServerSetLogger(server, LogRequest, nullptr);
    }
    if (err == noErr) {
        err = OVServerRun(server);
    }
    if (err != noErr) {
        fprintf(stderr, "tolvane: %s (%d)\n", StatusDescription(err), (int)err);
        exitCode = 1;
    }
    OVServerDispose(server);
    ObjectModelDispose(&model);
    AutostartStoreClose(store);
    return exitCode;
}
