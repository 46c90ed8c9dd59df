#include "AutostartStore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/DesktopEntry.h"
#include "DirectoryWatch.h"
#include "EntryComposer.h"
#include "platform/FileIO.h"
#include "OrderJournal.h"

enum : size_t {
    kMaximumNameAttempts = 10000,
};

struct AutostartDirectory {
    std::string path;
    int watch;  // inotify watch, or -1
    std::unordered_map<std::string, EntryFile> files;
};

struct OrderedItem {
    std::string name;
    const EntryFile *winner;
};

struct AutostartStore {
    AutostartLocations locations;
    std::vector<AutostartDirectory> directories;  // [0] is the user's
    int inotifyDescriptor;
    OrderJournal journal;
    std::vector<OrderedItem> order;
    std::unordered_set<std::string> listed;
    std::unordered_map<std::string, size_t> nextSuffix;  // per base name, where to look first
};

// ---- locations -----------------------------------------------------------------------

static bool IsAbsolute(const char *path) {
    return path != nullptr && path[0] == '/';
}

OSStatus AutostartLocationsFromEnvironment(AutostartLocations *locations) {
    OSStatus err = noErr;
    AutostartLocations result;
    const char *home = getenv("HOME");
    const char *configHome = getenv("XDG_CONFIG_HOME");
    const char *configDirectories = getenv("XDG_CONFIG_DIRS");
    const char *stateHome = getenv("XDG_STATE_HOME");
    std::string configBase;
    std::string stateBase;

    if (IsAbsolute(configHome)) {
        configBase = configHome;
    } else if (IsAbsolute(home)) {
        configBase = std::string(home) + "/.config";
    } else {
        err = kStatusPathInvalid;
    }
    if (err == noErr) {
        if (IsAbsolute(stateHome)) {
            stateBase = stateHome;
        } else if (IsAbsolute(home)) {
            stateBase = std::string(home) + "/.local/state";
        } else {
            err = kStatusPathInvalid;
        }
    }
    if (err == noErr) {
        std::vector<std::string> configList;
        AppendSearchList(configDirectories != nullptr && configDirectories[0] != '\0'
                             ? configDirectories
                             : "/etc/xdg",
                         &configList);
        for (const std::string &directory : configList) {
            result.systemDirectories.push_back(directory + "/autostart");
        }
        result.userDirectory = configBase + "/autostart";
        result.stateDirectory = stateBase + "/tolvane";
        *locations = std::move(result);
    }
    return err;
}


// ---- reading entries -----------------------------------------------------------------

// Reads the record of one entry file and gives it a fresh serial.
static void DescribeEntryFile(const std::string &directory, const std::string &name,
                              const std::string &contents, EntryFile *file) {
    static uint64_t nextSerial = 1;

    DescribeEntry(directory, name, contents, file);
    file->item.serial = nextSerial++;
}

// Re-reads one file of a directory into memory; a file that is gone is dropped.
// directoryDescriptor is the directory, open, or -1 to open it here.
static void ReadEntry(AutostartDirectory *directory, int directoryDescriptor,
                      const std::string &name) {
    int opened = -1;
    std::string contents;
    OSStatus readStatus = kStatusPathNotFound;

    if (directoryDescriptor < 0 && OpenDirectory(directory->path, &opened) == noErr) {
        directoryDescriptor = opened;
    }
    if (directoryDescriptor >= 0) {
        readStatus = ReadSmallFile(directoryDescriptor, name.c_str(), &contents);
    }
    if (readStatus == kStatusPathNotFound) {
        directory->files.erase(name);
    } else {
        EntryFile file;
        DescribeEntryFile(directory->path, name, contents, &file);
        if (readStatus != noErr) {
            file.valid = false;  // present but unreadable: it still hides other files
        }
        directory->files[name] = std::move(file);
    }
    if (opened >= 0) {
        close(opened);
    }
}

