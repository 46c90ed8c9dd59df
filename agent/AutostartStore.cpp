#include "AutostartStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/DesktopEntry.h"

// Temporary files of a write in progress; never ends in ".desktop", so no desktop
// reads one as an entry.
static const char kTemporaryPrefix[] = ".tolvane-tmp-";
static const char kEntrySuffix[] = ".desktop";
static const char kOrderFileName[] = "order";
static const char kOrderHeader[] = "tolvane order 1";
static const char kPathKey[] = "X-Tolvane-Path";
static const char kHiddenKey[] = "X-Tolvane-Hidden";

enum : size_t {
    kMaximumEntrySize = 1024 * 1024,  // larger files are not read as entries
    kMaximumBaseNameLength = 64,
    kMaximumNameAttempts = 10000,
};

struct EntryFile {
    bool valid;        // read and parsed, with a [Desktop Entry] group
    bool switchedOff;  // Hidden=true
    bool noDisplay;    // NoDisplay=true
    AutostartItem item;
    std::string exec;  // the raw Exec value, for overrides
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
    int journalDescriptor;
    size_t journalLines;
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
        std::string list = configDirectories != nullptr && configDirectories[0] != '\0'
                               ? configDirectories
                               : "/etc/xdg";
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            std::string directory = list.substr(start, end - start);
            if (IsAbsolute(directory.c_str())) {
                result.systemDirectories.push_back(directory + "/autostart");
            }
            start = end + 1;
        }
        result.userDirectory = configBase + "/autostart";
        result.stateDirectory = stateBase + "/tolvane";
        *locations = std::move(result);
    }
    return err;
}

// ---- files ---------------------------------------------------------------------------

static bool HasEntrySuffix(const std::string &name) {
    size_t suffixLength = sizeof(kEntrySuffix) - 1;
    return name.size() > suffixLength &&
           name.compare(name.size() - suffixLength, suffixLength, kEntrySuffix) == 0;
}

static OSStatus MakeDirectories(const std::string &path, mode_t mode) {
    OSStatus err = noErr;
    size_t position = 1;

    while (err == noErr && position <= path.size()) {
        size_t end = path.find('/', position);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string prefix = path.substr(0, end);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            err = kAgentErrStorage;
        }
        position = end + 1;
    }
    if (err == noErr) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            err = kAgentErrStorage;
        }
    }
    return err;
}

