// The agent's side of the tool's requests (ToolRequests.h): every target resolved
// against the store at once, then each named entry changed by its file name, so
// that an entry is changed only when it is the one named.
#include "ToolRequests.h"

#include <algorithm>
#include <string>
#include <vector>

#include "AutostartStore.h"
#include "ObjectModel.h"

struct ToolTarget {
    std::string path;
    int32_t position;  // -1: every item of the path
};

// One entry a request changes: its file name, its path and its position (-1: off).
struct ToolChange {
    std::string name;
    std::string path;
    int32_t position;
};

static OSStatus ReadText(const OVDescList *list, int32_t index, std::string *text) {
    OSStatus err = noErr;
    OVDesc item = kOVNull;
    OVKeyword junkKeyword = 0;
    std::string bytes;

    if (OVGetNthDesc(list, index, typeOVUTF8Text, &junkKeyword, &item) != noErr) {
        err = kAgentErrBadProperties;
    }
    if (err == noErr) {
        bytes.resize((size_t)OVGetDescDataSize(&item));
        if (bytes.empty() || OVGetDescData(&item, bytes.data(), (Size)bytes.size()) != noErr) {
            err = kAgentErrBadProperties;
        } else if (bytes[0] != '/') {
            err = kAgentErrPathNotAbsolute;
        }
    }
    if (err == noErr) {
        *text = std::move(bytes);
    }
    OVDisposeDesc(&item);
    return err;
}

static OSStatus ReadToolTargets(const OstrelEvent *event, std::vector<ToolTarget> *targets) {
    OSStatus err = noErr;
    OVDescList paths = kOVNull;
    OVDescList positions = kOVNull;
    int32_t count = 0;
    int32_t positionCount = -1;
    std::vector<ToolTarget> result;

    if (OVGetParamDesc(event, kToolParameterPaths, typeOVList, &paths) != noErr ||
        OVGetParamDesc(event, kToolParameterPositions, typeOVList, &positions) != noErr ||
        OVCountItems(&paths, &count) != noErr ||
        OVCountItems(&positions, &positionCount) != noErr || count != positionCount ||
        count == 0) {
        err = kAgentErrBadProperties;
    }
    for (int32_t index = 1; err == noErr && index <= count; index++) {
        ToolTarget target = {"", -1};
        OVKeyword junkKeyword = 0;
        DescType junkType = 0;
        Size size = 0;
        err = ReadText(&paths, index, &target.path);
        if (err == noErr &&
            (OVGetNthPtr(&positions, index, typeOVSInt32, &junkKeyword, &junkType,
                         &target.position, sizeof(target.position), &size) != noErr ||
             size != sizeof(target.position) || target.position < -1)) {
            err = kAgentErrBadProperties;
        }
        result.push_back(std::move(target));
    }
    if (err == noErr) {
        *targets = std::move(result);
    }
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
    return err;
}

// The listed position of the item of name, or -1.
static int32_t ListedPosition(const AutostartStore *store, const std::string &name) {
    size_t count = AutostartStoreCount(store);
    AutostartItemView view;

    for (size_t index = 0; index < count; index++) {
        if (AutostartStoreViewItem(store, index, &view) && view.fileName == name) {
            return (int32_t)index;
        }
    }
    return -1;
}

// The entries one target names, appended to *changes.
static OSStatus ResolveToolTarget(const AutostartStore *store, OVEventID id,
                                  const ToolTarget &target, std::vector<ToolChange> *changes) {
    OSStatus err = noErr;
    std::vector<std::string> names;
    AutostartItemView view;

    if (target.position >= 0 && id == kToolEnable) {
        err = kAgentErrBadProperties;  // an entry that is off has no position
    } else if (target.position >= 0) {
        if (!AutostartStoreViewItem(store, (size_t)target.position, &view)) {
            err = kAgentErrNoSuchItem;
        } else if (!AutostartStoreItemIsNamed(store, (size_t)target.position, target.path)) {
            err = kAgentErrItemChanged;
        } else {
            changes->push_back({std::string(view.fileName), std::string(view.path),
                                target.position});
        }
    } else {
        std::vector<std::string> paths;
        AutostartStoreFindNamed(store, target.path, id == kToolEnable, &names, &paths);
        if (names.empty()) {
            err = kAgentErrNoSuchItem;
        }
        for (size_t index = 0; index < names.size(); index++) {
            int32_t position = id == kToolEnable ? -1 : ListedPosition(store, names[index]);
            changes->push_back({names[index], paths[index], position});
        }
    }
    return err;
}

