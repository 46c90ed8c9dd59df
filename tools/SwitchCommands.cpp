// The commands that change named items through the agent's own requests
// (agent/ToolRequests.h): remove, disable and enable. Each sends its targets in one
// request, which the agent resolves whole before it changes anything, so an item
// is changed only when it is the one the command named, whatever other programs
// change meanwhile.

#include "Tool.h"
#include "../agent/ToolRequests.h"
#include "platform/events/Events.h"
#include "platform/process/Process.h"

#include <string.h>
#include <unistd.h>

enum : useconds_t { kBusyRetryMicroseconds = 20 * 1000 };

struct ToolTarget {
    std::string path;   // tidied
    int32_t position;   // -1: every item of the path
};

struct ToolChanged {
    std::string path;
    int32_t position;  // before the request; -1 for an entry that was off
};

// ---- the request ---------------------------------------------------------------------

static OSStatus MakeToolEvent(const ProcessSerialNumber &psn, uint32_t id,
                              const std::vector<ToolTarget> &targets, OstrelEvent *event) {
    OVAddressDesc address = kOVNull;
    OVDescList paths = kOVNull;
    OVDescList positions = kOVNull;
    OstrelEvent result = kOVNull;
    OSStatus err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &address);

    if (err == noErr) {
        err = OVCreateOstrelEvent(kToolRequestClass, id, &address, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &result);
    }
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &paths);
    }
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &positions);
    }
    for (size_t i = 0; err == noErr && i < targets.size(); i++) {
        err = OVPutPtr(&paths, 0, typeOVUTF8Text, targets[i].path.data(),
                       (Size)targets[i].path.size());
        if (err == noErr) {
            err = OVPutPtr(&positions, 0, typeOVSInt32, &targets[i].position, sizeof(int32_t));
        }
    }
    if (err == noErr) {
        err = OVPutParamDesc(&result, kToolParameterPaths, &paths);
    }
    if (err == noErr) {
        err = OVPutParamDesc(&result, kToolParameterPositions, &positions);
    }
    if (err == noErr) {
        *event = result;
        result = kOVNull;
    }
    OVDisposeDesc(&result);
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
    OVDisposeDesc(&address);
    return err;
}

// What the reply says was changed.
static void ReadChanged(const OstrelEvent *reply, std::vector<ToolChanged> *changed) {
    OVDescList paths = kOVNull;
    OVDescList positions = kOVNull;
    int32_t count = 0;
    int32_t positionCount = 0;

    if (OVGetParamDesc(reply, kToolReplyPaths, typeOVList, &paths) == noErr &&
        OVGetParamDesc(reply, kToolReplyPositions, typeOVList, &positions) == noErr &&
        OVCountItems(&paths, &count) == noErr && OVCountItems(&positions, &positionCount) == noErr &&
        count == positionCount) {
        for (int32_t index = 1; index <= count; index++) {
            OVDesc path = kOVNull;
            OVKeyword junkKeyword = 0;
            DescType junkType = 0;
            Size size = 0;
            ToolChanged item = {"", -1};
            if (OVGetNthDesc(&paths, index, typeOVUTF8Text, &junkKeyword, &path) == noErr) {
                item.path.resize((size_t)OVGetDescDataSize(&path));
                OVGetDescData(&path, item.path.data(), (Size)item.path.size());
            }
            OVGetNthPtr(&positions, index, typeOVSInt32, &junkKeyword, &junkType, &item.position,
                        sizeof(item.position), &size);
            OVDisposeDesc(&path);
            changed->push_back(std::move(item));
        }
    }
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
}

// Sends one request and answers its error number; *changed receives what was changed
// (also on failure), *failedTarget the index of the target that named nothing, or -1.
static OSStatus SendToolRequest(uint32_t id, const std::vector<ToolTarget> &targets,
                                std::vector<ToolChanged> *changed, int32_t *failedTarget) {
    ProcessSerialNumber psn = {0, 0};
    OstrelEvent event = kOVNull;
    OstrelEvent reply = kOVNull;
    DescType junkType = 0;
    Size junkSize = 0;
    int32_t number = 0;
    OSStatus err = ReachAgent(&psn);

    *failedTarget = -1;
    if (err == noErr) {
        err = MakeToolEvent(psn, id, targets, &event);
    }
    if (err == noErr) {
        err = OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks);
        if (err == kOVErrServerBusy) {
            // Turned away before it was read: asking again cannot do it twice.
            usleep(kBusyRetryMicroseconds);
            err = OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks);
        }
    }
    if (err == noErr) {
        ReadChanged(&reply, changed);
        OVGetParamPtr(&reply, kToolReplyFailedTarget, typeOVSInt32, &junkType, failedTarget,
                      sizeof(*failedTarget), &junkSize);
        if (OVGetParamPtr(&reply, keyOVErrorNumber, typeOVSInt32, &junkType, &number,
                          sizeof(number), &junkSize) == noErr) {
            err = number;
        }
    }
    OVDisposeDesc(&event);
    OVDisposeDesc(&reply);
    return err;
}

// ---- the commands --------------------------------------------------------------------

struct SwitchCommand {
    const char *name;   // "remove", "disable", "enable"
    uint32_t id;
    const char *help;
    const char *done;   // "removed", "disabled", "enabled"
    bool positions;     // whether it takes positions
};