// Reads a regular file of at most kMaximumEntrySize bytes.
static OSStatus ReadSmallFile(int directoryDescriptor, const char *name, std::string *contents) {
    OSStatus err = noErr;
    int descriptor = openat(directoryDescriptor, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    std::string result;

    if (descriptor < 0) {
        err = errno == ENOENT ? kStatusPathNotFound : kStatusIOError;
    }
    if (err == noErr && (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
                         (size_t)status.st_size > kMaximumEntrySize)) {
        err = kStatusIOError;
    }
    while (err == noErr) {
        char buffer[16384];
        ssize_t count = read(descriptor, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            err = kStatusIOError;
        } else if (count == 0) {
            break;
        } else {
            result.append(buffer, (size_t)count);
            if (result.size() > kMaximumEntrySize) {
                err = kStatusIOError;
            }
        }
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *contents = std::move(result);
    }
    return err;
}

static OSStatus WriteAll(int descriptor, const std::string &contents) {
    OSStatus err = noErr;
    size_t written = 0;

    while (err == noErr && written < contents.size()) {
        ssize_t count = write(descriptor, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            err = kAgentErrStorage;
        } else {
            written += (size_t)count;
        }
    }
    return err;
}

static OSStatus SyncDirectory(const std::string &directory) {
    OSStatus err = noErr;
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (descriptor < 0 || fsync(descriptor) != 0) {
        err = kAgentErrStorage;
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    return err;
}

// Puts a temporary file in place under name: when replace is false an existing
// file is never replaced and *nameTaken (when not null) tells that case apart.
static OSStatus RenameInto(int directoryDescriptor, const char *temporary, const char *name,
                           bool replace, bool *nameTaken) {
    OSStatus err = noErr;
    bool taken = false;

    if (replace) {
        if (renameat(directoryDescriptor, temporary, directoryDescriptor, name) != 0) {
            err = kAgentErrStorage;
        }
    } else if (renameat2(directoryDescriptor, temporary, directoryDescriptor, name,
                         RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            taken = true;
            err = kAgentErrStorage;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a hard link fails on an existing name too.
            if (linkat(directoryDescriptor, temporary, directoryDescriptor, name, 0) != 0) {
                taken = errno == EEXIST;
                err = kAgentErrStorage;
            } else {
                unlinkat(directoryDescriptor, temporary, 0);
            }
        } else {
            err = kAgentErrStorage;
        }
    }
    if (nameTaken != nullptr) {
        *nameTaken = taken;
    }
    return err;
}

// Writes contents to directory/name atomically and durably: a temporary file in the
// same directory, fsync, rename, fsync of the directory.
static OSStatus WriteFileDurably(const std::string &directory, const std::string &name,
                                 const std::string &contents, mode_t mode, bool replace,
                                 bool *nameTaken) {
    OSStatus err = noErr;
    int directoryDescriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int descriptor = -1;
    char temporary[sizeof(kTemporaryPrefix) + 16];
    bool placed = false;

    if (nameTaken != nullptr) {
        *nameTaken = false;
    }
    if (directoryDescriptor < 0) {
        err = kAgentErrStorage;
    }
    for (int attempt = 0; err == noErr && descriptor < 0 && attempt < 100; attempt++) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) {
            random = ((uint64_t)getpid() << 32) ^ (uint64_t)attempt;
        }
        snprintf(temporary, sizeof(temporary), "%s%012llx", kTemporaryPrefix,
                 (unsigned long long)(random & 0xFFFFFFFFFFFFull));
        descriptor = openat(directoryDescriptor, temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (descriptor < 0 && errno != EEXIST) {
            err = kAgentErrStorage;
        }
    }
    if (err == noErr && descriptor < 0) {
        err = kAgentErrStorage;
    }
    if (err == noErr && fchmod(descriptor, mode) != 0) {
        err = kAgentErrStorage;
    }
    if (err == noErr) {
        err = WriteAll(descriptor, contents);
    }
    if (err == noErr && fsync(descriptor) != 0) {
        err = kAgentErrStorage;
    }
    if (descriptor >= 0 && close(descriptor) != 0 && err == noErr) {
        err = kAgentErrStorage;
    }
    if (err == noErr) {
        err = RenameInto(directoryDescriptor, temporary, name.c_str(), replace, nameTaken);
        placed = err == noErr;
    }
    if (err == noErr && fsync(directoryDescriptor) != 0) {
        err = kAgentErrStorage;
    }
    if (descriptor >= 0 && !placed) {
        unlinkat(directoryDescriptor, temporary, 0);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    return err;
}

static void RemoveTemporaryFiles(const std::string &directory) {
    DIR *stream = opendir(directory.c_str());

    while (stream != nullptr) {
        struct dirent *item = readdir(stream);
        if (item == nullptr) {
            break;
        }
        if (strncmp(item->d_name, kTemporaryPrefix, sizeof(kTemporaryPrefix) - 1) == 0) {
            unlinkat(dirfd(stream), item->d_name, 0);
        }
    }
    if (stream != nullptr) {
        closedir(stream);
    }
}

// ---- reading entries -----------------------------------------------------------------

static bool IsXdgOpen(const std::string &program) {
    size_t slash = program.rfind('/');
    std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    return base == "xdg-open" && (slash == std::string::npos || program[0] == '/');
}

// What an entry that the store did not write opens: the absolute program that Exec
// runs alone, or the absolute object that `xdg-open` opens; else nothing certain.
static bool FindExecTarget(const std::string &rawExec, std::string *target) {
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    bool certain = DesktopExecParse(rawExec, &arguments) == noErr;

    for (size_t index = 0; certain && index < arguments.size(); index++) {
        std::string literal;
        certain = DesktopExecToLiteral(arguments[index], &literal) == noErr;
        literals.push_back(literal);
    }
    if (certain) {
        if (literals.size() == 1 && literals[0][0] == '/') {
            *target = literals[0];
        } else if (literals.size() == 2 && IsXdgOpen(literals[0]) && literals[1][0] == '/') {
            *target = literals[1];
        } else {
            certain = false;
        }
    }
    return certain;
}

static void DescribeEntry(const std::string &directory, const std::string &name,
                          const std::string &contents, EntryFile *file) {
    DesktopEntry entry;
    static uint64_t nextSerial = 1;
    EntryFile result = {
        false, false, false, {"", false, "", directory + "/" + name, nextSerial++}, ""};
    std::string type;

    if (DesktopEntryParse(contents.data(), contents.size(), &entry) == noErr) {
        for (const DesktopLine &line : entry.lines) {
            if (line.kind == kDesktopLineGroup && line.group == kDesktopEntryGroup) {
                result.valid = true;
            }
        }
    }
    if (result.valid) {
        std::string path;
        result.switchedOff = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "Hidden");
        result.noDisplay = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "NoDisplay");
        result.item.hidden = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, kHiddenKey);
        if (DesktopEntryGetString(&entry, kDesktopEntryGroup, "Name", &result.item.name) != noErr) {
            result.item.name = name.substr(0, name.size() - (sizeof(kEntrySuffix) - 1));
        }
        DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &result.exec);
        if (DesktopEntryGetString(&entry, kDesktopEntryGroup, kPathKey, &path) == noErr &&
            IsAbsolute(path.c_str())) {
            result.item.path = path;
        } else if (!FindExecTarget(result.exec, &result.item.path)) {
            result.item.path = result.item.file;
        }
    }
    *file = std::move(result);
}

