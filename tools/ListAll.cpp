// `quarvel list --all [--json]`: every entry the session has, login item or not,
// with what the session makes of it and why.

#include "Tool.h"
#include "platform/events/Events.h"
#include "platform/process/Process.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

enum : OVEventClass { kSessionEntriesClass = 'tolv' };
enum : OVEventID { kSessionEntriesID = 'sess' };

struct EntryState {
    DescType code;
    const char *words;  // for the table
    const char *key;    // for JSON
};

const EntryState kStates[] = {
    {'item', "login item", "login-item"},
    {'off ', "switched off", "off"},
    {'nfor', "not for this desktop", "not-for-this-desktop"},
    {'nprg', "program missing", "program-missing"},
    {'desk', "part of the desktop", "part-of-the-desktop"},
    {'unrd', "unreadable", "unreadable"},
};

const EntryState *FindState(DescType code) {
    static const EntryState unknown = {0, "unknown", "unknown"};
    for (const EntryState &state : kStates) {
        if (state.code == code) {
            return &state;
        }
    }
    return &unknown;
}

// The first running agent whose program is still the one it was started from;
// none is kStatusNoSuchProcess.
OSStatus FindServingAgent(ProcessSerialNumber *found) {
    ProcessSerialNumber psn = {0, 0};
    OSStatus err = noErr;
    bool served = false;

    while (!served && (err = GetNextProcess(&psn)) == noErr) {
        ProcessInfoRec info;
        FSRef program;
        memset(&info, 0, sizeof(info));
        info.processAppSpec = &program;
        served = GetProcessInformation(&psn, &info) == noErr &&
                 info.processSignature == 'tolv' && !info.processProgramReplaced;
    }
    if (served) {
        *found = psn;
    }
    return err;
}

}  // namespace

OSStatus ReachAgent(ProcessSerialNumber *psn) {
    OSStatus err = FindServingAgent(psn);

    if (err == kStatusNoSuchProcess) {
        PLArrayRef items = nullptr;
        err = QVCopyLoginItems(&items);
        if (items != nullptr) {
            PLRelease(items);
        }
        if (err == noErr) {
            err = FindServingAgent(psn);
        }
    }
    return err;
}

namespace {

OSStatus ReplyStatus(const OVDesc *reply) {
    int32_t number = 0;
    DescType junkType = 0;
    Size junkSize = 0;

    if (OVGetParamPtr(reply, keyOVErrorNumber, typeOVSInt32, &junkType, &number, sizeof(number),
                      &junkSize) != noErr) {
        number = 0;
    }
    return number;
}

OSStatus AskSessionEntries(OVDescList *entries) {
    OSStatus err = noErr;
    ProcessSerialNumber psn = {0, 0};
    OVDesc target = kOVNull;
    OstrelEvent event = kOVNull;
    OstrelEvent reply = kOVNull;
    OVDescList result = kOVNull;

    err = ReachAgent(&psn);
    if (err == noErr) {
        err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &target);
    }
    if (err == noErr) {
        err = OVCreateOstrelEvent(kSessionEntriesClass, kSessionEntriesID, &target,
                                  kOVAutoGenerateReturnID, kOVAnyTransactionID, &event);
    }
    if (err == noErr) {
        err = OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks);
    }
    if (err == noErr) {
        err = ReplyStatus(&reply);
    }
    if (err == noErr) {
        err = OVGetParamDesc(&reply, keyOVDirectObject, typeOVList, &result);
    }
    if (err == noErr) {
        *entries = result;
        result = kOVNull;
    }
    OVDisposeDesc(&result);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    OVDisposeDesc(&target);
    return err;
}

std::string TextField(const OVRecord *record, OVKeyword keyword) {
    OVDesc text = kOVNull;
    std::string bytes;

    if (OVGetParamDesc(record, keyword, typeOVUTF8Text, &text) == noErr) {
        bytes.resize((size_t)OVGetDescDataSize(&text));
        if (!bytes.empty() && OVGetDescData(&text, bytes.data(), (Size)bytes.size()) != noErr) {
            bytes.clear();
        }
    }
    OVDisposeDesc(&text);
    return bytes;
}

DescType StateField(const OVRecord *record) {
    DescType state = 0;
    DescType junkType = 0;
    Size junkSize = 0;

    if (OVGetParamPtr(record, 'stat', typeOVType, &junkType, &state, sizeof(state), &junkSize) !=
        noErr) {
        state = 0;
    }
    return state;
}

void AppendJsonField(std::string *out, const char *key, const std::string &value, bool last) {
    out->append("\"").append(key).append("\": ");
    AppendJsonString(out, (const unsigned char *)value.data(), value.size());
    out->append(last ? "" : ", ");
}

void AppendEntry(std::string *out, bool json, bool first, const OVRecord *record) {
    std::string file = TextField(record, 'file');
    std::string directory = TextField(record, 'fdir');
    std::string path = TextField(record, 'ppth');
    std::string reason = TextField(record, 'why ');
    const EntryState *state = FindState(StateField(record));

    if (json) {
        out->append(first ? "\n  {" : ",\n  {");
        AppendJsonField(out, "file", file, false);
        AppendJsonField(out, "directory", directory, false);
        AppendJsonField(out, "path", path, false);
        AppendJsonField(out, "state", state->key, false);
        AppendJsonField(out, "reason", reason, true);
        out->append("}");
    } else {
        std::string words = state->words;
        words.resize(std::max<size_t>(words.size(), 21), ' ');
        out->append(words).append(" ");
        AppendDisplayPath(out, directory + "/" + file);
        out->append("\n").append(22, ' ').append("opens ");
        AppendDisplayPath(out, path);
        if (!reason.empty()) {
            out->append("\n").append(22, ' ');
            AppendDisplayPath(out, reason);
        }
        out->append("\n");
    }
}

}  // namespace

int ListAllCommand(bool json) {
    OVDescList entries = kOVNull;
    int32_t count = 0;
    std::string out;
    OSStatus err = AskSessionEntries(&entries);

    if (err == noErr) {
        err = OVCountItems(&entries, &count);
    }
    if (err != noErr) {
        OVDisposeDesc(&entries);
        ReportFailure("cannot list the session's entries", err);
        return kExitFailure;
    }
    out.append(json ? "[" : "");
    for (int32_t index = 1; index <= count; index++) {
        OVRecord record = kOVNull;
        OVKeyword junkKeyword = 0;
        if (OVGetNthDesc(&entries, index, typeOVRecord, &junkKeyword, &record) == noErr) {
            AppendEntry(&out, json, index == 1, &record);
        }
        OVDisposeDesc(&record);
    }
    out.append(json ? (count > 0 ? "\n]\n" : "]\n") : "");
    OVDisposeDesc(&entries);
    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(kExitSuccess);
}