static std::string PositionRange(size_t count) {
    if (count == 0) {
        return "there are none";
    }
    if (count == 1) {
        return "there is one, at 0";
    }
    return "positions go from 0 to " + std::to_string(count - 1);
}

static int RunSwitchCommand(const SwitchCommand &command, int argc, char **argv) {
    bool quiet = false;
    bool optionsEnded = false;
    std::vector<const char *> arguments;
    std::vector<ToolTarget> targets;
    std::vector<ToolChanged> changed;
    std::vector<ListedItem> items;
    bool anyPosition = false;
    int status = kExitSuccess;

    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        bool isNumber = (argument[0] == '-') && (argument[1] >= '0') && (argument[1] <= '9');
        if (optionsEnded || (argument[0] != '-') || (argument[1] == 0)) {
            arguments.push_back(argument);
        } else if (IsHelp(argument)) {
            return ShowHelp(command.help);
        } else if (IsQuiet(argument)) {
            quiet = true;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else if (isNumber && command.positions) {
            return Usage(command.name, std::string("'") + argument +
                                           "' is not a position (a whole number from 0)");
        } else {
            return UsageUnknown(command.name, "unknown option", argument, {"--quiet", "--help"});
        }
    }
    if (arguments.empty()) {
        return Usage(command.name, command.positions ? "give a POSITION or a PATH"
                                                     : "give a PATH or an entry file");
    }

    // Every argument is checked before anything is asked of the agent.
    for (const char *argument : arguments) {
        ToolTarget target = {"", -1};
        PLIndex position = -1;
        bool valid = false;
        std::string problem;
        if (command.positions && IsPosition(argument, &position, &valid)) {
            if (!valid) {
                return Usage(command.name, std::string("'") + argument +
                                               "' is not a position (a whole number from 0)");
            }
            target.position = (int32_t)position;
            anyPosition = true;
        } else if (!ResolvePathArgument(argument, &target.path, &problem)) {
            fprintf(stderr, "quarvel: %s: %s\n", command.name, DisplayPath(problem).c_str());
            return kExitFailure;
        }
        targets.push_back(std::move(target));
    }

    // A position names the item the listing shows there; the agent changes it only
    // while it still holds that item.
    OSStatus err = anyPosition ? CopyListedItems(&items) : noErr;
    if (err != noErr) {
        ReportFailure("cannot list the login items", err);
        return kExitFailure;
    }
    for (size_t i = 0; i < targets.size(); i++) {
        if (targets[i].path.empty() && (size_t)targets[i].position < items.size()) {
            targets[i].path = items[(size_t)targets[i].position].path;
        } else if (targets[i].path.empty()) {
            fprintf(stderr, "quarvel: there is no login item at position %s (%s)\n",
                    arguments[i], PositionRange(items.size()).c_str());
            status = kExitFailure;
        }
    }
    if (status == kExitSuccess) {
        int32_t failed = -1;
        err = SendToolRequest(command.id, targets, &changed, &failed);
        if (err != noErr && failed >= 0 && (size_t)failed < targets.size()) {
            const ToolTarget &target = targets[(size_t)failed];
            if (err == kAgentErrItemChanged) {
                fprintf(stderr,
                        "quarvel: the login item at position %d is no longer %s: the list "
                        "changed meanwhile\n",
                        (int)target.position, DisplayPath(target.path).c_str());
            } else if (err == kAgentErrNoSuchItem && target.position >= 0) {
                fprintf(stderr, "quarvel: there is no login item at position %d any more\n",
                        (int)target.position);
            } else if (err == kAgentErrNoSuchItem) {
                fprintf(stderr, "quarvel: no %s has the path or entry file %s\n",
                        command.id == kToolEnable ? "login item that is off"
                                                  : "login item",
                        DisplayPath(target.path).c_str());
            } else {
                ReportFailure(std::string("cannot ") + command.name + " " +
                                  DisplayPath(target.path),
                              err);
            }
            status = kExitFailure;
        } else if (err != noErr) {
            ReportFailure(std::string("cannot ") + command.name + " the login items named", err);
            status = kExitFailure;
        }
    }
    if (status != kExitSuccess && changed.empty()) {
        fprintf(stderr, "quarvel: nothing was %s\n", command.done);
    }

    std::string out;
    for (const ToolChanged &item : changed) {
        if (!quiet) {
            out.append(command.done);
            out.push_back(' ');
            if (item.position >= 0) {
                out.append(std::to_string(item.position));
                out.push_back(' ');
            }
            AppendDisplayPath(&out, TidyPath(item.path));
            out.push_back('\n');
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(status);
}

int RemoveCommand(int argc, char **argv) {
    return RunSwitchCommand({"remove", kToolRemove, kRemoveHelp, "removed", true}, argc, argv);
}

int DisableCommand(int argc, char **argv) {
    return RunSwitchCommand({"disable", kToolDisable, kDisableHelp, "disabled", true}, argc,
                            argv);
}

int EnableCommand(int argc, char **argv) {
    return RunSwitchCommand({"enable", kToolEnable, kEnableHelp, "enabled", false}, argc, argv);
}
