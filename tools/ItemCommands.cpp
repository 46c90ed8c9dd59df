// The commands on the login items: list them and add paths at the end, through the
// library's functions; every path is compared in its tidied form. Removing is in
// SwitchCommands.cpp.

#include "Tool.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

// ---- the list ------------------------------------------------------------------------

static std::string ItemPath(PLDictionaryRef item) {
    PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
    PLIndex length = 0;
    const UInt8 *bytes = PLURLGetFileSystemBytes(url, &length);
    return TidyPath(std::string((const char *)bytes, (size_t)length));
}

static bool ItemHidden(PLDictionaryRef item) {
    PLBooleanRef hidden = (PLBooleanRef)PLDictionaryGetValue(item, kQVItemHiddenKey);
    return (hidden != nullptr) && PLBooleanGetValue(hidden);
}

// The login items as paths and flags, in the agent's order.
OSStatus CopyListedItems(std::vector<ListedItem> *listed) {
    PLArrayRef items = nullptr;
    OSStatus err = QVCopyLoginItems(&items);

    if (err == noErr) {
        PLIndex count = PLArrayGetCount(items);
        std::vector<ListedItem> result;
        result.reserve((size_t)count);
        for (PLIndex i = 0; i < count; i++) {
            PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(items, i);
            result.push_back({ItemPath(item), ItemHidden(item)});
        }
        PLRelease(items);
        *listed = std::move(result);
    }
    return err;
}

// ---- list ----------------------------------------------------------------------------

enum : size_t { kOutputChunkSize = 64 * 1024 };

// How `list` prints the items.
enum ListForm { kListColumns, kListJson, kListNulls };

// One item in the form asked for, appended to out.
static void AppendListedItem(std::string *out, ListForm form, PLIndex position, int width,
                             PLDictionaryRef item) {
    PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
    bool isHidden = ItemHidden(item);
    PLIndex pathLength = 0;
    const UInt8 *pathBytes = PLURLGetFileSystemBytes(url, &pathLength);
    std::string number = std::to_string(position);

    if (form == kListJson) {
        PLStringRef urlText = PLURLGetString(url);
        out->append(position == 0 ? "\n  {\"position\": " : ",\n  {\"position\": ");
        out->append(number);
        out->append(", \"url\": ");
        AppendJsonString(out, (const unsigned char *)PLStringGetCStringPtr(urlText),
                         (size_t)PLStringGetLength(urlText));
        out->append(", \"path\": ");
        AppendJsonString(out, pathBytes, (size_t)pathLength);
        out->append(isHidden ? ", \"hidden\": true}" : ", \"hidden\": false}");
    } else if (form == kListNulls) {
        out->append(number);
        out->append(isHidden ? "\tyes\t" : "\tno\t");
        out->append((const char *)pathBytes, (size_t)pathLength);
        out->push_back('\0');
    } else {
        out->append((size_t)width - number.size(), ' ');
        out->append(number);
        out->append(isHidden ? "  yes  " : "  no   ");
        AppendDisplayBytes(out, pathBytes, (size_t)pathLength);
        out->push_back('\n');
    }
}