// Reads every entry of a directory anew; the names read are appended to *names.
static void ScanDirectory(AutostartDirectory *directory, std::vector<std::string> *names) {
    std::vector<std::string> found;
    int directoryDescriptor = -1;

    if (ListDirectory(directory->path, &found) != noErr) {
        found.clear();
    }
    directory->files.clear();
    OpenDirectory(directory->path, &directoryDescriptor);
    for (const std::string &name : found) {
        if (HasEntrySuffix(name)) {
            ReadEntry(directory, directoryDescriptor, name);
            names->push_back(name);
        }
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
}

// ---- the order -----------------------------------------------------------------------

// Rewrites the journal as the current order.
static OSStatus CompactOrder(AutostartStore *store) {
    std::vector<std::string> names;

    names.reserve(store->order.size());
    for (const OrderedItem &item : store->order) {
        names.push_back(item.name);
    }
    return OrderJournalRewrite(&store->journal, names) == noErr ? noErr : kAgentErrStorage;
}

// Records one change of the order (already made in memory) in the journal.
static OSStatus JournalOrderChange(AutostartStore *store, char change, const std::string &name,
                                   bool durable) {
    OSStatus err = noErr;

    if (OrderJournalNeedsRewrite(&store->journal, store->order.size())) {
        err = CompactOrder(store);
    } else if (OrderJournalAppend(&store->journal, change, name, durable) != noErr) {
        err = kAgentErrStorage;
    }
    return err;
}

// The file that counts for name (the first directory that holds the name), or null.
static const EntryFile *FindWinner(const AutostartStore *store, const std::string &name,
                                   size_t *directoryIndex) {
    const EntryFile *winner = nullptr;

    for (size_t index = 0; winner == nullptr && index < store->directories.size(); index++) {
        auto found = store->directories[index].files.find(name);
        if (found != store->directories[index].files.end()) {
            winner = &found->second;
            if (directoryIndex != nullptr) {
                *directoryIndex = index;
            }
        }
    }
    return winner;
}

static size_t FindOrdered(const AutostartStore *store, const std::string &name) {
    size_t index = store->order.size();

    while (index > 0 && store->order[index - 1].name != name) {
        index--;
    }
    return index == 0 ? store->order.size() : index - 1;
}

// Brings the order in line with what the files now say of name.
static OSStatus ReconcileName(AutostartStore *store, const std::string &name, bool durable) {
    OSStatus err = noErr;
    const EntryFile *winner = FindWinner(store, name, nullptr);
    bool listed = store->listed.count(name) > 0;

    if (EntryIsItem(winner) && !listed) {
        store->order.push_back({name, winner});
        store->listed.insert(name);
        err = JournalOrderChange(store, '+', name, durable);
    } else if (EntryIsItem(winner)) {
        store->order[FindOrdered(store, name)].winner = winner;
    } else if (listed) {
        store->order.erase(store->order.begin() + (ptrdiff_t)FindOrdered(store, name));
        store->listed.erase(name);
        err = JournalOrderChange(store, '-', name, false);
    }
    return err;
}

// ---- watching ------------------------------------------------------------------------

static void WatchDirectories(AutostartStore *store) {
    for (AutostartDirectory &directory : store->directories) {
        directory.watch = DirectoryWatchAdd(store->inotifyDescriptor, directory.path);
    }
}

// Reads every directory again and reconciles every name: after an inotify overflow
// or when a watched directory itself went away or appeared.
static OSStatus RescanAll(AutostartStore *store) {
    OSStatus err = noErr;
    std::vector<std::string> names;

    WatchDirectories(store);
    for (AutostartDirectory &directory : store->directories) {
        ScanDirectory(&directory, &names);
    }
    for (const OrderedItem &item : store->order) {
        names.push_back(item.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        OSStatus reconciled = ReconcileName(store, name, false);
        if (err == noErr) {
            err = reconciled;
        }
    }
    return err;
}

OSStatus AutostartStoreRefresh(AutostartStore *store) {
    OSStatus err = noErr;
    DirectoryChanges changes;
    bool rescan = false;
    std::vector<std::pair<size_t, std::string>> changed;

    DirectoryWatchDrain(store->inotifyDescriptor, &changes);
    rescan = changes.overflow;
    for (int watch : changes.watchesEnded) {
        for (const AutostartDirectory &directory : store->directories) {
            if (directory.watch == watch) {
                rescan = true;
            }
        }
    }
    for (const auto &change : changes.changed) {
        for (size_t index = 0; index < store->directories.size(); index++) {
            if (store->directories[index].watch == change.first && HasEntrySuffix(change.second)) {
                changed.push_back({index, change.second});
            }
        }
    }
    // A directory that did not exist has no watch; once it appears, read it all.
    for (const AutostartDirectory &directory : store->directories) {
        struct stat status;
        if (directory.watch < 0 && stat(directory.path.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            rescan = true;
        }
    }
    // The changes reported, in the order they happened; then, when needed, every
    // directory again.
    std::unordered_set<std::string> seen;
    for (const auto &change : changed) {
        if (!seen.insert(std::to_string(change.first) + '/' + change.second).second) {
            continue;
        }
        ReadEntry(&store->directories[change.first], -1, change.second);
        OSStatus reconciled = ReconcileName(store, change.second, false);
        if (err == noErr) {
            err = reconciled;
        }
    }
    if (rescan) {
        OSStatus rescanned = RescanAll(store);
        if (err == noErr) {
            err = rescanned;
        }
    }
    return err;
}

int AutostartStoreWatchDescriptor(const AutostartStore *store) {
    return store->inotifyDescriptor;
}

// ---- open and close ------------------------------------------------------------------

void AutostartStoreClose(AutostartStore *store) {
    if (store != nullptr) {
        OrderJournalClose(&store->journal);
        if (store->inotifyDescriptor >= 0) {
            close(store->inotifyDescriptor);
        }
        delete store;
    }
}

OSStatus AutostartStoreOpen(const AutostartLocations *locations, AutostartStore **store) {
    OSStatus err = noErr;
    AutostartStore *result = new AutostartStore{*locations, {}, -1, {}, {}, {}, {}};
    std::vector<std::string> names;
    std::vector<std::string> saved;

    result->journal.directory = locations->stateDirectory;
    if (!IsAbsolute(locations->userDirectory.c_str()) ||
        !IsAbsolute(locations->stateDirectory.c_str())) {
        err = kStatusPathInvalid;
    }
    // Directories that cannot be made, and an order that cannot be written, leave a
    // store that lists what it can read; each change then fails with
    // kAgentErrStorage instead.
    if (err == noErr) {
        MakeDirectories(locations->userDirectory, 0700);
        MakeDirectories(locations->stateDirectory, 0700);
        RemoveDurableTemporaries(locations->userDirectory);
        RemoveDurableTemporaries(locations->stateDirectory);
        if (DirectoryWatchOpen(&result->inotifyDescriptor) != noErr) {
            err = kAgentErrStorage;
        }
    }
    if (err == noErr) {
        result->directories.push_back({locations->userDirectory, -1, {}});
        for (const std::string &directory : locations->systemDirectories) {
            if (directory != locations->userDirectory) {
                result->directories.push_back({directory, -1, {}});
            }
        }
        // Watch before reading, so that no change falls between the two.
        WatchDirectories(result);
        for (AutostartDirectory &directory : result->directories) {
            ScanDirectory(&directory, &names);
        }
        OrderJournalRead(locations->stateDirectory, &saved);
        for (const std::string &name : saved) {
            const EntryFile *winner = FindWinner(result, name, nullptr);
            if (EntryIsItem(winner)) {
                result->order.push_back({name, winner});
                result->listed.insert(name);
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const EntryFile *winner = FindWinner(result, name, nullptr);
            if (EntryIsItem(winner) && result->listed.insert(name).second) {
                result->order.push_back({name, winner});
            }
        }
        CompactOrder(result);
    }
    if (err == noErr) {
        *store = result;
        result = nullptr;
    }
    AutostartStoreClose(result);
    return err;
}

// ---- reading items -------------------------------------------------------------------

size_t AutostartStoreCount(const AutostartStore *store) {
    return store->order.size();
}

const AutostartItem *AutostartStoreGetItem(const AutostartStore *store, size_t index) {
    return index < store->order.size() ? &store->order[index].winner->item : nullptr;
}

// ---- adding --------------------------------------------------------------------------

static bool IsNameInUse(const AutostartStore *store, const std::string &name) {
    bool used = store->listed.count(name) > 0;

    for (size_t index = 0; !used && index < store->directories.size(); index++) {
        used = store->directories[index].files.count(name) > 0;
    }
    return used;
}

// The file name for attempt number of a stem: the stem itself first, then
// stem-2, stem-3...
static std::string CandidateName(const std::string &stem, size_t number) {
    return number <= 1 ? stem + kEntrySuffix : stem + "-" + std::to_string(number) + kEntrySuffix;
}

// Writes contents under a fresh name made from baseName in the user's directory.
static OSStatus PlaceNewEntry(AutostartStore *store, const std::string &baseName,
                              const std::string &contents, std::string *name) {
    OSStatus err = kAgentErrStorage;
    std::string stem = SafeBaseName(baseName);

    MakeDirectories(store->locations.userDirectory, 0700);  // when it was removed
    size_t &suffix = store->nextSuffix[stem];  // the first number worth trying
    bool placed = false;

    for (size_t attempt = 0; !placed && attempt < kMaximumNameAttempts; attempt++) {
        size_t number = std::max<size_t>(suffix, 1) + attempt;
        std::string candidate = CandidateName(stem, number);
        bool taken = false;
        if (IsNameInUse(store, candidate)) {
            continue;
        }
        err = WriteFileDurably(store->locations.userDirectory, candidate, contents, 0644, false,
                               &taken) == noErr
                  ? noErr
                  : kAgentErrStorage;
        if (err == noErr) {
            placed = true;
            suffix = number + 1;
            *name = candidate;
        } else if (!taken) {
            break;
        }
    }
    return err;
}

// Deletes a file of the user's directory durably; a file that is gone already is fine.
static OSStatus DeleteUserFile(AutostartStore *store, const std::string &name) {
    OSStatus err = RemoveFile(AT_FDCWD, (store->locations.userDirectory + "/" + name).c_str());

    if (err == noErr) {
        err = SyncDirectory(store->locations.userDirectory);
    }
    return err == noErr ? noErr : kAgentErrStorage;
}

// What the store needs to know of the object at path to compose its entry.
static void InspectObject(const std::string &path, const struct stat *status,
                          EntryObject *object) {
    object->path = path;
    object->regularFile = S_ISREG(status->st_mode);
    object->executable = object->regularFile && access(path.c_str(), X_OK) == 0;
    object->entryContentsRead =
        object->regularFile && HasEntrySuffix(LastComponent(path)) &&
        ReadSmallFile(AT_FDCWD, path.c_str(), &object->entryContents) == noErr;
}

OSStatus AutostartStoreAdd(AutostartStore *store, const char *path, size_t size, bool hidden,
                           size_t *index) {
    OSStatus err = noErr;
    EntryObject object;
    std::string text;
    std::string contents;
    std::string baseName;
    std::string name;
    struct stat status;

    AutostartStoreRefresh(store);  // outside entries seen until now come first
    if (size == 0 || path[0] != '/') {
        err = kAgentErrPathNotAbsolute;
    }
    if (err == noErr && !DesktopTextIsFaithful(path, size)) {
        err = kAgentErrPathNotWritable;
    }
    if (err == noErr) {
        text.assign(path, size);
        if (stat(text.c_str(), &status) != 0) {
            err = kAgentErrPathNotFound;
        }
    }
    if (err == noErr) {
        InspectObject(text, &status, &object);
        ComposeEntry(object, hidden, &contents, &baseName);
        err = PlaceNewEntry(store, baseName, contents, &name);
    }
    if (err == noErr) {
        AutostartDirectory &user = store->directories[0];
        DescribeEntryFile(user.path, name, contents, &user.files[name]);
        err = ReconcileName(store, name, true);
        if (err != noErr) {
            // The order could not be kept: take the entry back, so that the
            // failure leaves the items as they were.
            DeleteUserFile(store, name);
            user.files.erase(name);
            ReconcileName(store, name, false);
            err = kAgentErrStorage;
        }
    }
    if (err == noErr && index != nullptr) {
        *index = store->order.size() - 1;
    }
    return err;
}

// ---- removing ------------------------------------------------------------------------

OSStatus AutostartStoreRemove(AutostartStore *store, size_t index) {
    OSStatus err = noErr;
    std::string name;
    size_t winnerDirectory = 0;
    const EntryFile *winner = nullptr;
    bool systemEntryCounts = false;

    AutostartStoreRefresh(store);  // the index counts the items as they are now
    if (index >= store->order.size()) {
        err = kAgentErrNoSuchItem;
    }
    if (err == noErr) {
        name = store->order[index].name;
        winner = FindWinner(store, name, &winnerDirectory);
        // Would a system entry of the same name count once the user's file is gone?
        for (size_t directory = 1; !systemEntryCounts && directory < store->directories.size();
             directory++) {
            auto found = store->directories[directory].files.find(name);
            if (found != store->directories[directory].files.end()) {
                systemEntryCounts = EntryIsItem(&found->second);
                break;
            }
        }
    }
    if (err == noErr && winnerDirectory == 0 && !systemEntryCounts) {
        err = DeleteUserFile(store, name);
        if (err == noErr) {
            store->directories[0].files.erase(name);
        }
    } else if (err == noErr) {
        std::string contents;
        AutostartDirectory &user = store->directories[0];
        ComposeOverride(*winner, &contents);
        MakeDirectories(user.path, 0700);
        if (WriteFileDurably(user.path, name, contents, 0644, winnerDirectory == 0, nullptr) !=
            noErr) {
            err = kAgentErrStorage;
        }
        if (err == noErr) {
            DescribeEntryFile(user.path, name, contents, &user.files[name]);
        }
    }
    if (err == noErr) {
        // The change is made and durable; a journal that cannot be written is
        // rewritten with the next change, and a restart drops the name anyway.
        ReconcileName(store, name, false);
    }
    return err;
}
