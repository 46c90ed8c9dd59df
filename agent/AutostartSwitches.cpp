// The store's switches: an item switched off without deleting it and on again, the
// items a path names (what the item opens, or its entry file), and the removal of
// one item by its name, so that a tool removes exactly what its user named.
//
// Switching off writes Hidden=true, which every session reads as "deleted", and
// X-Tolvane-Disabled=true beside it, which tells the store that the entry is off
// rather than removed: it keeps its place in the order and returns to it. The
// user's own file is edited in place, every other byte kept; a system entry gets a
// user override of ours (Name, Exec, Type as well, since gnome-session cannot read
// one with only Hidden), which switching on deletes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "AutostartStoreInternal.h"
#include "EntryComposer.h"
#include "EntryScan.h"
#include "SessionView.h"
#include "platform/files/FileIO.h"

// The path without empty and "." components nor a trailing slash, as the tool
// gives every path it was given.
static std::string TidyPath(std::string_view path) {
    std::string tidy;
    size_t position = 0;

    while (position < path.size()) {
        size_t end = path.find('/', position);
        end = end == std::string_view::npos ? path.size() : end;
        std::string_view component = path.substr(position, end - position);
        if (!component.empty() && component != ".") {
            tidy.push_back('/');
            tidy.append(component);
        }
        position = end + 1;
    }
    return tidy.empty() && !path.empty() && path[0] == '/' ? std::string("/") : tidy;
}

// The name of the entry file that path names in one of the store's directories,
// when it holds one of that name; else empty.
static std::string EntryNameOfFile(const AutostartStore *store, const std::string &path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    bool found = false;

    for (size_t index = 0; !found && HasEntrySuffix(name) && index < store->directories.size();
         index++) {
        const AutostartDirectory &directory = store->directories[index];
        found = TidyPath(directory.path) == parent && directory.files.Find(name) != nullptr;
    }
    return found ? name : std::string();
}

void AutostartStoreFindNamed(const AutostartStore *store, std::string_view path, bool off,
                             std::vector<std::string> *names, std::vector<std::string> *paths) {
    std::string wanted = TidyPath(path);
    std::string entryName = EntryNameOfFile(store, wanted);
    std::vector<std::string> found;
    std::vector<std::string> foundPaths;

    auto take = [&](const OrderedItem &ordered) {
        std::string_view name = ordered.winner->Name();
        if (name == entryName || TidyPath(ordered.winner->Path()) == wanted) {
            found.emplace_back(name);
            foundPaths.emplace_back(ordered.winner->Path());
        }
    };
    if (off) {
        store->order.ForEach([&](const OrderedItem &ordered) {
            if (ordered.off) {
                take(ordered);
            }
        });
    } else {
        for (const OrderedItem &listed : StoreView(store)) {
            take(listed);
        }
    }
    *names = std::move(found);
    if (paths != nullptr) {
        *paths = std::move(foundPaths);
    }
}

bool AutostartStoreItemIsNamed(const AutostartStore *store, size_t index, std::string_view path) {
    std::string wanted = TidyPath(path);
    const std::vector<OrderedItem> &items = StoreView(store);
    bool named = index < items.size();

    if (named) {
        const KeptEntry *winner = items[index].winner;
        named = TidyPath(winner->Path()) == wanted ||
                EntryNameOfFile(store, wanted) == winner->Name();
    }
    return named;
}

