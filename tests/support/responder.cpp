// quarvel_test_responder [SIGNATURE]: serves events under SIGNATURE ('tolv' when
// absent) and answers each as the script named by QUARVEL_TEST_RESPONDER_SCRIPT
// says, recording every event to QUARVEL_TEST_RESPONDER_RECORD. See Responder.h.
#include "Responder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/events/Events.h"
#include "platform/transport/Transport.h"

namespace {

// A reply step's direct object, decoded the first time the step is taken.
struct DecodedReply {
    bool isDecoded = false;
    OSStatus err = noErr;
    bool hasObject = false;  // an empty step puts no direct object
    OVDesc directObject = kOVNull;
};

struct ResponderState {
    size_t eventsSeen = 0;
    int record = -1;  // the record file, open for appending
    // The script as last read, and what identifies that version of the file (a
    // new script replaces the file by rename, so its inode changes).
    std::vector<std::string> script;
    std::vector<DecodedReply> replies;  // one per line of script
    ino_t scriptInode = 0;
    struct timespec scriptModified = {};
    bool scriptRead = false;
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

std::vector<std::string> ReadScriptFile(const char *path) {
    std::vector<std::string> lines;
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

void ForgetReplies(ResponderState *state) {
    for (DecodedReply &reply : state->replies) {
        OVDisposeDesc(&reply.directObject);
    }
    state->replies.clear();
}

// The current script, read again only when the file changed.
const std::vector<std::string> &CurrentScript(ResponderState *state) {
    const char *path = getenv(QUARVEL_TEST_RESPONDER_SCRIPT);
    struct stat status = {};
    bool present = path != nullptr && stat(path, &status) == 0;
    if (!present) {
        state->script.clear();
        ForgetReplies(state);
        state->scriptRead = false;
    } else if (!state->scriptRead || status.st_ino != state->scriptInode ||
               status.st_mtim.tv_sec != state->scriptModified.tv_sec ||
               status.st_mtim.tv_nsec != state->scriptModified.tv_nsec) {
        state->script = ReadScriptFile(path);
        ForgetReplies(state);
        state->replies.resize(state->script.size());
        state->scriptInode = status.st_ino;
        state->scriptModified = status.st_mtim;
        state->scriptRead = true;
    }
    return state->script;
}

void RecordEvent(ResponderState *state, const OstrelEvent *event) {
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
    if (err == noErr && state->record >= 0) {
        uint32_t length = (uint32_t)(size - sizeof placeholder);
        memcpy(buffer, &length, sizeof length);
        ssize_t written = write(state->record, buffer, size);  // one append per event
        (void)written;
    }
    free(buffer);
}

OSStatus DecodeHex(const std::string &text, OVDesc *result) {
    OSStatus err = noErr;
    std::vector<UInt8> bytes;
    if (text.size() % 2 != 0) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        bytes.reserve(text.size() / 2);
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
    RecordEvent(state, event);
    const std::vector<std::string> &script = CurrentScript(state);
    std::string step = "noerrn";
    size_t index = 0;
    if (!script.empty()) {
        index = state->eventsSeen < script.size() ? state->eventsSeen : script.size() - 1;
        step = script[index];
    }
    state->eventsSeen++;

    std::istringstream words(step);
    std::string kind;
    words >> kind;
    // A step's object is decoded once, not for every event that takes it.
    auto putDirectObject = [&](const std::string &hex) {
        DecodedReply *decoded = &state->replies[index];
        if (!decoded->isDecoded) {
            if (!hex.empty()) {
                decoded->err = DecodeHex(hex, &decoded->directObject);
                decoded->hasObject = decoded->err == noErr;
            }
            decoded->isDecoded = true;
        }
        OSStatus putErr = decoded->err;
        if (putErr == noErr && decoded->hasObject) {
            putErr = OVPutParamDesc(reply, keyOVDirectObject, &decoded->directObject);
        }
        return putErr;
    };
    auto putErrorNumber = [&](int value) {
        int16_t errorNumber = (int16_t)value;
        return OVPutParamPtr(reply, keyOVErrorNumber, typeOVSInt16, &errorNumber,
                             sizeof errorNumber);
    };
    if (kind == "reply") {
        // reply [HEX [errn N]]: the direct object, then an error number after it.
        std::string hex, errn;
        int value = 0;
        words >> hex >> errn >> value;
        err = putDirectObject(hex);
        if (err == noErr && errn == "errn") {
            err = putErrorNumber(value);
        }
    } else if (kind == "errn") {
        // errn N [HEX]: the error number, then a direct object after it.
        int value = 0;
        std::string hex;
        words >> value >> hex;
        err = putErrorNumber(value);
        if (err == noErr && !hex.empty()) {
            err = putDirectObject(hex);
        }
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
    const char *recordPath = getenv(QUARVEL_TEST_RESPONDER_RECORD);
    if (recordPath != nullptr) {
        state.record = open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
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
    ForgetReplies(&state);
    if (state.record >= 0) {
        close(state.record);
    }
    if (err != noErr) {
        fprintf(stderr, "quarvel_test_responder: %s (%d)\n", StatusDescription(err), (int)err);
        return 1;
    }
    return 0;
}
