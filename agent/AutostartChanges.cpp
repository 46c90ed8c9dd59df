// The store's changes: adding an item, and removing one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "AutostartStoreInternal.h"
#include "EntryComposer.h"
#include "EntryScan.h"
#include "platform/files/DesktopEntry.h"
#include "platform/files/FileIO.h"

enum : size_t { kMaximumNameAttempts = 10000 };

// ---- adding --------------------------------------------------------------------------

static bool IsNameInUse(const AutostartStore *store, const std::string &name) {
    bool used = store->order.Contains(name);

    for (size_t index = 0; !used && index < store->directories.size(); index++) {
        used = store->directories[index].files.Find(name) != nullptr;
    }
    return used;
}

// The file name for attempt number of a stem: the stem itself first, then
// stem-2, stem-3...
static std::string CandidateName(const std::string &stem, size_t number) {
    return number <= 1 ? stem + kEntrySuffix : stem + "-" + std::to_string(number) + kEntrySuffix;
}

// Writes the entry of object under a fresh name made from baseName in the user's
// directory, composed for that name (the starter finds its entry by it); answers
// the name and the text written.
static OSStatus PlaceNewEntry(AutostartStore *store, const EntryObject &object, bool hidden,
                              uint64_t orderStamp, const std::string &baseName,
                              std::string *name, std::string *written) {
    OSStatus err = kAgentErrStorage;
    std::string stem = SafeBaseName(baseName);

    MakeDirectories(store->locations.userDirectory, 0700);  // when it was removed
    size_t &suffix = store->nextSuffix[stem];  // the first number worth trying
    bool placed = false;

    for (size_t attempt = 0; !placed && attempt < kMaximumNameAttempts; attempt++) {
        size_t number = std::max<size_t>(suffix, 1) + attempt;
        std::string candidate = CandidateName(stem, number);
        std::string contents;
        std::string junkBaseName;
        bool taken = false;
        if (IsNameInUse(store, candidate)) {
            continue;
        }
        ComposeEntry(object, hidden, candidate, &contents, &junkBaseName, orderStamp);
        err = WriteFileDurably(store->locations.userDirectory, candidate, contents, 0644, false,
                               &taken) == noErr
                  ? noErr
                  : kAgentErrStorage;
        if (err == noErr) {
            placed = true;
            suffix = number + 1;
            *name = candidate;
            *written = std::move(contents);
        } else if (!taken) {
            break;
        }
    }
    return err;
}

