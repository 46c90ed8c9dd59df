// The session's entries: every effective entry of the sender's session, with
// what the session makes of it and why.
#include <algorithm>
#include <string>
#include <vector>

#include "AutostartStore.h"
#include "ObjectModel.h"
#include "SessionView.h"

// The state a listing of every entry shows for a judgement.
static DescType StateOf(const SessionJudgement *judgement) {
    DescType state = kEntryStateUnreadable;

    if (KeptIsOff(judgement->file, judgement->directory)) {
        state = kEntryStateOff;  // by quarvel disable, whatever else it says
    } else if (JudgementIsItem(judgement)) {
        state = kEntryStateItem;
    } else if (judgement->file->valid && !judgement->file->tooLong) {
        switch (judgement->verdict) {
            case kSessionHidden:
            case kSessionSwitchedOff:
                state = kEntryStateOff;
                break;
            case kSessionOnlyShowIn:
            case kSessionNotShowIn:
                state = kEntryStateNotHere;
                break;
            case kSessionTryExecMissing:
                state = kEntryStateNoProgram;
                break;
            case kSessionPhase:
            case kSessionNoDisplay:
            case kSessionAssistive:
                state = kEntryStateDesktop;
                break;
            case kSessionStarts:
            case kSessionNotApplication:
            case kSessionGroupNotFirst:
                state = kEntryStateUnreadable;
                break;
        }
    }
    return state;
}

static OSStatus PutText(OVRecord *record, OVKeyword keyword, std::string_view text) {
    return OVPutParamPtr(record, keyword, typeOVUTF8Text, text.data(), (Size)text.size());
}

// The record of one judged entry.
static OSStatus MakeEntryRecord(const AutostartStore *store, const SessionJudgement *judgement,
                                const SessionDesktops *desktops, OVRecord *record) {
    OVRecord result = kOVNull;
    std::string reason;
    DescType state = StateOf(judgement);
    const KeptEntry *file = judgement->file;
    const std::string &directory = store->directories[judgement->directory].path;
    OSStatus err = OVCreateList(nullptr, 0, true, &result);

    DescribeJudgement(judgement, desktops, &reason);
    if (err == noErr) {
        err = PutText(&result, 'file', file->Name());
    }
    if (err == noErr) {
        err = PutText(&result, keyEntryDirectory, directory);
    }
    if (err == noErr) {
        err = PutText(&result, 'ppth', file->Path());
    }
    if (err == noErr) {
        err = PutText(&result, 'pnam', file->Label());
    }
    if (err == noErr) {
        err = OVPutParamPtr(&result, keyEntryState, typeOVType, &state, sizeof(state));
    }
    if (err == noErr) {
        err = PutText(&result, keyEntryReason, reason);
    }
    if (err == noErr) {
        *record = result;
        result = kOVNull;
    }
    OVDisposeDesc(&result);
    return err;
}

OSStatus HandleSessionEntries(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    const AutostartStore *store = model->store;
    OSStatus err = noErr;
    OVDescList list = kOVNull;
    OVRecord record = kOVNull;
    SessionDesktops desktops;
    SessionJudgement judgement;
    std::vector<std::string> names;

    (void)event;
    if (model->log != nullptr) {
        model->log->request = "list every entry";
        model->log->answer.clear();
    }
    ObjectModelRequestDesktops(model, &desktops);
    AutostartStoreSetDesktops(model->store, &desktops);
    if (AutostartStoreRefresh(model->store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr) {
        for (const AutostartDirectory &directory : store->directories) {
            directory.files.ForEach(
                [&names](const KeptEntry &file) { names.emplace_back(file.Name()); });
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        err = OVCreateList(nullptr, 0, false, &list);
    }
    for (size_t index = 0; err == noErr && index < names.size(); index++) {
        JudgeNameInSession(store, names[index], &desktops, &judgement);
        err = MakeEntryRecord(store, &judgement, &desktops, &record);
        if (err == noErr) {
            err = OVPutDesc(&list, 0, &record);
        }
        OVDisposeDesc(&record);
    }
    if (err == noErr) {
        err = OVPutParamDesc(reply, keyOVDirectObject, &list);
    }
    if (err == noErr && model->log != nullptr) {
        model->log->answer = std::to_string(names.size()) + " entries";
    }
    OVDisposeDesc(&list);
    return err;
}