// Re-reads one file of a directory into memory; a file that is gone is dropped.
// directoryDescriptor is the directory, open, or -1 to open it here.
static void ReadEntry(AutostartDirectory *directory, int directoryDescriptor,
                      const std::string &name) {
    int opened = -1;
    std::string contents;
    OSStatus readStatus = kStatusPathNotFound;

    if (directoryDescriptor < 0) {
        opened = open(directory->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        directoryDescriptor = opened;
    }
    if (directoryDescriptor >= 0) {
        readStatus = ReadSmallFile(directoryDescriptor, name.c_str(), &contents);
    }
    if (readStatus == kStatusPathNotFound) {
        directory->files.erase(name);
    } else {
        EntryFile file;
        DescribeEntry(directory->path, name, contents, &file);
        if (readStatus != noErr) {
            file.valid = false;  // present but unreadable: it still hides other files
        }
        directory->files[name] = std::move(file);
    }
    if (opened >= 0) {
        close(opened);
    }
}

static void ScanDirectory(AutostartDirectory *directory, std::vector<std::string> *names) {
    DIR *stream = opendir(directory->path.c_str());
    std::vector<std::string> found;

    while (stream != nullptr) {
        struct dirent *item = readdir(stream);
        if (item == nullptr) {
            break;
        }
        if (HasEntrySuffix(item->d_name)) {
            found.push_back(item->d_name);
        }
    }
    if (stream != nullptr) {
        closedir(stream);
    }
    directory->files.clear();
    int directoryDescriptor = open(directory->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string &name : found) {
        ReadEntry(directory, directoryDescriptor, name);
        names->push_back(name);
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
}

// ---- the order -----------------------------------------------------------------------

static void EscapeOrderName(const std::string &name, std::string *line) {
    for (char character : name) {
        if (character == '\\') {
            *line += "\\\\";
        } else if (character == '\n') {
            *line += "\\n";
        } else {
            *line += character;
        }
    }
}

static void UnescapeOrderName(const std::string &text, std::string *name) {
    std::string result;

    for (size_t index = 0; index < text.size(); index++) {
        if (text[index] == '\\' && index + 1 < text.size()) {
            result += text[index + 1] == 'n' ? '\n' : text[index + 1];
            index++;
        } else {
            result += text[index];
        }
    }
    *name = std::move(result);
}

// Reads the order journal: a header line, then "+name" and "-name" lines. A torn
// last line, unknown lines and a file of another format are ignored.
static void ReadOrder(const std::string &stateDirectory, std::vector<std::string> *names) {
    int directoryDescriptor = open(stateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string contents;
    std::vector<std::pair<std::string, bool>> replayed;  // name, still listed
    std::unordered_map<std::string, size_t> listedAt;    // where a listed name is
    std::vector<std::string> result;

    if (directoryDescriptor >= 0 &&
        ReadSmallFile(directoryDescriptor, kOrderFileName, &contents) != noErr) {
        contents.clear();
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    size_t position = 0;
    bool headerSeen = false;
    while (position < contents.size()) {
        size_t end = contents.find('\n', position);
        if (end == std::string::npos) {
            break;
        }
        std::string line = contents.substr(position, end - position);
        position = end + 1;
        if (!headerSeen) {
            headerSeen = line == kOrderHeader;
            if (!headerSeen) {
                break;
            }
        } else if (line.size() > 1 && (line[0] == '+' || line[0] == '-')) {
            std::string name;
            UnescapeOrderName(line.substr(1), &name);
            auto found = listedAt.find(name);
            if (line[0] == '+' && found == listedAt.end()) {
                listedAt.emplace(name, replayed.size());
                replayed.push_back({name, true});
            } else if (line[0] == '-' && found != listedAt.end()) {
                replayed[found->second].second = false;
                listedAt.erase(found);
            }
        }
    }
    for (auto &entry : replayed) {
        if (entry.second) {
            result.push_back(std::move(entry.first));
        }
    }
    *names = std::move(result);
}

static void CloseJournal(AutostartStore *store) {
    if (store->journalDescriptor >= 0) {
        close(store->journalDescriptor);
        store->journalDescriptor = -1;
    }
}

// Rewrites the journal as the current order, atomically, and reopens it for appends.
static OSStatus CompactOrder(AutostartStore *store) {
    OSStatus err = noErr;
    std::string contents = std::string(kOrderHeader) + "\n";
    std::string path = store->locations.stateDirectory + "/" + kOrderFileName;

    for (const OrderedItem &item : store->order) {
        contents += '+';
        EscapeOrderName(item.name, &contents);
        contents += '\n';
    }
    CloseJournal(store);
    MakeDirectories(store->locations.stateDirectory, 0700);  // when it was removed
    err = WriteFileDurably(store->locations.stateDirectory, kOrderFileName, contents, 0600, true,
                           nullptr);
    if (err == noErr) {
        store->journalDescriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (store->journalDescriptor < 0) {
            err = kAgentErrStorage;
        }
    }
    if (err == noErr) {
        store->journalLines = store->order.size();
    }
    return err;
}

// Appends one change to the journal; durable makes it survive a power loss before
// the call returns.
static OSStatus JournalOrderChange(AutostartStore *store, char change, const std::string &name,
                                   bool durable) {
    OSStatus err = noErr;
    std::string line(1, change);

    struct stat status;

    EscapeOrderName(name, &line);
    line += '\n';
    // A journal that someone removed would take the changes with it: write it anew.
    if (store->journalDescriptor >= 0 &&
        (fstat(store->journalDescriptor, &status) != 0 || status.st_nlink == 0)) {
        CloseJournal(store);
    }
    if (store->journalDescriptor < 0 || store->journalLines > 2 * store->order.size() + 256) {
        err = CompactOrder(store);
    } else {
        err = WriteAll(store->journalDescriptor, line);
        if (err == noErr) {
            store->journalLines++;
        }
        if (err == noErr && durable && fdatasync(store->journalDescriptor) != 0) {
            err = kAgentErrStorage;
        }
        if (err != noErr) {
            CloseJournal(store);  // the next change rewrites it whole
        }
    }
    return err;
}

// The file that counts for name, or null.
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

static bool IsItem(const EntryFile *file) {
    return file != nullptr && file->valid && !file->switchedOff && !file->noDisplay;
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

    if (IsItem(winner) && !listed) {
        store->order.push_back({name, winner});
        store->listed.insert(name);
        err = JournalOrderChange(store, '+', name, durable);
    } else if (IsItem(winner)) {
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
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    // Adding a watch again for the same directory answers the same watch; a
    // directory that was replaced gets a new one and the old one ends by itself.
    for (AutostartDirectory &directory : store->directories) {
        directory.watch = inotify_add_watch(store->inotifyDescriptor, directory.path.c_str(), mask);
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
    bool rescan = false;
    std::vector<std::pair<size_t, std::string>> changed;
    alignas(struct inotify_event) char buffer[65536];

    while (true) {
        ssize_t count = read(store->inotifyDescriptor, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // EAGAIN: drained
        }
        for (ssize_t offset = 0; offset < count;) {
            const struct inotify_event *event = (const struct inotify_event *)(buffer + offset);
            offset += (ssize_t)(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                rescan = true;
                continue;
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                for (const AutostartDirectory &directory : store->directories) {
                    if (directory.watch == event->wd) {
                        rescan = true;
                    }
                }
                continue;
            }
            for (size_t index = 0; index < store->directories.size(); index++) {
                if (store->directories[index].watch == event->wd && event->len > 0 &&
                    HasEntrySuffix(event->name)) {
                    changed.push_back({index, event->name});
                }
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
        CloseJournal(store);
        if (store->inotifyDescriptor >= 0) {
            close(store->inotifyDescriptor);
        }
        delete store;
    }
}

OSStatus AutostartStoreOpen(const AutostartLocations *locations, AutostartStore **store) {
    OSStatus err = noErr;
    AutostartStore *result = new AutostartStore{*locations, {}, -1, -1, 0, {}, {}, {}};
    std::vector<std::string> names;
    std::vector<std::string> saved;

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
        RemoveTemporaryFiles(locations->userDirectory);
        RemoveTemporaryFiles(locations->stateDirectory);
        result->inotifyDescriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (result->inotifyDescriptor < 0) {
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
        ReadOrder(locations->stateDirectory, &saved);
        for (const std::string &name : saved) {
            const EntryFile *winner = FindWinner(result, name, nullptr);
            if (IsItem(winner)) {
                result->order.push_back({name, winner});
                result->listed.insert(name);
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const EntryFile *winner = FindWinner(result, name, nullptr);
            if (IsItem(winner) && result->listed.insert(name).second) {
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

// The last component of a path, without trailing slashes.
static std::string LastComponent(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    std::string result;

    if (end != std::string::npos) {
        size_t slash = path.rfind('/', end);
        result = path.substr(slash + 1, end - slash);
    }
    return result;
}

// A file name stem that holds only [A-Za-z0-9._-], never starts with '.' or '-'
// (so it is never "." or ".." nor hidden) and is at most kMaximumBaseNameLength long.
static std::string SafeBaseName(const std::string &name) {
    std::string result;

    for (char character : name) {
        bool kept = (character >= 'A' && character <= 'Z') ||
                    (character >= 'a' && character <= 'z') ||
                    (character >= '0' && character <= '9') || character == '_' ||
                    ((character == '.' || character == '-') && !result.empty());
        if (result.size() < kMaximumBaseNameLength) {
            result += kept ? character : '_';
        }
    }
    if (result.empty()) {
        result = "item";
    }
    return result;
}

// Reads an application entry: a .desktop file of Type=Application with a usable
// Exec. Its arguments, in field-code form, are what the new entry runs.
static bool ReadApplicationEntry(const std::string &path, DesktopEntry *entry,
                                 std::vector<std::string> *arguments) {
    std::string contents;
    std::string type;
    std::string exec;
    bool application = HasEntrySuffix(LastComponent(path)) &&
                       ReadSmallFile(AT_FDCWD, path.c_str(), &contents) == noErr &&
                       DesktopEntryParse(contents.data(), contents.size(), entry) == noErr &&
                       DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Type", &type) == noErr &&
                       type == "Application" &&
                       DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Exec", &exec) == noErr &&
                       DesktopExecParse(exec, arguments) == noErr;

    for (size_t index = 0; application && index < arguments->size(); index++) {
        const std::string &argument = (*arguments)[index];
        application = DesktopTextIsFaithful(argument.data(), argument.size());
    }
    return application;
}

static void CopyStringKey(const DesktopEntry *from, DesktopEntry *to, const char *key) {
    std::string value;

    if (DesktopEntryGetString(from, kDesktopEntryGroup, key, &value) == noErr && !value.empty() &&
        DesktopTextIsFaithful(value.data(), value.size())) {
        DesktopEntrySetString(to, kDesktopEntryGroup, key, value);
    }
}

// The entry that starts the object at path: an executable file is run, an
// application entry starts its application, and anything else is opened with
// xdg-open. *baseName receives the stem of the new file's name.
static void ComposeEntry(const std::string &path, const struct stat *status, bool hidden,
                         std::string *contents, std::string *baseName) {
    DesktopEntry entry;
    DesktopEntry application;
    std::vector<std::string> arguments;
    std::string name = LastComponent(path);
    std::string exec;
    std::string argument;

    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Type", "Application");
    if (S_ISREG(status->st_mode) && ReadApplicationEntry(path, &application, &arguments)) {
        std::string applicationName;
        name.resize(name.size() - (sizeof(kEntrySuffix) - 1));
        *baseName = name;
        if (DesktopEntryGetString(&application, kDesktopEntryGroup, "Name", &applicationName) ==
                noErr &&
            !applicationName.empty() &&
            DesktopTextIsFaithful(applicationName.data(), applicationName.size())) {
            name = applicationName;
        }
    } else {
        *baseName = name;
        DesktopExecFromLiteral(path, &argument);
        if (!(S_ISREG(status->st_mode) && access(path.c_str(), X_OK) == 0)) {
            arguments.push_back("xdg-open");
        }
        arguments.push_back(argument);
    }
    if (name.empty()) {
        name = path;  // the root directory
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name", name);
    DesktopExecBuild(arguments, &exec);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec", exec);
    if (!application.lines.empty()) {
        std::string terminal;
        CopyStringKey(&application, &entry, "TryExec");
        CopyStringKey(&application, &entry, "Path");
        CopyStringKey(&application, &entry, "Icon");
        if (DesktopEntryGetRaw(&application, kDesktopEntryGroup, "Terminal", &terminal) == noErr &&
            (terminal == "true" || terminal == "false")) {
            DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Terminal", terminal);
        }
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, kPathKey, path);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kHiddenKey, hidden ? "true" : "false");
    DesktopEntryFormat(&entry, contents);
}

static bool IsNameInUse(const AutostartStore *store, const std::string &name) {
    bool used = store->listed.count(name) > 0;

    for (size_t index = 0; !used && index < store->directories.size(); index++) {
        used = store->directories[index].files.count(name) > 0;
    }
    return used;
}

// Writes contents under a fresh name made from baseName in the user's directory.
static OSStatus PlaceNewEntry(AutostartStore *store, const std::string &baseName,
                              const std::string &contents, std::string *name) {
    OSStatus err = kAgentErrStorage;
    std::string stem = SafeBaseName(baseName);

    MakeDirectories(store->locations.userDirectory, 0700);  // when it was removed
    size_t &suffix = store->nextSuffix[stem];
    bool placed = false;

    for (size_t attempt = 0; !placed && attempt < kMaximumNameAttempts; attempt++) {
        size_t number = suffix + attempt;
        std::string candidate =
            number <= 1 ? stem + kEntrySuffix : stem + "-" + std::to_string(number) + kEntrySuffix;
        bool taken = false;
        if (IsNameInUse(store, candidate)) {
            continue;
        }
        err = WriteFileDurably(store->locations.userDirectory, candidate, contents, 0644, false,
                               &taken);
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
    OSStatus err = noErr;
    std::string path = store->locations.userDirectory + "/" + name;

    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        err = kAgentErrStorage;
    }
    if (err == noErr) {
        err = SyncDirectory(store->locations.userDirectory);
    }
    return err;
}

OSStatus AutostartStoreAdd(AutostartStore *store, const char *path, size_t size, bool hidden,
                           size_t *index) {
    OSStatus err = noErr;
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
        ComposeEntry(text, &status, hidden, &contents, &baseName);
        err = PlaceNewEntry(store, baseName, contents, &name);
    }
    if (err == noErr) {
        AutostartDirectory &user = store->directories[0];
        DescribeEntry(user.path, name, contents, &user.files[name]);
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

// A user entry that switches off the entry of the same name in a system directory.
static void ComposeOverride(const EntryFile *winner, std::string *contents) {
    DesktopEntry entry;
    std::vector<std::string> arguments;
    std::string exec = "true";

    if (DesktopExecParse(winner->exec, &arguments) == noErr) {
        DesktopExecBuild(arguments, &exec);
    }
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Type", "Application");
    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name",
                          DesktopTextIsFaithful(winner->item.name.data(), winner->item.name.size())
                              ? winner->item.name
                              : std::string("Login item"));
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec", exec);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Hidden", "true");
    DesktopEntryFormat(&entry, contents);
}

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
                systemEntryCounts = IsItem(&found->second);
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
        ComposeOverride(winner, &contents);
        MakeDirectories(user.path, 0700);
        err = WriteFileDurably(user.path, name, contents, 0644, winnerDirectory == 0, nullptr);
        if (err == noErr) {
            DescribeEntry(user.path, name, contents, &user.files[name]);
        }
    }
    if (err == noErr) {
        // The change is made and durable; a journal that cannot be written is
        // rewritten with the next change, and a restart drops the name anyway.
        ReconcileName(store, name, false);
    }
    return err;
}