int ListCommand(int argc, char **argv) {
    ListForm form = kListColumns;
    PLArrayRef items = nullptr;
    OSStatus err;
    bool all = false;

    for (int i = 0; i < argc; i++) {
        ListForm asked = kListColumns;
        if (IsHelp(argv[i])) {
            return ShowHelp(kListHelp);
        } else if (strcmp(argv[i], "--all") == 0) {
            all = true;
            continue;
        } else if (strcmp(argv[i], "--json") == 0) {
            asked = kListJson;
        } else if ((strcmp(argv[i], "-z") == 0) || (strcmp(argv[i], "--null") == 0)) {
            asked = kListNulls;
        } else if (argv[i][0] == '-') {
            return UsageUnknown("list", "unknown option", argv[i],
                                {"--all", "--json", "--null", "--help"});
        } else {
            return Usage("list", std::string("unexpected argument '") + DisplayPath(argv[i]) + "'");
        }
        if ((form != kListColumns) && (form != asked)) {
            return Usage("list", "give --json or -z, not both");
        }
        form = asked;
    }

    if (all && form == kListNulls) {
        return Usage("list", "--all shows a table or --json, not -z");
    }
    if (all) {
        return ListAllCommand(form == kListJson);
    }
    err = QVCopyLoginItems(&items);
    if (err != noErr) {
        ReportFailure("cannot list the login items", err);
        return kExitFailure;
    }

    // Room for a whole chunk from the start: growing to it copies it over and over.
    std::string out;
    out.reserve(kOutputChunkSize + 4096);
    PLIndex count = PLArrayGetCount(items);
    // The position column is as wide as the last position.
    int width = (int)std::to_string(count > 0 ? count - 1 : 0).size();
    if (form == kListJson) {
        out.push_back('[');
    }
    for (PLIndex i = 0; i < count; i++) {
        AppendListedItem(&out, form, i, width, (PLDictionaryRef)PLArrayGetValueAtIndex(items, i));
        // The output goes out as it is made, so a long list is never held twice.
        if (out.size() >= kOutputChunkSize) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    if (form == kListJson) {
        out.append(count > 0 ? "\n]\n" : "]\n");
    }
    PLRelease(items);

    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(kExitSuccess);
}

// ---- add -----------------------------------------------------------------------------

struct AddOutcome {
    std::string path;
    bool added;        // else it was already a login item
    bool hidden;       // the item's flag
    long position;     // -1 while not known
    long sameAs;       // for a path that this command added before: that outcome's index
};

int AddCommand(int argc, char **argv) {
    Boolean hideIt = false;
    bool again = false;
    bool quiet = false;
    bool optionsEnded = false;
    int status = kExitSuccess;
    std::vector<const char *> arguments;
    std::vector<ListedItem> before;
    std::vector<AddOutcome> outcomes;
    OSStatus err = noErr;

    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        if (optionsEnded || (argument[0] != '-') || (argument[1] == 0)) {
            arguments.push_back(argument);
        } else if (IsHelp(argument)) {
            return ShowHelp(kAddHelp);
        } else if (strcmp(argument, "--hidden") == 0) {
            hideIt = true;
        } else if (strcmp(argument, "--again") == 0) {
            again = true;
        } else if (IsQuiet(argument)) {
            quiet = true;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else {
            return UsageUnknown("add", "unknown option", argument,
                                {"--hidden", "--again", "--quiet", "--help"});
        }
    }
    if (arguments.empty()) {
        return Usage("add", "no PATH given");
    }

    // What is already there, unless every PATH is to be added anyway.
    if (!again) {
        err = CopyListedItems(&before);
        if (err != noErr) {
            ReportFailure("cannot list the login items", err);
            return kExitFailure;
        }
    }

    for (const char *argument : arguments) {
        std::string path;
        std::string problem;
        if (!ResolvePathArgument(argument, &path, &problem)) {
            fprintf(stderr, "quarvel: %s\n", DisplayPath(problem).c_str());
            status = kExitFailure;
            continue;
        }
        // What names nothing is the library's to report; what a login item cannot
        // hold is said here, before the agent is asked.
        struct stat fileStatus;
        if ((stat(path.c_str(), &fileStatus) == 0) && !CheckAddablePath(path, &problem)) {
            fprintf(stderr, "quarvel: cannot add %s: %s\n", DisplayPathShowingBytes(path).c_str(),
                    problem.c_str());
            status = kExitFailure;
            continue;
        }

        if (!again) {
            auto listed = std::find_if(before.begin(), before.end(),
                                       [&](const ListedItem &item) { return item.path == path; });
            if (listed != before.end()) {
                outcomes.push_back({path, false, listed->hidden, listed - before.begin(), -1});
                continue;
            }
            auto earlier = std::find_if(outcomes.begin(), outcomes.end(), [&](const AddOutcome &o) {
                return o.added && o.path == path;
            });
            if (earlier != outcomes.end()) {
                outcomes.push_back({path, false, earlier->hidden, -1, earlier - outcomes.begin()});
                continue;
            }
        }

        PLURLRef url = PLURLCreateFromFileSystemRepresentation(
            kPLAllocatorDefault, (const UInt8 *)path.data(), (PLIndex)path.size(), false);
        err = kStatusPropertyListFailed;
        if (url != nullptr) {
            err = QVAddURLAtEnd(url, hideIt);
            PLRelease(url);
        }
        if (err == noErr) {
            outcomes.push_back({path, true, hideIt != 0, -1, -1});
        } else if (err == kStatusFileNotFound) {
            fprintf(stderr, "quarvel: %s: no such file or folder (status %d: %s)\n",
                    DisplayPath(path).c_str(), (int)err, StatusDescription(err));
            status = kExitFailure;
        } else if (err == kStatusBufferTooSmall) {
            // The path the file has on disk, links resolved, is longer than given.
            fprintf(stderr,
                    "quarvel: cannot add %s: its path on disk is longer than the %d bytes a "
                    "login item's path holds (status %d)\n",
                    DisplayPath(path).c_str(), (int)kLongestItemPath, (int)err);
            status = kExitFailure;
        } else {
            ReportFailure("cannot add " + DisplayPath(path), err);
            status = kExitFailure;
        }
    }

    // The new items are the last ones with their paths: match them from the end of
    // the list as it is now.
    bool anyAdded = std::any_of(outcomes.begin(), outcomes.end(),
                                [](const AddOutcome &o) { return o.added; });
    if (anyAdded && !quiet) {
        std::vector<ListedItem> after;
        err = CopyListedItems(&after);
        if (err != noErr) {
            ReportFailure("added, but cannot list the login items to give their positions", err);
        }
        long cursor = (long)after.size() - 1;
        for (auto outcome = outcomes.rbegin(); outcome != outcomes.rend(); ++outcome) {
            if (!outcome->added) {
                continue;
            }
            while ((cursor >= 0) && (after[(size_t)cursor].path != outcome->path)) {
                cursor--;
            }
            if (cursor >= 0) {
                outcome->position = cursor;
                cursor--;
            }
        }
    }

    if (!quiet) {
        std::string out;
        for (const AddOutcome &outcome : outcomes) {
            long position = outcome.position;
            if (outcome.sameAs >= 0) {
                position = outcomes[(size_t)outcome.sameAs].position;
            }
            out.append(outcome.added ? "added " : "already ");
            if (position >= 0) {
                out.append(std::to_string(position));
                out.push_back(' ');
            }
            AppendDisplayPath(&out, outcome.path);
            out.append(outcome.hidden ? " (hidden)\n" : "\n");
        }
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return FinishOutput(status);
}

// ---- remove --------------------------------------------------------------------------

// A position: decimal digits only. *valid is false when it is over INT32_MAX.
bool IsPosition(const char *text, PLIndex *position, bool *valid) {
    int64_t value = 0;

    if ((text[0] == 0) || (text[strspn(text, "0123456789")] != 0)) {
        return false;
    }
    *valid = true;
    for (const char *at = text; *at != 0; at++) {
        value = value * 10 + (*at - '0');
        if (value > INT32_MAX) {
            *valid = false;
            return true;
        }
    }
    *position = (PLIndex)value;
    return true;
}