static const char *ToolRequestWord(OVEventID id) {
    return id == kToolRemove ? "remove" : id == kToolDisable ? "disable" : "enable";
}

// The reply's lists of what was changed.
static void AnswerChanges(const std::vector<ToolChange> &changed, OstrelEvent *reply) {
    OVDescList paths = kOVNull;
    OVDescList positions = kOVNull;
    OSStatus err = OVCreateList(nullptr, 0, false, &paths);

    if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &positions);
    }
    for (size_t index = 0; err == noErr && index < changed.size(); index++) {
        err = OVPutPtr(&paths, 0, typeOVUTF8Text, changed[index].path.data(),
                       (Size)changed[index].path.size());
        if (err == noErr) {
            err = OVPutPtr(&positions, 0, typeOVSInt32, &changed[index].position,
                           sizeof(int32_t));
        }
    }
    if (err == noErr) {
        err = OVPutParamDesc(reply, kToolReplyPaths, &paths);
    }
    if (err == noErr) {
        OVPutParamDesc(reply, kToolReplyPositions, &positions);
    }
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
}

OSStatus HandleToolRequest(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    OSStatus err = noErr;
    OVEventID id = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    std::vector<ToolTarget> targets;
    std::vector<ToolChange> changes;
    std::vector<ToolChange> changed;

    if (OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &id, sizeof(id),
                          &junkSize) != noErr ||
        (id != kToolRemove && id != kToolDisable && id != kToolEnable)) {
        err = kAgentErrUnknownEvent;
    }
    if (err == noErr) {
        ObjectModelDescribeRequest(model, ToolRequestWord(id));
        ObjectModelTakeRequestDesktops(model);
        err = ReadToolTargets(event, &targets);
    }
    if (err == noErr && model->log != nullptr) {
        std::string words = ToolRequestWord(id);
        for (const ToolTarget &target : targets) {
            words += " " + (target.position >= 0 ? std::to_string(target.position) + ":" : "") +
                     ObjectModelPrintablePath(target.path);
        }
        ObjectModelDescribeRequest(model, words);
    }
    if (err == noErr && AutostartStoreRefresh(model->store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;  // what a path names may not be known yet
    }
    for (size_t index = 0; err == noErr && index < targets.size(); index++) {
        err = ResolveToolTarget(model->store, id, targets[index], &changes);
        if (err != noErr) {
            int32_t failed = (int32_t)index;
            OVPutParamPtr(reply, kToolReplyFailedTarget, typeOVSInt32, &failed, sizeof(failed));
        }
    }
    // Each entry once, from the highest position down (those off keep their order).
    std::stable_sort(changes.begin(), changes.end(),
                     [](const ToolChange &a, const ToolChange &b) {
                         return a.position > b.position;
                     });
    for (size_t index = 0; err == noErr && index < changes.size(); index++) {
        const ToolChange &change = changes[index];
        bool again = std::any_of(changed.begin(), changed.end(), [&](const ToolChange &done) {
            return done.name == change.name;
        });
        if (again) {
            continue;
        }
        if (id == kToolRemove) {
            err = AutostartStoreRemoveNamed(model->store, change.name);
        } else if (id == kToolDisable) {
            err = AutostartStoreDisableNamed(model->store, change.name);
        } else {
            err = AutostartStoreEnableNamed(model->store, change.name);
        }
        if (err == noErr) {
            changed.push_back(change);
        }
    }
    if (!changed.empty()) {
        AnswerChanges(changed, reply);  // what was changed stays changed
        ObjectModelDescribeAnswer(model, std::to_string(changed.size()) +
                                             (changed.size() == 1 ? " entry" : " entries"));
    }
    return err;
}