// Deletes a file of the user's directory durably; a file that is gone already is
// fine. The directory is opened first, so that only its sync can fail once the
// file is gone.
OSStatus DeleteUserFile(AutostartStore *store, const std::string &name) {
    int directoryDescriptor = -1;
    OSStatus err = OpenDirectory(store->locations.userDirectory, &directoryDescriptor);

    if (err == noErr) {
        err = RemoveFile(directoryDescriptor, name.c_str());
    }
    if (err == noErr) {
        err = SyncFile(directoryDescriptor);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err == noErr ? noErr : kAgentErrStorage;
}

// What the store needs to know of the object at path to compose its entry.
// kAgentErrReadFailed when an application entry cannot be read for now (it must
// not be taken for a document).
static OSStatus InspectObject(const std::string &path, const struct stat *status,
                              EntryObject *object) {
    OSStatus err = noErr;

    object->path = path;
    object->regularFile = S_ISREG(status->st_mode);
    object->executable = object->regularFile && access(path.c_str(), X_OK) == 0;
    object->entryContentsRead = false;
    if (object->regularFile && HasEntrySuffix(LastComponent(path))) {
        if (ReadSmallFile(AT_FDCWD, path.c_str(), &object->entryContents) == noErr) {
            object->entryContentsRead = true;
        } else if (FileErrorIsTransient(errno)) {
            err = kAgentErrReadFailed;
        }
    }
    return err;
}

// The order stamp of a new entry: above every stamp given or seen, and from the
// clock (microseconds) where that is higher, so that stamps keep rising across
// restarts.
static uint64_t NextOrderStamp(const AutostartStore *store) {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t clock = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    return std::max(store->lastOrderStamp + 1, clock);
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
    uint64_t orderStamp = 0;
    std::string liftedName;

    store->generation++;

    // Outside entries seen until now come first; a journal that cannot be written
    // is the add's own concern below.
    if (AutostartStoreRefresh(store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr && (size == 0 || path[0] != '/')) {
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
        // A system entry of this path that was removed comes back itself.
        err = LiftOverride(store, text, hidden, &liftedName);
    }
    bool lifted = !liftedName.empty();
    if (err == noErr && !lifted) {
        err = InspectObject(text, &status, &object);
    }
    if (err == noErr && !lifted) {
        EntryFile composed;
        orderStamp = NextOrderStamp(store);
        ComposeEntry(object, hidden, "", &contents, &baseName, orderStamp);
        // An entry the session would not start is no login item: write nothing.
        DescribeEntryFile(&store->locations.desktops, store->directories[0].path, "", contents,
                          &composed);
        if (!EntryIsItem(&composed)) {
            err = kAgentErrNotStartable;
        }
    }
    if (err == noErr && !lifted) {
        err = PlaceNewEntry(store, object, hidden, orderStamp, baseName, &name, &contents);
    }
    if (err == noErr && !lifted) {
        AutostartDirectory &user = store->directories[0];
        DescribeAndKeep(&store->locations.desktops, user.path, name, contents, &user.files);
        // The entry's stamp keeps its place; the journal is synced too only when
        // it holds other changes not yet synced.
        err = ReconcileName(store, name, store->journalBehind, true);
        if (err == noErr) {
            store->lastOrderStamp = orderStamp;
            store->placedUnseen.push_back(name);
        }
        if (err != noErr) {
            // The order could not be kept: take the entry back, so that the
            // failure leaves the items as they were.
            DeleteUserFile(store, name);
            user.files.Remove(name);
            ReconcileName(store, name, false);
        }
    }
    SettleStore(store);  // a failed add takes its item off again
    size_t newIndex = AutostartStoreCount(store) - 1;
    if (err == noErr && lifted && !FindListedIndex(store, liftedName, &newIndex)) {
        err = kAgentErrNoSuchItem;  // it counts again, yet is no item here
    }
    if (err == noErr && index != nullptr) {
        *index = newIndex;
    }
    return err;
}

// ---- removing ------------------------------------------------------------------------

// A name that no reader takes for an entry but that is taken in the directory,
// and that a file may replace: a link that leads to no regular file (to nothing,
// a loop, a directory), a pipe or a socket. Never a directory itself.
static bool HoldsNoEntry(const std::string &path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode) ||
        S_ISREG(status.st_mode)) {
        return false;
    }
    if (stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    return !S_ISREG(status.st_mode);
}

// A minimal override of name's entry in a directory, whose text is contents when
// read (else null): with that entry's Name and Exec while it still parses, else
// with the Name the store kept and no Exec.
static void ComposeOverrideOf(const std::string &directory, const std::string &name,
                              const std::string *contents, const KeptEntry &kept,
                              std::string *override, bool disabled = false) {
    EntryFile file = {};

    if (contents != nullptr) {
        DescribeEntry(directory, name, *contents, &file);
    }
    if (!file.valid) {
        file = {};
        file.item.name = kept.Label();
    }
    file.item.path = kept.Path();
    file.item.hidden = kept.hidden;
    ComposeMarkedOverride(file, disabled, override);
}

// A minimal override of name's entry in a system directory, read again from
// disk. kAgentErrReadFailed when it cannot be read for now.
OSStatus OverrideSystemEntry(const AutostartStore *store, size_t directoryIndex,
                             const std::string &name, const KeptEntry &winner, bool disabled,
                             std::string *contents) {
    OSStatus err = noErr;
    const std::string &directory = store->directories[directoryIndex].path;
    int directoryDescriptor = -1;
    std::string original;
    OSStatus read = OpenDirectory(directory, &directoryDescriptor);

    if (read == noErr) {
        read = ReadSmallFile(directoryDescriptor, name.c_str(), &original);
    }
    if (read != noErr && FileErrorIsTransient(errno)) {
        err = kAgentErrReadFailed;
    } else {
        ComposeOverrideOf(directory, name, read == noErr ? &original : nullptr, winner, contents,
                          disabled);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err;
}

// The user's own entry of name, switched off with every other byte kept, and the
// permissions it has. When it cannot be read or edited (it changed meanwhile), a
// minimal override in place of winner. kAgentErrReadFailed when it cannot be read
// for now.
static OSStatus SwitchOffUserEntry(AutostartStore *store, const std::string &name,
                                   const KeptEntry *winner, std::string *contents,
                                   mode_t *mode) {
    OSStatus err = noErr;
    int directoryDescriptor = -1;
    std::string original;
    OSStatus read = OpenDirectory(store->locations.userDirectory, &directoryDescriptor);
    struct stat status;

    if (read == noErr) {
        read = ReadSmallFile(directoryDescriptor, name.c_str(), &original);
        if (read == noErr && fstatat(directoryDescriptor, name.c_str(), &status, 0) == 0) {
            *mode = (status.st_mode & 0777) | 0600;
        }
    }
    if (read != noErr && FileErrorIsTransient(errno)) {
        err = kAgentErrReadFailed;
    } else if (read != noErr || !SwitchOffEntryText(original, contents)) {
        ComposeOverrideOf(store->locations.userDirectory, name,
                          read == noErr ? &original : nullptr, *winner, contents);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err;
}

// Writes a user entry that switches name off. replace: a user file of that name is
// what it switches off; else the name is expected free, but what holds no entry
// under that name (a dangling link, a pipe) is replaced itself, never written
// through. kAgentErrNameInTheWay when a directory holds the name.
OSStatus PlaceOverride(AutostartStore *store, const std::string &name,
                       const std::string &contents, mode_t mode, bool replace) {
    const std::string &directory = store->locations.userDirectory;
    bool taken = false;
    OSStatus err = WriteFileDurably(directory, name, contents, mode, replace, &taken);

    struct stat status;

    if (err != noErr && taken && HoldsNoEntry(directory + "/" + name)) {
        err = WriteFileDurably(directory, name, contents, mode, true, nullptr);
    } else if (err != noErr && taken && lstat((directory + "/" + name).c_str(), &status) == 0 &&
               S_ISDIR(status.st_mode)) {
        // A directory of that name hides nothing from the readers, yet no entry can
        // take its place: it is not ours to remove.
        return kAgentErrNameInTheWay;
    }
    return err == noErr ? noErr : kAgentErrStorage;
}

OSStatus AutostartStoreRemove(AutostartStore *store, size_t index) {
    OSStatus err = noErr;

    store->generation++;

    // The index counts the items as they are now: when they cannot all be read,
    // it may name another one.
    if (AutostartStoreRefresh(store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr) {
        err = RemoveListedItem(store, index);
    }
    SettleStore(store);
    return err;
}

OSStatus RemoveListedItem(AutostartStore *store, size_t index) {
    OSStatus err = noErr;
    std::string name;
    size_t winnerDirectory = 0;
    const KeptEntry *winner = nullptr;
    bool systemEntryCounts = false;

    store->generation++;
    if (err == noErr && index >= StoreView(store).size()) {
        err = kAgentErrNoSuchItem;
    }
    if (err == noErr) {
        // The file this session takes: below a user file it cannot load, the one
        // that that file fails to switch off, which an override then replaces.
        const OrderedItem &item = StoreView(store)[index];
        name = item.winner->Name();
        winner = item.winner;
        winnerDirectory = item.directory;
        // Would a system entry of the same name count once the user's file is gone?
        for (size_t directory = 1; !systemEntryCounts && directory < store->directories.size();
             directory++) {
            const KeptEntry *found = store->directories[directory].files.Find(name);
            // Any session that might start it, not only this one: a system entry
            // this session leaves out still starts elsewhere, and a NoDisplay one
            // still starts here.
            if (found != nullptr) {
                systemEntryCounts = found->mayStart;
                break;
            }
        }
    }
    if (err == noErr && winnerDirectory == 0 && !systemEntryCounts) {
        err = DeleteUserFile(store, name);
        if (err == noErr) {
            store->directories[0].files.Remove(name);
        }
    } else if (err == noErr) {
        // A system entry would count: switch the name off with a user entry, the
        // user's own file itself when it is the one that counts.
        std::string contents;
        mode_t mode = 0644;
        AutostartDirectory &user = store->directories[0];
        if (winnerDirectory == 0) {
            err = SwitchOffUserEntry(store, name, winner, &contents, &mode);
        } else {
            err = OverrideSystemEntry(store, winnerDirectory, name, *winner, false, &contents);
        }
        if (err == noErr) {
            MakeDirectories(user.path, 0700);
            err = PlaceOverride(store, name, contents, mode,
                                winnerDirectory == 0 || user.files.Find(name) != nullptr);
        }
        if (err == noErr) {
            DescribeAndKeep(&store->locations.desktops, user.path, name, contents,
                            &user.files);
        }
    }
    if (err == noErr) {
        // The change is made and durable; a journal that cannot be written is
        // rewritten with the next change, and a restart drops the name anyway.
        ReconcileName(store, name, false);
    }
    return err;
}
