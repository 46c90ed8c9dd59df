// The agent's side of the tool's requests (ToolRequests.h): each resolved against
// the store at once and carried out on the names it resolved to, so that an item
// is changed only when it is the one named.
#include "ToolRequests.h"

#include <string>
#include <vector>

#include "AutostartStore.h"
#include "ObjectModel.h"

// The path, and the position when one is given (else -1).
static OSStatus ReadToolTarget(const OstrelEvent *event, std::string *path, int32_t *position) {
    OSStatus err = noErr;
    OVDesc pathText = kOVNull;
    std::string bytes;
    int32_t given = -1;
    DescType junkType = 0;
    Size givenSize = 0;

    if (OVGetParamDesc(event, kToolParameterPath, typeOVUTF8Text, &pathText) != noErr) {
        err = kAgentErrBadProperties;
    }
    if (err == noErr) {
        bytes.resize((size_t)OVGetDescDataSize(&pathText));
        if (bytes.empty() || bytes[0] != '/') {
            err = kAgentErrPathNotAbsolute;
        } else if (OVGetDescData(&pathText, bytes.data(), (Size)bytes.size()) != noErr) {
            err = kAgentErrBadProperties;
        }
    }
    if (err == noErr && bytes[0] != '/') {
        err = kAgentErrPathNotAbsolute;
    }
    if (err == noErr) {
        OSStatus found = OVGetParamPtr(event, kToolParameterPosition, typeOVSInt32, &junkType,
                                       &given, sizeof(given), &givenSize);
        if (found == kOVErrDescNotFound) {
            given = -1;
        } else if (found != noErr || givenSize != sizeof(given) || given < 0) {
            err = kAgentErrBadProperties;
        }
    }
    if (err == noErr) {
        *path = std::move(bytes);
        *position = given;
    }
    OVDisposeDesc(&pathText);
    return err;
}

// The names of the entries the request means.
static OSStatus ResolveToolTarget(AutostartStore *store, OVEventID id, const std::string &path,
                                  int32_t position, std::vector<std::string> *names) {
    OSStatus err = noErr;
    std::vector<std::string> found;
    AutostartItemView view;

    if (position >= 0 && id == kToolEnable) {
        err = kAgentErrBadProperties;  // an entry that is off has no position
    } else if (position >= 0) {
        if (!AutostartStoreViewItem(store, (size_t)position, &view)) {
            err = kAgentErrNoSuchItem;
        } else if (!AutostartStoreItemIsNamed(store, (size_t)position, path)) {
            err = kAgentErrItemChanged;
        } else {
            found.emplace_back(view.fileName);
        }
    } else {
        AutostartStoreFindNamed(store, path, id == kToolEnable, &found);
        if (found.empty()) {
            err = kAgentErrNoSuchItem;
        }
    }
    if (err == noErr) {
        *names = std::move(found);
    }
    return err;
}

static const char *ToolRequestWord(OVEventID id) {
    return id == kToolRemove ? "remove" : id == kToolDisable ? "disable" : "enable";
}

OSStatus HandleToolRequest(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    OSStatus err = noErr;
    OVEventID id = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    std::string path;
    int32_t position = -1;
    std::vector<std::string> names;
    int32_t changed = 0;

    if (OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &id, sizeof(id),
                          &junkSize) != noErr ||
        (id != kToolRemove && id != kToolDisable && id != kToolEnable)) {
        err = kAgentErrUnknownEvent;
    }
    if (err == noErr) {
        ObjectModelDescribeRequest(model, ToolRequestWord(id));
        err = ReadToolTarget(event, &path, &position);
    }
    if (err == noErr && model->log != nullptr) {
        ObjectModelDescribeRequest(
            model, std::string(ToolRequestWord(id)) + " " + ObjectModelPrintablePath(path) +
                       (position >= 0 ? " at " + std::to_string(position) : std::string()));
    }
    if (err == noErr && AutostartStoreRefresh(model->store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;  // what the path names may be unknown yet
    }
    if (err == noErr) {
        err = ResolveToolTarget(model->store, id, path, position, &names);
    }
    for (size_t index = 0; err == noErr && index < names.size(); index++) {
        if (id == kToolRemove) {
            err = AutostartStoreRemoveNamed(model->store, names[index]);
        } else if (id == kToolDisable) {
            err = AutostartStoreDisableNamed(model->store, names[index]);
        } else {
            err = AutostartStoreEnableNamed(model->store, names[index]);
        }
        changed += err == noErr ? 1 : 0;
    }
    if (changed > 0) {
        // What was changed stays changed, also when a later one failed.
        OVPutParamPtr(reply, kToolReplyCount, typeOVSInt32, &changed, sizeof(changed));
        ObjectModelDescribeAnswer(model, std::to_string(changed) +
                                             (changed == 1 ? " entry" : " entries"));
    }
    return err;
}