// The user's entry of name as it is on disk, and the permissions it has (at least
// read and write for the user). kAgentErrReadFailed for a cause that may pass,
// kAgentErrStorage when it is gone or no file.
static OSStatus ReadUserEntry(const AutostartStore *store, const std::string &name,
                              std::string *contents, mode_t *mode) {
    OSStatus err = noErr;
    int directoryDescriptor = -1;
    struct stat status;

    err = OpenDirectory(store->locations.userDirectory, &directoryDescriptor);
    if (err == noErr) {
        err = ReadSmallFile(directoryDescriptor, name.c_str(), contents);
    }
    if (err == noErr && fstatat(directoryDescriptor, name.c_str(), &status, 0) == 0) {
        *mode = (status.st_mode & 0777) | 0600;
    }
    if (err != noErr) {
        err = FileErrorIsTransient(errno) ? kAgentErrReadFailed : kAgentErrStorage;
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err;
}

// The user's entry of name rewritten by change (DisableEntryText, EnableEntryText),
// with its permissions, and kept.
static OSStatus RewriteUserEntry(AutostartStore *store, const std::string &name,
                                 bool (*change)(const std::string &, std::string *)) {
    std::string original;
    std::string contents;
    mode_t mode = 0644;
    OSStatus err = ReadUserEntry(store, name, &original, &mode);

    if (err == noErr && !change(original, &contents)) {
        err = kAgentErrStorage;  // it no longer parses: changed meanwhile
    }
    if (err == noErr) {
        err = PlaceOverride(store, name, contents, mode, true);
    }
    if (err == noErr) {
        AutostartDirectory &user = store->directories[0];
        DescribeAndKeep(&store->locations.desktops, user.path, name, contents, &user.files);
    }
    return err;
}

// Switches off the listed item of name.
static OSStatus DisableNamed(AutostartStore *store, const std::string &name) {
    OSStatus err = noErr;
    size_t index = 0;

    if (!FindListedIndex(store, name, &index)) {
        err = kAgentErrNoSuchItem;
    } else if (StoreView(store)[index].directory == 0) {
        err = RewriteUserEntry(store, name, DisableEntryText);
    } else {
        // The file this session takes; a user file of the name that it passes over
        // is replaced by the override.
        const OrderedItem &item = StoreView(store)[index];
        std::string contents;
        AutostartDirectory &user = store->directories[0];
        err = OverrideSystemEntry(store, item.directory, name, *item.winner, true, &contents);
        if (err == noErr) {
            MakeDirectories(user.path, 0700);
            err = PlaceOverride(store, name, contents, 0644, user.files.Find(name) != nullptr);
        }
        if (err == noErr) {
            DescribeAndKeep(&store->locations.desktops, user.path, name, contents, &user.files);
        }
    }
    if (err == noErr) {
        ReconcileName(store, name, false);  // off, in its place: nothing to journal
    }
    return err;
}

// Switches on the entry of name that is off.
static OSStatus EnableNamed(AutostartStore *store, const std::string &name) {
    OSStatus err = noErr;
    size_t directory = 0;
    const KeptEntry *winner = FindWinner(store, name, &directory);

    if (!KeptIsOff(winner, directory)) {
        err = kAgentErrNoSuchItem;
    } else if (winner->override) {
        err = DeleteUserFile(store, name);  // the system entry counts again
        if (err == noErr) {
            store->directories[0].files.Remove(name);
        }
    } else {
        err = RewriteUserEntry(store, name, EnableEntryText);
    }
    if (err == noErr) {
        ReconcileName(store, name, false);
    }
    return err;
}

static OSStatus RemoveNamed(AutostartStore *store, const std::string &name) {
    size_t index = 0;

    return FindListedIndex(store, name, &index) ? RemoveListedItem(store, index)
                                                : kAgentErrNoSuchItem;
}

// Each change of one name: the outside changes taken in first, the store settled
// after.
static OSStatus ChangeNamed(AutostartStore *store, const std::string &name,
                            OSStatus (*change)(AutostartStore *, const std::string &)) {
    OSStatus err = noErr;

    store->generation++;
    if (AutostartStoreRefresh(store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr) {
        err = change(store, name);
    }
    SettleStore(store);
    return err;
}

OSStatus AutostartStoreRemoveNamed(AutostartStore *store, const std::string &name) {
    return ChangeNamed(store, name, RemoveNamed);
}

OSStatus AutostartStoreDisableNamed(AutostartStore *store, const std::string &name) {
    return ChangeNamed(store, name, DisableNamed);
}

OSStatus AutostartStoreEnableNamed(AutostartStore *store, const std::string &name) {
    return ChangeNamed(store, name, EnableNamed);
}

OSStatus LiftOverride(AutostartStore *store, const std::string &path, bool hidden,
                      std::string *liftedName) {
    OSStatus err = noErr;
    std::string wanted = TidyPath(path);
    std::vector<std::string> overrides;
    std::string lifted;
    SessionJudgement judgement;

    store->directories[0].files.ForEach([&overrides](const KeptEntry &file) {
        if (file.override) {
            overrides.emplace_back(file.Name());
        }
    });
    for (size_t index = 0; lifted.empty() && index < overrides.size(); index++) {
        const std::string &name = overrides[index];
        for (size_t directory = 1; directory < store->directories.size(); directory++) {
            const AutostartDirectory &system = store->directories[directory];
            const KeptEntry *found = system.files.Find(name);
            if (found == nullptr) {
                continue;
            }
            // What this session would make of the entry once the override is gone.
            JudgeNameInSession(store, name, &store->locations.desktops, &judgement, directory);
            if (JudgementIsItem(&judgement) && found->hidden == hidden &&
                (TidyPath(found->Path()) == wanted ||
                 TidyPath(system.path + "/" + name) == wanted)) {
                lifted = name;
            }
            break;  // the first file of the name below is the one that would count
        }
    }
    if (!lifted.empty()) {
        err = DeleteUserFile(store, lifted);
    }
    if (!lifted.empty() && err == noErr) {
        store->directories[0].files.Remove(lifted);
        err = ReconcileName(store, lifted, store->journalBehind);
        *liftedName = lifted;
    }
    return err;
}
