// quarvel_test_responder [SIGNATURE]: serves events under SIGNATURE ('tolv' when
// absent) and answers each as the script named by QUARVEL_TEST_RESPONDER_SCRIPT
// says, recording every event to QUARVEL_TEST_RESPONDER_RECORD. See Responder.h.
#include "Responder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Events.h"
#include "Transport.h"

namespace {

struct ResponderState {
    size_t eventsSeen = 0;
};

int HexDigit(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    return -1;
}

std::vector<std::string> ReadScript() {
    std::vector<std::string> lines;
    const char *path = getenv(QUARVEL_TEST_RESPONDER_SCRIPT);
    if (path != nullptr) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

void RecordEvent(const OstrelEvent *event) {
    const char *path = getenv(QUARVEL_TEST_RESPONDER_RECORD);
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    // Room for the length prefix first, so the record is one write.
    uint32_t placeholder = 0;
    OSStatus err = noErr;
    buffer = static_cast<UInt8 *>(malloc(sizeof placeholder));
    if (buffer == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        memcpy(buffer, &placeholder, sizeof placeholder);
        size = sizeof placeholder;
        capacity = sizeof placeholder;
        err = OVWireEncode(event, &buffer, &size, &capacity);
    }
    if (err == noErr && path != nullptr) {
        uint32_t length = (uint32_t)(size - sizeof placeholder);
        memcpy(buffer, &length, sizeof length);
        int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file >= 0) {
            ssize_t written = write(file, buffer, size);
            (void)written;
            close(file);
        }
    }
    free(buffer);
}

OSStatus DecodeHex(const std::string &text, OVDesc *result) {
    OSStatus err = noErr;
    std::vector<UInt8> bytes;
    if (text.size() % 2 != 0) {
        err = kStatusParamError;
    }
    for (size_t index = 0; err == noErr && index < text.size(); index += 2) {
        int high = HexDigit(text[index]);
        int low = HexDigit(text[index + 1]);
        if (high < 0 || low < 0) {
            err = kStatusParamError;
        } else {
            bytes.push_back((UInt8)(high * 16 + low));
        }
    }
    if (err == noErr) {
        err = OVWireDecode(bytes.data(), bytes.size(), result);
    }
    return err;
}

OSStatus Respond(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ResponderState *state = static_cast<ResponderState *>(refcon);
    OSStatus err = noErr;
    RecordEvent(event);
    std::vector<std::string> script = ReadScript();
    std::string step = "noerrn";
    if (!script.empty()) {
        size_t index = state->eventsSeen < script.size() ? state->eventsSeen : script.size() - 1;
        step = script[index];
    }
    state->eventsSeen++;

    std::istringstream words(step);
    std::string kind;
    words >> kind;
    if (kind == "reply") {
        std::string hex;
        words >> hex;
        if (!hex.empty()) {
            OVDesc directObject = kOVNull;
            err = DecodeHex(hex, &directObject);
            if (err == noErr) {
                err = OVPutParamDesc(reply, keyOVDirectObject, &directObject);
            }
            OVDisposeDesc(&directObject);
        }
    } else if (kind == "errn") {
        int value = 0;
        words >> value;
        int16_t errorNumber = (int16_t)value;
        err =
            OVPutParamPtr(reply, keyOVErrorNumber, typeOVSInt16, &errorNumber, sizeof errorNumber);
    } else if (kind == "unreadable") {
        err = OVPutParamPtr(reply, keyOVErrorNumber, typeOVUTF8Text, "not a number", 12);
    } else if (kind == "silence") {
        // Never answers in time: holds the event far past any sender's timeout.
        struct timespec pause = {30, 0};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return err;
}

OSType ParseSignature(const char *text, bool *valid) {
    OSType signature = 0;
    *valid = strlen(text) == 4;
    for (int index = 0; *valid && index < 4; index++) {
        signature = (signature << 8) | (UInt8)text[index];
    }
    return signature;
}

}  // namespace

int main(int argc, char **argv) {
    OSType signature = 'tolv';
    bool valid = true;
    if (argc > 1) {
        signature = ParseSignature(argv[1], &valid);
    }
    if (!valid || argc > 2) {
        fprintf(stderr, "usage: quarvel_test_responder [SIGNATURE]\n");
        return 2;
    }
    ResponderState state;
    OVServer *server = nullptr;
    OSStatus err = OVServerCreate(signature, &server);
    if (err == kStatusAlreadyRunning) {
        return 0;  // another responder serves; stepping aside is the expected path
    }
    if (err == noErr) {
        err = OVServerInstallHandler(server, typeOVWildCard, typeOVWildCard, Respond, &state);
    }
    if (err == noErr) {
        err = OVServerRun(server);
    }
    OVServerDispose(server);
    if (err != noErr) {
        fprintf(stderr, "quarvel_test_responder: %s (%d)\n", StatusDescription(err), (int)err);
        return 1;
    }
    return 0;
}
