#include "AutostartStore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/Aside.h"
#include "platform/DesktopEntry.h"
#include "DirectoryWatch.h"
#include "EntryComposer.h"
#include "platform/FileIO.h"
#include "ItemOrder.h"
#include "NameIndex.h"
#include "OrderJournal.h"
#include "ScanIndex.h"

enum : size_t {
    kMaximumNameAttempts = 10000,
    kTakeAhead = 8,  // records ahead of the one a start takes whose places are fetched
};

// What the store keeps of one entry file: what a listing shows of it and what the
// store decides by, in one allocation with its text (file name, the item's path,
// its Name), since a store may hold very many. The rest of the file is not kept: a
// change that needs more (an override takes the Exec of the entry it switches off)
// reads the file again. Made by NewKeptEntry, freed by DeleteKeptEntry.
struct EntryPool;
struct KeptEntry {
    uint64_t serial;    // new whenever the entry is read or written
    uint64_t orderStamp;
    std::unique_ptr<SessionKeys> keys;  // only for an entry the session leaves out: why
    EntryPool *pool;  // the block it was made in, or null for an allocation of its own
    uint32_t nameSize;
    uint32_t pathSize;
    uint32_t labelSize;
    uint32_t indexPlace;  // the place of its record in the start's scan index, if any
    SessionVerdict verdict : 8;
    bool valid;        // read and parsed, with a [Desktop Entry] group
    bool item;         // a login item (EntryIsItem)
    bool mayStart;     // some session could start it (EntryMayStart)
    bool hidden;       // to be started hidden
    bool tooLong;      // its path or its own file is longer than kMaximumItemPathSize
    bool fileTooLong;  // its own file is

    const char *Text() const { return reinterpret_cast<const char *>(this + 1); }
    std::string_view Name() const { return {Text(), nameSize}; }
    std::string_view Path() const { return {Text() + nameSize, pathSize}; }
    std::string_view Label() const { return {Text() + nameSize + pathSize, labelSize}; }
};

// One block that many entries are made in (those a start takes from its scan
// index) in place of an allocation each. Its pages are made with it, on a thread
// that would otherwise wait for the kernel, so that the threads that make the
// entries neither allocate nor fault; it is freed with the last entry made in it,
// and the room of one freed before then stays unused.
struct EntryPool {
    std::atomic<size_t> holders;  // the entries made in it, and one for its maker
    char *bytes;
    size_t size;
};

// An entry's room, its text included, at the alignment of the next one.
static size_t KeptEntrySize(size_t textSize) {
    return (sizeof(KeptEntry) + textSize + alignof(KeptEntry) - 1) & ~(alignof(KeptEntry) - 1);
}

static std::atomic<size_t> gEntryPools{0};

size_t AutostartStoreEntryPoolsForTesting() {
    return gEntryPools.load();
}

// A pool of size bytes, held once by its maker; null when it cannot be had.
static EntryPool *MakeEntryPool(size_t size) {
    void *bytes = size == 0 ? MAP_FAILED
                            : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    EntryPool *pool = nullptr;

    if (bytes != MAP_FAILED) {
        pool = new (std::nothrow) EntryPool{{1}, (char *)bytes, size};
        if (pool == nullptr) {
            munmap(bytes, size);
        } else {
            gEntryPools++;
        }
    }
    return pool;
}

static void ReleaseEntryPool(EntryPool *pool) {
    if (pool != nullptr && pool->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        munmap(pool->bytes, pool->size);
        delete pool;
        gEntryPools--;
    }
}

static void DeleteKeptEntry(KeptEntry *entry) {
    if (entry != nullptr) {
        EntryPool *pool = entry->pool;
        entry->~KeptEntry();
        if (pool != nullptr) {
            ReleaseEntryPool(pool);
        } else {
            ::operator delete(entry);
        }
    }
}

enum : uint32_t { kNoIndexPlace = UINT32_MAX };

struct KeptEntryDelete {
    void operator()(KeptEntry *entry) const { DeleteKeptEntry(entry); }
};
using KeptRecord = std::unique_ptr<KeptEntry, KeptEntryDelete>;

// Where an entry may be made instead of an allocation of its own: roomSize bytes
// at bytes, in pool, which the entry made there holds once more.
struct EntryRoom {
    char *bytes = nullptr;
    size_t roomSize = 0;
    EntryPool *pool = nullptr;
};

// A record with its text, the rest zero: in room when it fits there.
static KeptRecord NewKeptEntry(std::string_view name, std::string_view path,
                               std::string_view label, EntryRoom room = {}) {
    size_t size = name.size() + path.size() + label.size();
    bool inRoom = room.pool != nullptr && KeptEntrySize(size) <= room.roomSize;
    KeptRecord entry(new (inRoom ? (void *)room.bytes : ::operator new(sizeof(KeptEntry) + size))
                         KeptEntry());
    entry->pool = inRoom ? room.pool : nullptr;
    char *text = reinterpret_cast<char *>(entry.get() + 1);

    entry->nameSize = (uint32_t)name.size();
    entry->pathSize = (uint32_t)path.size();
    entry->labelSize = (uint32_t)label.size();
    entry->indexPlace = kNoIndexPlace;
    std::copy(name.begin(), name.end(), text);
    std::copy(path.begin(), path.end(), text + name.size());
    std::copy(label.begin(), label.end(), text + name.size() + path.size());
    return entry;
}

struct KeptEntryName {
    std::string_view operator()(const KeptEntry *entry) const { return entry->Name(); }
};

// The entry files of one directory, by file name; the records are owned here. A
// record replaced or removed is not freed at once but kept until ReleaseTaken:
// the order may still refer to it, by pointer and for its name, until the store
// has reconciled that name.
class EntryFiles {
public:
    EntryFiles() = default;
    EntryFiles(const EntryFiles &) = delete;
    EntryFiles &operator=(const EntryFiles &) = delete;
    EntryFiles(EntryFiles &&other) noexcept { Swap(other); }
    ~EntryFiles() {
        index_.ForEach(DeleteKeptEntry);
        ReleaseTaken();
    }

    size_t Count() const { return index_.Count(); }
    void Reserve(size_t count) { index_.Reserve(count, KeptEntryName()); }

    KeptEntry *Find(std::string_view name) const { return index_.Find(name, KeptEntryName()); }

    static size_t Hash(std::string_view name) {
        return NameIndex<KeptEntry *, nullptr>::Hash(name);
    }
    // Readies the place for a name of this hash, a few keeps ahead of its own.
    [[gnu::always_inline]] void Prefetch(size_t hash) const { index_.Prefetch(hash); }

    // Keeps entry in place of any record of its name; true when there was one.
    bool Keep(KeptRecord entry) {
        KeptEntry *kept = entry.get();
        return Keep(std::move(entry), Hash(kept->Name()));
    }
    // The same with the Hash of its name, worked out beforehand.
    bool Keep(KeptRecord entry, size_t hash) {
        KeptEntry **slot = index_.InsertOrFind(entry.get(), hash, KeptEntryName());
        if (slot != nullptr) {
            taken_.push_back(*slot);
            *slot = entry.release();
            return true;
        }
        entry.release();  // the index holds it
        return false;
    }

    void Remove(std::string_view name) {
        KeptEntry *removed = index_.Erase(name, KeptEntryName());
        if (removed != nullptr) {
            taken_.push_back(removed);
        }
    }

    // Moves the record of name, if any, from other to here, where name is unknown.
    void MoveFrom(EntryFiles *other, std::string_view name) {
        KeptEntry *moved = other->index_.Erase(name, KeptEntryName());
        if (moved != nullptr) {
            index_.Insert(moved, KeptEntryName());
        }
    }

    // Holds the records of other in place of its own, which are taken.
    void Replace(EntryFiles *other) {
        index_.ForEach([this](KeptEntry *entry) { taken_.push_back(entry); });
        index_.Clear();
        std::swap(index_, other->index_);
    }

    template <typename Visit>
    void ForEach(Visit visit) const {
        index_.ForEach([&visit](const KeptEntry *entry) { visit(*entry); });
    }

    // Frees the records replaced or removed.
    void ReleaseTaken() {
        for (KeptEntry *entry : taken_) {
            DeleteKeptEntry(entry);
        }
        taken_.clear();
        taken_.shrink_to_fit();
    }

private:
    void Swap(EntryFiles &other) {
        std::swap(index_, other.index_);
        std::swap(taken_, other.taken_);
    }

    NameIndex<KeptEntry *, nullptr> index_;
    std::vector<KeptEntry *> taken_;
};

struct AutostartDirectory {
    std::string path;
    int watch;  // inotify watch, or -1
    EntryFiles files;
};

// An item of the order: the file that counts for its name, whose name it is.
struct OrderedItem {
    const KeptEntry *winner;
    uint32_t directory;  // the index of the directory that holds the winner
};

struct OrderedItemName {
    std::string_view operator()(const OrderedItem &item) const { return item.winner->Name(); }
};

struct StartLeftovers;

struct AutostartStore {
    AutostartLocations locations;
    AutostartSkipObserver skipObserver;
    void *skipRefcon;
    std::vector<AutostartDirectory> directories;  // [0] is the user's
    int inotifyDescriptor;
    OrderJournal journal;
    // Gaps from items taken off are closed before each change or refresh returns.
    ItemOrder<OrderedItem, OrderedItemName> order;
    std::unordered_map<std::string, size_t> nextSuffix;  // per base name, where to look first
    // Changes that could not be read yet (directory index, file name), in the order
    // they happened, and whether every directory must be read again.
    std::vector<std::pair<size_t, std::string>> pendingReads;
    bool rescanPending;
    // An add's journal line is not synced: its entry carries its place
    // (X-Tolvane-Order), so the entry's own sync makes both durable. Any other line
    // is covered by nothing but the journal, so once one is waiting the next add
    // syncs the journal as well.
    uint64_t lastOrderStamp;  // the highest X-Tolvane-Order given or seen
    bool journalBehind;       // lines not synced that no entry's stamp covers
    // Watches above directories that do not exist yet, which tell when one appears.
    std::vector<int> ancestorWatches;
    // One more whenever the items may have changed: a refresh that reads anything,
    // and every add and remove, whatever their outcome.
    uint64_t generation;
    // The index that the start's scan made, until it is taken to be written; empty
    // when the one in the state directory is still right.
    std::string scanIndex;
    // Entries this store has just placed in the user's directory, whose move into
    // it the watch has not reported yet (kept until the next drain).
    std::vector<std::string> placedUnseen;
    // What the start worked with and no longer needs, until it is released.
    std::unique_ptr<StartLeftovers> startLeftovers;
    // The generation in which the store lists what its start foresaw, or 0.
    uint64_t foreseenGeneration = 0;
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
        SessionDesktopsFromVariable(getenv("XDG_CURRENT_DESKTOP"), &result.desktops);
        *locations = std::move(result);
    }
    return err;
}


// ---- reading entries -----------------------------------------------------------------

// The serials of entries read, taken on the store's thread.
static std::atomic<uint64_t> gNextEntrySerial{1};

static uint64_t NextEntrySerial() {
    return gNextEntrySerial.fetch_add(1, std::memory_order_relaxed);
}

// The first of count fresh serials, which whoever took them hands out as it likes,
// on any thread (one never handed out is simply never seen).
static uint64_t TakeEntrySerials(size_t count) {
    return gNextEntrySerial.fetch_add(count, std::memory_order_relaxed);
}

// Reads the record of one entry file, judges it for the session of desktops and
// gives it a fresh serial.

static void DescribeEntryFile(const SessionDesktops *desktops, const std::string &directory,
                              const std::string &name, const std::string &contents,
                              EntryFile *file) {
    DescribeEntry(directory, name, contents, file);
    file->verdict = SessionJudge(&file->keys, desktops, SessionFindProgram, nullptr);
    file->item.serial = NextEntrySerial();
}

// What the store keeps of the described entry file of that name.
static KeptRecord KeepEntry(const std::string &name, EntryFile *file) {
    KeptRecord result = NewKeptEntry(name, file->item.path, file->item.name);

    result->verdict = file->verdict;
    result->valid = file->valid;
    result->item = EntryIsItem(file);
    result->mayStart = EntryMayStart(file);
    result->hidden = file->item.hidden;
    result->tooLong = file->tooLong;
    result->fileTooLong = file->item.file.size() > kMaximumItemPathSize;
    result->serial = file->item.serial;
    result->orderStamp = file->orderStamp;
    if (result->valid && result->verdict != kSessionStarts) {
        result->keys = std::make_unique<SessionKeys>(std::move(file->keys));
    }
    return result;
}

static void DescribeAndKeep(const SessionDesktops *desktops, const std::string &directory,
                            const std::string &name, const std::string &contents,
                            EntryFiles *files) {
    EntryFile file;

    DescribeEntryFile(desktops, directory, name, contents, &file);
    files->Keep(KeepEntry(name, &file));
}

// ---- the index of the last scan ----------------------------------------------------

// The record of a kept entry as the index holds it. Only entries that keep no
// session keys are put in (the keys, kept to tell why an entry is left out, are
// read again from the file).
static ScanRecord IndexRecordOf(const KeptEntry &kept) {
    ScanRecord record;

    record.text = std::string_view(kept.Text() + kept.nameSize, kept.pathSize + kept.labelSize);
    record.pathSize = kept.pathSize;
    record.verdict = (uint8_t)kept.verdict;
    record.flags = (uint8_t)((kept.valid ? kScanRecordValid : 0) |
                             (kept.item ? kScanRecordItem : 0) |
                             (kept.mayStart ? kScanRecordMayStart : 0) |
                             (kept.hidden ? kScanRecordHidden : 0) |
                             (kept.tooLong ? kScanRecordTooLong : 0) |
                             (kept.fileTooLong ? kScanRecordFileTooLong : 0));
    record.orderStamp = kept.orderStamp;
    return record;
}

// The kept entry of name from an index record, with a fresh serial; null for a
// record that no scan of ours puts in the index. Made in room when it fits there:
// the caller then counts it among the pool's holders.
static KeptRecord KeptFromIndexRecord(std::string_view name, const ScanRecord &record,
                                      EntryRoom room = {}) {
    bool valid = (record.flags & kScanRecordValid) != 0;

    if (record.verdict > kSessionNoDisplay || (valid && record.verdict != kSessionStarts)) {
        return nullptr;
    }
    KeptRecord result = NewKeptEntry(name, record.text.substr(0, record.pathSize),
                                     record.text.substr(record.pathSize), room);
    result->verdict = (SessionVerdict)record.verdict;
    result->valid = valid;
    result->item = (record.flags & kScanRecordItem) != 0;
    result->mayStart = (record.flags & kScanRecordMayStart) != 0;
    result->hidden = (record.flags & kScanRecordHidden) != 0;
    result->tooLong = (record.flags & kScanRecordTooLong) != 0;
    result->fileTooLong = (record.flags & kScanRecordFileTooLong) != 0;
    result->orderStamp = record.orderStamp;
    return result;
}

// Everything a record in the index depends on besides its file: the agent's
// program (a rebuilt or upgraded agent may judge entries otherwise), the
// directories in their order (a record holds its directory's path) and the
// session's desktops. Empty when the program cannot be told, and then no index
// is used.
static std::string ScanIndexKey(const AutostartStore *store) {
    struct stat program;
    std::string key;

    if (stat("/proc/self/exe", &program) == 0) {
        char text[128];
        snprintf(text, sizeof text, "agent %llu %llu %lld %lld.%09ld\n",
                 (unsigned long long)program.st_dev, (unsigned long long)program.st_ino,
                 (long long)program.st_size, (long long)program.st_mtim.tv_sec,
                 (long)program.st_mtim.tv_nsec);
        key = text;
        for (const AutostartDirectory &directory : store->directories) {
            key += "directory " + std::to_string(directory.path.size()) + " " + directory.path + "\n";
        }
        for (const std::string &desktop : store->locations.desktops.names) {
            key += "desktop " + std::to_string(desktop.size()) + " " + desktop + "\n";
        }
    }
    return key;
}

// What a start's scan takes from the index and puts into the next one.
struct ScanCache {
    ScanIndex *index;         // the last scan's, or null
    ScanIndexWriter *writer;  // the next one
    size_t taken;             // records taken from the index
    size_t fresh;             // records read from their files and put in the next index
    std::vector<ScanDirectoryMark> marks;  // what the next index tells of each directory
    // Per directory and record of the index, the entry taken from it, if any; how
    // many of those are items, per directory; and whether a name was taken twice.
    std::vector<std::vector<const KeptEntry *>> kept;
    std::vector<size_t> items;
    size_t read;  // files read, whatever came of it
    bool keptTwice;
    uint64_t highestStamp;  // of every entry the scan kept
    // The block the entries taken from the index are made in, held until the
    // start ends (or null: each is an allocation of its own), and per directory
    // where each record's entry goes in it, with the end of the last one after them.
    EntryPool *pool;
    std::vector<std::vector<size_t>> poolPlaces;
    // Per directory, the first of the serials taken for the entries of its records,
    // given in their order when it is taken as indexed.
    std::vector<uint64_t> firstSerials;
    // The first items of the index's order, as the take finds them: while the n-th
    // record of the user's directory is taken as an item and is the n-th item of
    // the order, its entry is the order's n-th (room for all made beforehand).
    std::vector<OrderedItem> leadingOrder;
};

// The room in the scan's pool for the entry of the place-th record of directory.
static EntryRoom PoolRoom(const ScanCache *cache, size_t directory, size_t place) {
    EntryRoom room;
    if (cache->pool != nullptr && directory < cache->poolPlaces.size() &&
        place + 1 < cache->poolPlaces[directory].size()) {
        const std::vector<size_t> &places = cache->poolPlaces[directory];
        room = {cache->pool->bytes + places[place], places[place + 1] - places[place], cache->pool};
    }
    return room;
}

// What a start worked with that the store does not need once it is open: the
// index read back, the one made from it (its spans), what the scan took from the
// index, and the journal's text with what its replay said. Freeing it takes a few
// milliseconds at 100,000 items, mostly in giving back its pages, which the first
// requests need not wait for: the store keeps it until the agent is quiet
// (AutostartStoreReleaseStartLeftovers) or the store first changes.
struct StartLeftovers {
    ScanIndex index;
    ScanIndexWriter writer;
    ScanCache cache = {};
    std::string journalText;
    std::vector<std::string> saved;
    uint64_t generation = 0;  // the store's when it opened
};

static bool KeptIsItem(const KeptEntry *entry) {
    return entry != nullptr && entry->item;
}

// Whether name in the open directory leads to no regular file: a link to nothing,
// a loop of links, a directory, a pipe. No reader takes it for an entry: systemd's
// generator and dex pass over it to the entry of that name in the next directory,
// and GNOME's session, which cannot load it, takes that one too.
static bool LeadsToNoFile(int directoryDescriptor, const std::string &name) {
    struct stat status;

    if (fstatat(directoryDescriptor, name.c_str(), &status, 0) != 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    return !S_ISREG(status.st_mode);
}

// Re-reads one file of a directory into files; a file that is gone is dropped.
// directoryDescriptor is the directory, open, or -1 to open it here. When the
// file or the directory cannot be read for a cause that may pass, what files held
// of it stays and the answer is kAgentErrReadFailed.
// *indexed, when not null, is told whether the record may go into the index of
// the scan (read whole, and judged by nothing but the file), with the file's
// identity as it was read in *identity.
static OSStatus ReadEntry(const SessionDesktops *desktops, const std::string &directoryPath,
                          int directoryDescriptor, const std::string &name,
                          EntryFiles *files, bool *indexed = nullptr,
                          ScanIdentity *identity = nullptr) {
    OSStatus err = noErr;
    int opened = -1;
    std::string contents;
    OSStatus readStatus = kStatusPathNotFound;
    struct stat status;

    if (directoryDescriptor < 0) {
        if (OpenDirectory(directoryPath, &opened) == noErr) {
            directoryDescriptor = opened;
        } else if (FileErrorIsTransient(errno)) {
            err = kAgentErrReadFailed;
        }
    }
    if (err == noErr && directoryDescriptor >= 0) {
        readStatus = ReadSmallFile(directoryDescriptor, name.c_str(), &contents, &status);
        if (readStatus != noErr && readStatus != kStatusPathNotFound &&
            FileErrorIsTransient(errno)) {
            err = kAgentErrReadFailed;
        } else if (readStatus != noErr && LeadsToNoFile(directoryDescriptor, name)) {
            readStatus = kStatusPathNotFound;  // no entry here: it hides none elsewhere
        }
    }
    if (err != noErr) {
        // Known as it was.
    } else if (readStatus == kStatusPathNotFound) {
        files->Remove(name);
    } else {
        EntryFile file;
        DescribeEntryFile(desktops, directoryPath, name, contents, &file);
        if (readStatus != noErr) {
            file.valid = false;  // a file, but unreadable: it still hides other files
        }
        // A TryExec answer depends on PATH and on other files: not for the index.
        bool judgedByFileAlone = readStatus == noErr && !file.keys.hasTryExec;
        KeptRecord kept = KeepEntry(name, &file);
        if (indexed != nullptr && judgedByFileAlone && kept->keys == nullptr) {
            *indexed = true;
            ScanIdentityFromStatus(status, identity);
        }
        files->Keep(std::move(kept));
    }
    if (opened >= 0) {
        close(opened);
    }
    return err;
}

// Reads every entry of a directory anew; the names found are appended to *names.
// A directory that is missing or that we may not read holds no entries. When it
// or one of its files cannot be read for a cause that may pass, what was known of
// them stays and the answer is kAgentErrReadFailed. With removeTemporaries, the
// temporary files that a killed durable write left there are removed on the way.
// cache, when not null, is a start's: a file whose identity the last scan's index
// vouches for takes its record from there, unread, and every record that may go
// into the next index is put there (as directoryIndex).
static OSStatus ScanDirectory(const SessionDesktops *desktops, AutostartDirectory *directory,
                              bool removeTemporaries, std::vector<std::string> *names,
                              ScanCache *cache = nullptr, uint32_t directoryIndex = 0) {
    OSStatus err = noErr;
    std::vector<std::string> found;
    EntryFiles files;
    int directoryDescriptor = -1;

    // One descriptor for the listing and for every file in it. With an index, the
    // files it names are stat'ed while the directory is listed: most often they
    // are the same. A directory that still holds what the index names is not
    // listed at all: its names are the index's.
    OSStatus listing = kStatusIOError;
    bool asIndexed = false;
    ScanIndex *index = cache != nullptr ? cache->index : nullptr;
    ScanDirectoryMark mark;
    bool marked = false;
    if (OpenDirectory(directory->path, &directoryDescriptor) == noErr) {
        struct stat status;
        // Its identity before it is listed: a name added meanwhile moves it on.
        if (cache != nullptr && fstat(directoryDescriptor, &status) == 0) {
            ScanIdentityFromStatus(status, &mark.identity);
            marked = true;
        }
        bool hasRecords = index != nullptr && !index->directories[directoryIndex].empty();
        if (hasRecords && marked &&
            ScanIndexTrustsDirectory(index, directoryIndex, mark.identity)) {
            // Its files are stat'ed below, each run of them taken as it is done.
            asIndexed = true;
            listing = noErr;
        } else if (hasRecords) {
            RunAside([&] { ScanIndexStatDirectory(directoryDescriptor, index, directoryIndex); },
                     [&] { listing = ListOpenDirectory(directoryDescriptor, &found); });
        } else {
            listing = ListOpenDirectory(directoryDescriptor, &found);
        }
    }
    if (listing != noErr) {
        err = FileErrorIsTransient(errno) ? kAgentErrReadFailed : noErr;
        found.clear();
        if (directoryDescriptor >= 0) {
            close(directoryDescriptor);
            directoryDescriptor = -1;
        }
    }
    bool listed = err == noErr;

    const std::vector<ScanIndexEntry> *indexed =
        asIndexed ? &index->directories[directoryIndex] : nullptr;
    size_t foundCount = asIndexed ? indexed->size() : found.size();
    // Whether every entry file of the directory goes into the next index.
    mark.complete = listed && marked && directoryDescriptor >= 0;
    if (listed && !asIndexed) {
        files.Reserve(foundCount);  // else once its stats are under way, below
    } else if (!listed && names != nullptr) {
        directory->files.ForEach([names](const KeptEntry &known) {
            names->emplace_back(known.Name());  // kept as they were
        });
    }
    std::string named;
    // The records of a directory taken from the index are made on the threads that
    // stat its files, each run as soon as it is stat'ed, with all that this thread
    // needs to take them: their name's hash, a serial from a block taken for them,
    // the place of their record in the next index as it is when every record
    // before it goes there too, and the count of items and highest order stamp
    // of each run. Taking one then touches the record only when its place differs
    // or its name collides, and this thread, which takes every record in turn,
    // no longer holds up the stats. Each place is written once, by the thread of
    // its run (no page of it is touched before), and each record made is taken.
    struct PreparedEntry {
        KeptEntry *kept;  // null when the file is read instead
        size_t hash;
    };
    std::unique_ptr<PreparedEntry[]> prepared;
    std::atomic<size_t> preparedItems{0};
    std::atomic<uint64_t> preparedHighestStamp{0};
    // Takes the prepared record of the indexed name at place.
    auto takePrepared = [&](size_t place) {
        const ScanIndexEntry *entry = &(*indexed)[place];
        PreparedEntry &ready = prepared[place];
        if (names != nullptr) {
            names->emplace_back(entry->Name());
        }
        uint32_t indexPlace = ScanIndexAddUnchanged(cache->writer, directoryIndex, index, entry);
        if (indexPlace != place) {
            ready.kept->indexPlace = indexPlace;
        }
        std::vector<OrderedItem> &leading = cache->leadingOrder;
        if (directoryIndex == 0 && leading.size() == place && place < index->order.size() &&
            ready.kept->item) {
            ScanIndexPlace at = index->order[place];
            if (at.directory == 0 && at.place == place) {
                leading.push_back({ready.kept, 0});
            }
        }
        cache->keptTwice = files.Keep(KeptRecord(ready.kept), ready.hash) || cache->keptTwice;
        ready.kept = nullptr;
        cache->taken++;
    };
    // Takes the name at place: its record from the index when that vouches for the
    // file, else what the file holds. record, when given, is the index's record of
    // that listed name; lookUp tells whether the index may hold one otherwise.
    auto takeName = [&](size_t place, const ScanIndexEntry *record = nullptr,
                        bool lookUp = true) {
        const ScanIndexEntry *entry = record;
        if (asIndexed) {
            entry = &(*indexed)[place];
            named.assign(entry->Name());
        } else if (record != nullptr || !lookUp) {
            named.assign(found[place]);  // the names stay for the lookups
        } else {
            named.swap(found[place]);
        }
        const std::string &name = named;
        if (!asIndexed && removeTemporaries && IsDurableTemporary(name)) {
            RemoveFile(directoryDescriptor, name.c_str());
            mark.complete = false;  // the directory changed after its identity was taken
            return;
        }
        if (!asIndexed && !HasEntrySuffix(name)) {
            return;
        }
        if (names != nullptr) {
            names->push_back(name);
        }
        bool trusted = false;
        if (index != nullptr) {
            if (entry == nullptr && lookUp) {
                entry = ScanIndexFind(index, directoryIndex, name);
            }
            trusted = ScanIndexStatTrusts(index, directoryIndex, entry);
        }
        if (trusted) {
            size_t recordPlace = (size_t)(entry - index->directories[directoryIndex].data());
            // A record taken once already (which no scan's listing leads to) has had
            // its room.
            EntryRoom room = cache->kept[directoryIndex][recordPlace] == nullptr
                                 ? PoolRoom(cache, directoryIndex, recordPlace)
                                 : EntryRoom{};
            KeptRecord kept = KeptFromIndexRecord(name, ScanIndexRecordOf(index, entry), room);
            if (kept != nullptr && kept->pool != nullptr) {
                kept->pool->holders.fetch_add(1, std::memory_order_relaxed);
            }
            if (kept != nullptr) {
                kept->serial = NextEntrySerial();
                kept->indexPlace =
                    ScanIndexAddUnchanged(cache->writer, directoryIndex, index, entry);
                cache->kept[directoryIndex][recordPlace] = kept.get();
                cache->items[directoryIndex] += kept->item ? 1 : 0;
                cache->highestStamp = std::max(cache->highestStamp, kept->orderStamp);
                cache->keptTwice = files.Keep(std::move(kept)) || cache->keptTwice;
                cache->taken++;
                return;
            }
        }
        bool isIndexed = false;
        ScanIdentity identity;
        if (cache != nullptr) {
            cache->read++;
        }
        OSStatus read = ReadEntry(desktops, directory->path, directoryDescriptor, name, &files,
                                  &isIndexed, &identity);
        KeptEntry *kept = cache != nullptr ? files.Find(name) : nullptr;
        if (kept != nullptr) {
            cache->highestStamp = std::max(cache->highestStamp, kept->orderStamp);
        }
        if (read == noErr && isIndexed && kept != nullptr) {
            kept->indexPlace =
                ScanIndexAdd(cache->writer, directoryIndex, name, identity, IndexRecordOf(*kept));
            cache->fresh++;
        } else {
            mark.complete = false;
        }
        if (read != noErr) {
            files.MoveFrom(&directory->files, name);
            err = kAgentErrReadFailed;
        }
    };
    if (asIndexed) {
        prepared.reset(new PreparedEntry[foundCount]);
        // Taken for its records with the scan's cache, as the listing foreseen
        // from them expects.
        uint64_t firstSerial = cache->firstSerials[directoryIndex];
        std::vector<const KeptEntry *> &keptOfRecord = cache->kept[directoryIndex];
        ScanIndexStatDirectory(
            directoryDescriptor, index, directoryIndex,
            [&](size_t first, size_t end) {
                if (first == 0) {
                    files.Reserve(foundCount);  // while the other threads stat
                }
                for (size_t place = first; place < end; place++) {
                    size_t ahead = place + kTakeAhead;
                    if (ahead < end && prepared[ahead].kept != nullptr) {
                        files.Prefetch(prepared[ahead].hash);
                    }
                    if (prepared[place].kept != nullptr) {
                        takePrepared(place);
                    } else {
                        takeName(place);
                    }
                }
            },
            [&](size_t first, size_t end) {
                size_t items = 0;
                size_t pooled = 0;
                uint64_t highestStamp = 0;
                for (size_t place = first; place < end; place++) {
                    const ScanIndexEntry *entry = &(*indexed)[place];
                    KeptEntry *kept = nullptr;
                    if (ScanIndexStatTrusts(index, directoryIndex, entry)) {
                        kept = KeptFromIndexRecord(entry->Name(), ScanIndexRecordOf(index, entry),
                                                   PoolRoom(cache, directoryIndex, place))
                                   .release();
                    }
                    prepared[place] = {kept, 0};
                    if (kept != nullptr) {
                        pooled += kept->pool != nullptr ? 1 : 0;
                        kept->serial = firstSerial + place;
                        kept->indexPlace = (uint32_t)place;
                        items += kept->item ? 1 : 0;
                        highestStamp = std::max(highestStamp, kept->orderStamp);
                        keptOfRecord[place] = kept;
                        prepared[place].hash = EntryFiles::Hash(entry->Name());
                    }
                }
                preparedItems += items;
                if (pooled > 0) {  // none is freed before the stats end
                    cache->pool->holders.fetch_add(pooled, std::memory_order_relaxed);
                }
                uint64_t highest = preparedHighestStamp.load();
                while (highest < highestStamp &&
                       !preparedHighestStamp.compare_exchange_weak(highest, highestStamp)) {
                }
            });
        cache->items[directoryIndex] += preparedItems.load();
        cache->highestStamp = std::max(cache->highestStamp, preparedHighestStamp.load());
    } else if (listed && index != nullptr && !index->directories[directoryIndex].empty()) {
        // The names the index has records of are taken in the order of the records
        // (which are then read in sequence), the others after them, as listed.
        const std::vector<ScanIndexEntry> &records = index->directories[directoryIndex];
        auto nameOf = [&found](uint32_t place) { return std::string_view(found[place]); };
        NameIndex<uint32_t, UINT32_MAX> listedAt;
        std::vector<char> taken(foundCount, 0);
        listedAt.Reserve(foundCount, nameOf);
        for (size_t place = 0; place < foundCount; place++) {
            listedAt.InsertOrFind((uint32_t)place, nameOf);  // listed twice: once
        }
        for (const ScanIndexEntry &record : records) {
            uint32_t place = listedAt.Find(record.Name(), nameOf);
            if (place != UINT32_MAX && !taken[place]) {
                taken[place] = 1;
                takeName(place, &record);
            }
        }
        for (size_t place = 0; place < foundCount; place++) {
            if (!taken[place]) {
                takeName(place, nullptr, false);
            }
        }
    } else {
        for (size_t place = 0; listed && place < foundCount; place++) {
            takeName(place);
        }
    }
    if (cache != nullptr && directoryIndex < cache->marks.size()) {
        cache->marks[directoryIndex] = mark;
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    if (listed) {
        directory->files.Replace(&files);
    }
    return err;
}

// ---- the order -----------------------------------------------------------------------

// Rewrites the journal as the current order.
static OSStatus CompactOrder(AutostartStore *store) {
    std::vector<std::string> names;

    names.reserve(store->order.Count());
    store->order.ForEach(
        [&names](const OrderedItem &item) { names.emplace_back(item.winner->Name()); });
    return OrderJournalRewrite(&store->journal, names);
}

// Records one change of the order (already made in memory) in the journal.
// A line of an add whose entry carries its order stamp is stamped: durable or not,
// a restart finds the place in the entry.
static OSStatus JournalOrderChange(AutostartStore *store, char change, const std::string &name,
                                   bool durable, bool stamped) {
    OSStatus err = noErr;

    if (OrderJournalNeedsRewrite(&store->journal, store->order.Count())) {
        err = CompactOrder(store);
        if (err == noErr) {
            store->journalBehind = false;
        }
    } else if ((err = OrderJournalAppend(&store->journal, change, name, durable)) != noErr) {
    } else if (durable) {
        store->journalBehind = false;
    } else if (!stamped) {
        store->journalBehind = true;
    }
    return err;
}

// The file that counts for name (the first directory that holds the name), or null.
static const KeptEntry *FindWinner(const AutostartStore *store, std::string_view name,
                                   size_t *directoryIndex) {
    const KeptEntry *winner = nullptr;

    for (size_t index = 0; winner == nullptr && index < store->directories.size(); index++) {
        winner = store->directories[index].files.Find(name);
        if (winner != nullptr && directoryIndex != nullptr) {
            *directoryIndex = index;
        }
    }
    return winner;
}

// How many entry files the directories hold.
static size_t StoreFileCount(const AutostartStore *store) {
    size_t count = 0;
    for (const AutostartDirectory &directory : store->directories) {
        count += directory.files.Count();
    }
    return count;
}

// Whether file, held by the directory at place, is an item of the store: a login
// item, and the file that counts for its name.
static bool IsStoreItem(const AutostartStore *store, size_t place, const KeptEntry *file) {
    return KeptIsItem(file) && (place == 0 || FindWinner(store, file->Name(), nullptr) == file);
}

// Frees the records that the directories no longer hold, once the order refers
// to none of them.
static void ReleaseTakenEntries(AutostartStore *store) {
    for (AutostartDirectory &directory : store->directories) {
        directory.files.ReleaseTaken();
    }
}

// Brings the order in line with what the files now say of name.
static OSStatus ReconcileName(AutostartStore *store, const std::string &name, bool durable,
                              bool stamped = false) {
    OSStatus err = noErr;
    size_t directory = 0;
    const KeptEntry *winner = FindWinner(store, name, &directory);
    OrderedItem *listed = store->order.Find(name);

    if (KeptIsItem(winner) && listed == nullptr) {
        store->order.Append({winner, (uint32_t)directory});
        err = JournalOrderChange(store, '+', name, durable, stamped);
    } else if (KeptIsItem(winner)) {
        listed->winner = winner;
        listed->directory = (uint32_t)directory;
    } else if (listed != nullptr) {
        store->order.Drop(name);
        err = JournalOrderChange(store, '-', name, false, false);
    }
    return err;
}

// Keeps the first failure, except that a read that failed for now wins over a
// journal that could not be written: the caller must know the list may be stale.
static void NoteFailure(OSStatus *err, OSStatus status) {
    if (status != noErr && (*err == noErr || status == kAgentErrReadFailed)) {
        *err = status;
    }
}

// ---- entries that are not items --------------------------------------------------------

// Tells the skip observer of name when its effective entry is not a login item.
static void ReportSkipped(const AutostartStore *store, const std::string &name) {
    const KeptEntry *winner = FindWinner(store, name, nullptr);
    std::string reason;

    if (store->skipObserver != nullptr && winner != nullptr && !KeptIsItem(winner)) {
        if (!winner->valid) {
            reason = "not a readable Desktop Entry file";
        } else if (winner->tooLong) {
            reason = std::string(winner->fileTooLong
                                     ? "its own path"
                                     : "the path it opens") +
                     " is longer than " + std::to_string(kMaximumItemPathSize) + " bytes";
        } else {
            static const SessionKeys kNoKeys = {};
            SessionDescribeVerdict(winner->verdict,
                                   winner->keys != nullptr ? winner->keys.get() : &kNoKeys,
                                   &store->locations.desktops, &reason);
        }
        store->skipObserver(name, reason, store->skipRefcon);
    }
}

void AutostartStoreSetSkipObserver(AutostartStore *store, AutostartSkipObserver observer,
                                   void *refcon) {
    std::vector<std::string> names;

    store->skipObserver = observer;
    store->skipRefcon = refcon;
    for (const AutostartDirectory &directory : store->directories) {
        directory.files.ForEach(
            [&names](const KeptEntry &file) { names.emplace_back(file.Name()); });
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        ReportSkipped(store, name);
    }
}

// ---- watching ------------------------------------------------------------------------

// For each directory that does not exist, a watch on the nearest one above it that
// does, so that its appearance is an event and not only seen by the next request;
// watches no longer needed there end.
static void WatchAncestors(AutostartStore *store) {
    std::vector<int> watches;

    for (const AutostartDirectory &directory : store->directories) {
        int watch = directory.watch < 0
                        ? DirectoryWatchAddAncestor(store->inotifyDescriptor, directory.path)
                        : -1;
        if (watch >= 0) {
            watches.push_back(watch);
        }
    }
    for (int watch : store->ancestorWatches) {
        bool kept = std::find(watches.begin(), watches.end(), watch) != watches.end();
        for (const AutostartDirectory &directory : store->directories) {
            kept = kept || directory.watch == watch;
        }
        if (!kept) {
            DirectoryWatchRemove(store->inotifyDescriptor, watch);
        }
    }
    store->ancestorWatches = std::move(watches);
}

static bool IsAncestorWatch(const AutostartStore *store, int watch) {
    return std::find(store->ancestorWatches.begin(), store->ancestorWatches.end(), watch) !=
           store->ancestorWatches.end();
}

static void WatchDirectories(AutostartStore *store) {
    for (AutostartDirectory &directory : store->directories) {
        directory.watch = DirectoryWatchAdd(store->inotifyDescriptor, directory.path);
    }
    WatchAncestors(store);
    // One that appeared before its ancestor was watched is read with the rest.
    for (AutostartDirectory &directory : store->directories) {
        if (directory.watch < 0) {
            directory.watch = DirectoryWatchAdd(store->inotifyDescriptor, directory.path);
        }
    }
}

// Reads every directory again and reconciles every name: after an inotify overflow
// or when a watched directory itself went away or appeared. kAgentErrReadFailed
// when something could not be read for now (what was known of it stays).
static OSStatus RescanAll(AutostartStore *store) {
    OSStatus err = noErr;
    std::vector<std::string> names;

    WatchDirectories(store);
    for (AutostartDirectory &directory : store->directories) {
        NoteFailure(&err, ScanDirectory(&store->locations.desktops, &directory, false, &names));
    }
    store->order.ForEach(
        [&names](const OrderedItem &item) { names.emplace_back(item.winner->Name()); });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // As ReconcileName for each name, in one pass over the order: the items that
    // stay keep their places and take their new records, those that are no item
    // any more leave, and new ones join the end in file-name order.
    std::vector<std::string> leaving;
    store->order.ForEach([store, &leaving](OrderedItem &item) {
        size_t directory = 0;
        const KeptEntry *winner = FindWinner(store, item.winner->Name(), &directory);
        if (KeptIsItem(winner)) {
            item.winner = winner;
            item.directory = (uint32_t)directory;
        } else {
            leaving.emplace_back(item.winner->Name());
        }
    });
    for (const std::string &name : leaving) {
        store->order.Drop(name);
    }
    store->order.Compact();
    for (const std::string &name : leaving) {
        NoteFailure(&err, JournalOrderChange(store, '-', name, false, false));
    }
    for (const std::string &name : names) {
        if (!store->order.Contains(name)) {
            NoteFailure(&err, ReconcileName(store, name, false));
        }
        ReportSkipped(store, name);
    }
    return err;
}

// An entry the store has just placed is reported by one event, its move into the
// user's directory, which tells nothing new: the store keeps what it wrote. That
// one change is taken out; a name reported more than once (changed again since, or
// a read still waiting) is read as usual. Every event queued by the placing is in
// the drain that precedes this, so the names are forgotten after it.
static void SkipOwnPlacements(AutostartStore *store,
                              std::vector<std::pair<size_t, std::string>> *changed) {
    for (const std::string &name : store->placedUnseen) {
        auto isThisName = [&name](const std::pair<size_t, std::string> &change) {
            return change.first == 0 && change.second == name;
        };
        if (std::count_if(changed->begin(), changed->end(), isThisName) == 1) {
            changed->erase(std::find_if(changed->begin(), changed->end(), isThisName));
        }
    }
}

OSStatus AutostartStoreRefresh(AutostartStore *store) {
    OSStatus err = noErr;
    DirectoryChanges changes;
    std::vector<std::pair<size_t, std::string>> changed;
    std::vector<std::pair<size_t, std::string>> unread;

    changed.swap(store->pendingReads);  // those that could not be read before come first
    DirectoryWatchDrain(store->inotifyDescriptor, &changes);
    if (changes.overflow) {
        store->rescanPending = true;
    }
    bool ancestorChanged = false;
    for (int watch : changes.watchesEnded) {
        for (const AutostartDirectory &directory : store->directories) {
            if (directory.watch == watch) {
                store->rescanPending = true;
            }
        }
        ancestorChanged = ancestorChanged || IsAncestorWatch(store, watch);
    }
    for (const auto &change : changes.changed) {
        ancestorChanged = ancestorChanged || IsAncestorWatch(store, change.first);
    }
    if (ancestorChanged) {
        WatchAncestors(store);  // a directory on the way appeared, or the one watched went
    }
    for (const auto &change : changes.changed) {
        for (size_t index = 0; index < store->directories.size(); index++) {
            if (store->directories[index].watch == change.first && HasEntrySuffix(change.second)) {
                changed.push_back({index, change.second});
            }
        }
    }
    if (!changes.overflow) {  // else every directory is read again below
        SkipOwnPlacements(store, &changed);
    }
    store->placedUnseen.clear();
    // A directory that did not exist has no watch; once it appears, read it all.
    for (const AutostartDirectory &directory : store->directories) {
        struct stat status;
        if (directory.watch < 0 && stat(directory.path.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            store->rescanPending = true;
        }
    }
    // The changes reported, in the order they happened; then, when needed, every
    // directory again. A file that cannot be read now keeps what was known of it
    // and its change waits for the next refresh.
    if (!changed.empty() || store->rescanPending) {
        store->generation++;
    }
    // Once the store changes (here, or in an add or a remove), the start's
    // leftovers go at once rather than when the agent is next quiet.
    if (store->startLeftovers != nullptr &&
        store->startLeftovers->generation != store->generation) {
        AutostartStoreReleaseStartLeftovers(store);
    }
    std::unordered_set<std::string> seen;
    for (const auto &change : changed) {
        if (!seen.insert(std::to_string(change.first) + '/' + change.second).second) {
            continue;
        }
        AutostartDirectory &directory = store->directories[change.first];
        OSStatus read = ReadEntry(&store->locations.desktops, directory.path, -1, change.second,
                                  &directory.files);
        if (read != noErr) {
            unread.push_back(change);
            NoteFailure(&err, read);
        } else {
            NoteFailure(&err, ReconcileName(store, change.second, false));
            ReportSkipped(store, change.second);
        }
    }
    if (store->rescanPending) {
        OSStatus rescanned = RescanAll(store);
        if (rescanned != kAgentErrReadFailed) {
            store->rescanPending = false;
            unread.clear();  // read again with the rest
        }
        NoteFailure(&err, rescanned);
    }
    store->pendingReads = std::move(unread);
    store->order.Compact();
    ReleaseTakenEntries(store);
    return err;
}

int AutostartStoreWatchDescriptor(const AutostartStore *store) {
    return store->inotifyDescriptor;
}

// ---- open and close ------------------------------------------------------------------

enum : size_t {
    kReadAsideJournalSize = 64 * 1024,  // from this size on, a start reads its journal aside
    kNamesPerLookupShare = 8192,        // journal lines per thread that looks up their files
    kLookAhead = 8,                     // items ahead whose names are fetched while one is listed
};

void AutostartStoreClose(AutostartStore *store) {
    if (store != nullptr) {
        OrderJournalClose(&store->journal);
        if (store->inotifyDescriptor >= 0) {
            close(store->inotifyDescriptor);
        }
        delete store;
    }
}

struct AutostartForeseenItems {
    const ScanIndex *index;
    const std::vector<AutostartDirectory> *directories;
    const std::vector<uint64_t> *firstSerials;
};

size_t AutostartForeseenCount(const AutostartForeseenItems *items) {
    return items->index->order.size();
}

// As AutostartStoreViewItem shows the entry that a start takes from the record.
void AutostartForeseenView(const AutostartForeseenItems *items, size_t index,
                           AutostartItemView *view) {
    const ScanIndexPlace at = items->index->order[index];
    const ScanIndexEntry *entry = &items->index->directories[at.directory][at.place];
    ScanRecord record = ScanIndexRecordOf(items->index, entry);
    view->path = record.text.substr(0, record.pathSize);
    view->hidden = (record.flags & kScanRecordHidden) != 0;
    view->name = record.text.substr(record.pathSize);
    view->directory = (*items->directories)[at.directory].path;
    view->fileName = entry->Name();
    view->serial = (*items->firstSerials)[at.directory] + at.place;
}

// Readies the scan's cache for directoryCount directories, with a place for the
// kept entry of each record of index (null without one), and the pool the entries
// are made in. Done while the directories' watches are added: it makes the pages
// of a pointer per record, and those of the pool.
static void PrepareScanCache(ScanCache *cache, size_t directoryCount, ScanIndex *index) {
    size_t poolSize = 0;

    cache->index = index;
    cache->marks.resize(directoryCount);
    cache->kept.resize(directoryCount);
    cache->items.assign(directoryCount, 0);
    cache->poolPlaces.resize(index != nullptr ? directoryCount : 0);
    cache->firstSerials.resize(index != nullptr ? directoryCount : 0);
    for (size_t place = 0; index != nullptr && place < directoryCount; place++) {
        const std::vector<ScanIndexEntry> &records = index->directories[place];
        std::vector<size_t> &places = cache->poolPlaces[place];
        cache->kept[place].assign(records.size(), nullptr);
        cache->firstSerials[place] = TakeEntrySerials(records.size());
        places.resize(records.size() + 1);
        for (size_t record = 0; record < records.size(); record++) {
            places[record] = poolSize;
            poolSize += KeptEntrySize(records[record].Name().size() +
                                      ScanIndexRecordOf(index, &records[record]).text.size());
        }
        places[records.size()] = poolSize;
    }
    cache->pool = MakeEntryPool(poolSize);
    if (index != nullptr) {
        cache->leadingOrder.reserve(index->order.size());
    }
}

// Whether the state directory's journal is large enough to be read on a thread of
// its own (a stat: no file call that a start counts).
static bool IsLargeJournal(const std::string &stateDirectory) {
    struct stat status;
    std::string path = stateDirectory + "/" + kOrderFileName;
    return stat(path.c_str(), &status) == 0 && (uint64_t)status.st_size >= kReadAsideJournalSize;
}

// The name of the item-th item of the index's order.
static std::string_view IndexOrderName(const ScanIndex &index, size_t item) {
    const ScanIndexPlace &at = index.order[item];
    return index.directories[at.directory][at.place].Name();
}

// Whether the journal names the index's order, first to last, each name once: it
// is what a rewrite as those names makes, so its replay gives those names, and it
// is compact.
static bool JournalIsIndexOrder(const std::string &text, const ScanIndex &index) {
    size_t count = index.order.size();
    auto nameAt = [&index](size_t item) { return IndexOrderName(index, item); };
    if (count == 0 || !OrderJournalIsRewriteOf(text, count, nameAt)) {
        return false;
    }
    NameIndex<uint32_t, UINT32_MAX> names;
    names.Reserve(count, nameAt);
    for (size_t item = 0; item < count; item++) {
        if (names.InsertOrFind((uint32_t)item, nameAt) != nullptr) {
            return false;
        }
    }
    return true;
}

static std::atomic<size_t> gOrdersFromIndex{0};

size_t AutostartStoreOrdersFromIndexForTesting() {
    return gOrdersFromIndex.load();
}

// Lists the items in the index's order, when the start's scan found every entry
// file the index names and no other, each as its record holds it: then the order
// is what replaying a journal that names those items gives (JournalIsIndexOrder),
// and no name needs looking up. False, with nothing listed, when the scan found
// anything else, or when that order is not each item of the store (its names are
// each listed once: JournalIsIndexOrder).
static bool OrderFromIndex(AutostartStore *store, const ScanIndex &index, ScanCache &cache) {
    // Every record was taken, no file was read, and no name was taken twice: each
    // directory holds what the index says of it and nothing else.
    bool same = cache.read == 0 && cache.taken == index.count && !cache.keptTwice &&
                StoreFileCount(store) == cache.taken;
    // How many items the store holds: each that counts for its name.
    size_t itemCount = 0;
    for (size_t directory = 0; same && directory < store->directories.size(); directory++) {
        if (directory == 0) {
            itemCount += cache.items[0];
        } else if (cache.items[directory] > 0) {
            for (const KeptEntry *kept : cache.kept[directory]) {
                itemCount += IsStoreItem(store, directory, kept);
            }
        }
    }
    same = same && itemCount == index.order.size();
    // Each item of the order is one of those; and whether each has the serial that
    // the start foresaw for it (AutostartForeseenView). When the take found every
    // item of the order in its place in the user's directory, each is an item there
    // (which no other directory hides) and bears that serial.
    bool foreseen = cache.firstSerials.size() == store->directories.size();
    bool leading = same && cache.leadingOrder.size() == index.order.size();
    for (size_t item = 0; same && !leading && item < index.order.size(); item++) {
        const ScanIndexPlace &at = index.order[item];
        const KeptEntry *kept = cache.kept[at.directory][at.place];
        same = IsStoreItem(store, at.directory, kept);
        foreseen = foreseen && same && kept->serial == cache.firstSerials[at.directory] + at.place;
    }
    if (same && leading) {
        store->order.AdoptUnindexed(std::move(cache.leadingOrder));
    } else if (same) {
        store->order.Reserve(index.order.size());
        for (const ScanIndexPlace &at : index.order) {
            store->order.AppendUnindexed({cache.kept[at.directory][at.place], at.directory});
        }
    }
    if (same) {
        store->lastOrderStamp = cache.highestStamp;
        store->foreseenGeneration = foreseen ? store->generation : 0;
        gOrdersFromIndex++;
    }
    return same;
}

// The order as an index records it: each item's directory and the place of its
// record in the index being made. Empty when an item has no record there.
static std::vector<ScanIndexPlace> IndexOrderOf(const AutostartStore *store) {
    std::vector<ScanIndexPlace> order;
    bool whole = true;

    order.reserve(store->order.Count());
    store->order.ForEach([&](const OrderedItem &item) {
        whole = whole && item.winner->indexPlace != kNoIndexPlace;
        order.push_back({item.directory, item.winner->indexPlace});
    });
    if (!whole) {
        order.clear();
    }
    return order;
}

// Lists the items in the journal's order (the names saved, each once), then those
// it does not name; keeps the journal when it holds that order already, else
// rewrites it.
static void OrderFromJournal(AutostartStore *store, const std::vector<std::string_view> &saved,
                             bool savedCompact) {
    AutostartStore *result = store;
    result->order.Reserve(StoreFileCount(result));
    // The files that the journal's names lead to are looked up on a few threads
    // when there are many (each lookup waits on memory; the store is only read
    // meanwhile), then listed in the journal's order; listing hashes each name,
    // so the names a few items ahead are fetched meanwhile.
    std::vector<OrderedItem> named(saved.size(), OrderedItem{nullptr, 0});
    size_t shares = WideShares(saved.size() / kNamesPerLookupShare);
    size_t share = (saved.size() + shares - 1) / shares;
    RunShares(shares, [&](size_t part) {
        size_t end = std::min(saved.size(), (part + 1) * share);
        for (size_t line = part * share; line < end; line++) {
            size_t directory = 0;
            const KeptEntry *winner = FindWinner(result, saved[line], &directory);
            if (KeptIsItem(winner)) {
                named[line] = {winner, (uint32_t)directory};
            }
        }
    });
    size_t namedCount = 0;
    for (size_t line = 0; line < named.size(); line++) {
        if (line + kLookAhead < named.size() && named[line + kLookAhead].winner != nullptr) {
            __builtin_prefetch(named[line + kLookAhead].winner->Text());
        }
        if (named[line].winner != nullptr) {
            result->order.AppendUnindexed(named[line]);  // each name is replayed once
            namedCount++;
        }
    }
    named = std::vector<OrderedItem>();
    // Items the journal does not name follow: first those the agent added
    // whose journal lines were lost, in the order their entries record, then
    // the others in file-name order.
    // When the journal named as many items as there are, it named them all.
    std::vector<OrderedItem> unnamed;
    size_t itemCount = 0;
    for (size_t place = 0; place < result->directories.size(); place++) {
        result->directories[place].files.ForEach([&](const KeptEntry &file) {
            result->lastOrderStamp = std::max(result->lastOrderStamp, file.orderStamp);
            if (IsStoreItem(result, place, &file)) {
                itemCount++;
            }
        });
    }
    for (size_t place = 0; itemCount != result->order.Count() &&
                           place < result->directories.size(); place++) {
        result->directories[place].files.ForEach([&](const KeptEntry &file) {
            if (IsStoreItem(result, place, &file) && !result->order.Contains(file.Name())) {
                unnamed.push_back({&file, (uint32_t)place});
            }
        });
    }
    std::sort(unnamed.begin(), unnamed.end(), [](const OrderedItem &a, const OrderedItem &b) {
        uint64_t first = a.winner->orderStamp, second = b.winner->orderStamp;
        if ((first != 0) != (second != 0)) {
            return first != 0;
        }
        return first != second ? first < second : a.winner->Name() < b.winner->Name();
    });
    for (OrderedItem &item : unnamed) {
        result->order.Append(std::move(item));
    }
    // A journal that holds this order and nothing else is kept as it is: when
    // each of its lines named an item (found by that name) and no other item
    // followed, the order is its lines, in their order.
    bool unchanged = savedCompact && namedCount == saved.size() &&
                     saved.size() == result->order.Count();
    if (!unchanged || OrderJournalReopen(&result->journal, saved.size()) != noErr) {
        CompactOrder(result);
    }
}

OSStatus AutostartStoreOpen(const AutostartLocations *locations, AutostartStore **store,
                            AutostartForesee foresee, void *refcon) {
    OSStatus err = noErr;
    AutostartStore *result =
        new AutostartStore{*locations, nullptr, nullptr, {}, -1, {}, {}, {}, {}, false, 0, false, {}, 1};
    std::string key;
    std::unique_ptr<StartLeftovers> leftovers = std::make_unique<StartLeftovers>();
    ScanIndex &index = leftovers->index;
    ScanIndexWriter &writer = leftovers->writer;
    bool indexRead = false;
    ScanCache &cache = leftovers->cache;
    cache = {nullptr, &writer, 0, 0, {}, {}, {}, 0, false, 0, nullptr, {}, {}, {}};
    // The journal's text, and what it says unless it names the index's order.
    std::string &journalText = leftovers->journalText;
    bool journalIsIndexOrder = false;
    std::vector<std::string> &saved = leftovers->saved;
    bool savedCompact = false;
    bool journalReadAside = false;
    OSStatus journalStatus = noErr;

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
        RemoveDurableTemporaries(locations->stateDirectory);
        OSStatus watchStatus = DirectoryWatchOpen(&result->inotifyDescriptor);
        if (watchStatus != noErr) {
            err = watchStatus == kStatusNoWatchLeft ? watchStatus : kAgentErrStorage;
        }
    }
    // The journal of a large store is read on a thread of its own once the index
    // is read, while the files are scanned; a small one after the scan, so that the
    // file calls of a start keep their order. Either is compared with the index's
    // order, and replayed only when it holds anything else.
    auto readJournal = [&] {
        journalStatus = OrderJournalReadText(locations->stateDirectory, &journalText);
        if (journalStatus == noErr) {
            journalIsIndexOrder = indexRead && JournalIsIndexOrder(journalText, index);
            if (!journalIsIndexOrder) {
                OrderJournalReplay(journalText, &saved, &savedCompact);
            }
        }
    };
    AsideThread<decltype(readJournal)> journalReader(readJournal);
    if (err == noErr) {
        result->directories.push_back({locations->userDirectory, -1, {}});
        for (const std::string &directory : locations->systemDirectories) {
            if (directory != locations->userDirectory) {
                result->directories.push_back({directory, -1, {}});
            }
        }
        key = ScanIndexKey(result);
        // Watch before reading, so that no change falls between the two. The index
        // is read meanwhile: both wait on the kernel.
        RunAside(
            [&] {
                indexRead = !key.empty() && ScanIndexRead(locations->stateDirectory, key,
                                                          result->directories.size(),
                                                          &index) == noErr;
                PrepareScanCache(&cache, result->directories.size(), indexRead ? &index : nullptr);
                if (indexRead && foresee != nullptr) {
                    AutostartForeseenItems items = {&index, &result->directories,
                                                    &cache.firstSerials};
                    foresee(&items, refcon);
                }
            },
            [&] { WatchDirectories(result); });
    }
    if (err == noErr && IsLargeJournal(locations->stateDirectory)) {
        journalReadAside = true;
        journalReader.Start();
    }
    if (err == noErr) {
        size_t directoryCount = result->directories.size();
        // The index's time is taken before any file is looked at: whatever changes
        // from here on is stamped no earlier.
        ScanIndexBegin(&writer, key, ScanIndexNow(), indexRead ? &index : nullptr);
        for (size_t place = 0; place < directoryCount; place++) {
            // The user's directory is the only one the store writes to: the
            // temporaries of an interrupted write there go with its first listing.
            if (ScanDirectory(&result->locations.desktops, &result->directories[place],
                              place == 0, nullptr, key.empty() ? nullptr : &cache,
                              (uint32_t)place) != noErr) {
                err = kAgentErrReadFailed;
            }
        }
        journalReader.Join();
    }
    // What cannot be read now must not be taken for gone: the order would lose it.
    if (err == noErr && !journalReadAside) {
        readJournal();
    }
    if (err == noErr && journalStatus != noErr) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr) {
        bool fromIndex = journalIsIndexOrder && !key.empty() &&
                         OrderFromIndex(result, index, cache);
        if (fromIndex) {
            if (OrderJournalReopen(&result->journal, result->order.Count()) != noErr) {
                CompactOrder(result);
            }
        } else {
            // The names of the journal: those of the index's order, when it names
            // that (what its replay gives), else those its replay gave.
            std::vector<std::string_view> names;
            names.reserve(journalIsIndexOrder ? index.order.size() : saved.size());
            for (size_t item = 0; journalIsIndexOrder && item < index.order.size(); item++) {
                names.push_back(IndexOrderName(index, item));
            }
            for (size_t line = 0; !journalIsIndexOrder && line < saved.size(); line++) {
                names.push_back(saved[line]);
            }
            OrderFromJournal(result, names, journalIsIndexOrder || savedCompact);
        }
        // A new index when this scan read records the old one lacks, found that
        // some of its files are gone, found a directory otherwise than marked, or
        // left another order. An order taken from the index whose records were all
        // taken in their order is the index's own.
        if (!key.empty()) {
            bool moved = !indexRead || cache.fresh > 0 || cache.taken != index.count;
            for (size_t place = 0; !moved && place < cache.marks.size(); place++) {
                moved = !ScanDirectoryMarksEqual(cache.marks[place], index.marks[place]);
            }
            if (moved || !fromIndex || !ScanIndexSameRecords(&writer)) {
                writer.order = IndexOrderOf(result);
                moved = moved || writer.order != index.order;
            }
            if (moved) {
                writer.marks = std::move(cache.marks);
                ScanIndexFinish(&writer);
                result->scanIndex = std::move(writer.bytes);
            }
        }
    }
    // The entries made in the pool hold it from here on.
    ReleaseEntryPool(cache.pool);
    cache.pool = nullptr;
    if (err == noErr && indexRead) {
        // A start without an index read every file: it frees all this at once,
        // which costs little beside its reads and keeps its peak (the agent's
        // highest) where it was.
        leftovers->generation = result->generation;
        result->startLeftovers = std::move(leftovers);
    }
    if (err == noErr) {
        *store = result;
        result = nullptr;
    }
    AutostartStoreClose(result);
    return err;
}

void AutostartStoreReleaseStartLeftovers(AutostartStore *store) {
    store->startLeftovers.reset();
}

bool AutostartStoreTakeScanIndex(AutostartStore *store, std::string *bytes) {
    bool taken = !store->scanIndex.empty();

    if (taken) {
        *bytes = std::move(store->scanIndex);
        store->scanIndex = std::string();
    }
    return taken;
}

// ---- reading items -------------------------------------------------------------------

size_t AutostartStoreCount(const AutostartStore *store) {
    return store->order.Count();
}

bool AutostartStoreCopyItem(const AutostartStore *store, size_t index, AutostartItem *item) {
    bool found = index < store->order.Count();

    if (found) {
        const OrderedItem &ordered = store->order.At(index);
        const KeptEntry &kept = *ordered.winner;
        const std::string &directory = store->directories[ordered.directory].path;
        item->path.assign(kept.Path());
        item->hidden = kept.hidden;
        item->name.assign(kept.Label());
        item->file.reserve(directory.size() + 1 + kept.nameSize);
        item->file.assign(directory).append(1, '/').append(kept.Name());
        item->serial = kept.serial;
    }
    return found;
}

// A listing views the items one after the other, and each record lies elsewhere in
// memory: the start of the record a few places on (its head and the usual texts) is
// fetched meanwhile, so that its reading does not wait for memory then.
enum : size_t { kViewAhead = 8, kViewAheadBytes = 192 };

bool AutostartStoreViewItem(const AutostartStore *store, size_t index, AutostartItemView *view) {
    size_t count = store->order.Count();
    bool found = index < count;

    if (found && index + kViewAhead < count) {
        const KeptEntry *next = store->order.At(index + kViewAhead).winner;
        const char *ahead = reinterpret_cast<const char *>(next);
        for (size_t offset = 0; offset < kViewAheadBytes; offset += 64) {
            __builtin_prefetch(ahead + offset);
        }
    }
    if (found) {
        const OrderedItem &ordered = store->order.At(index);
        const KeptEntry &kept = *ordered.winner;
        view->path = kept.Path();
        view->hidden = kept.hidden;
        view->name = kept.Label();
        view->directory = store->directories[ordered.directory].path;
        view->fileName = kept.Name();
        view->serial = kept.serial;
    }
    return found;
}

std::optional<AutostartItem> AutostartStoreGetItem(const AutostartStore *store, size_t index) {
    std::optional<AutostartItem> item;

    item.emplace();
    if (!AutostartStoreCopyItem(store, index, &*item)) {
        item.reset();
    }
    return item;
}

uint64_t AutostartStoreGeneration(const AutostartStore *store) {
    return store->generation;
}

bool AutostartStoreListsForeseen(const AutostartStore *store) {
    return store->foreseenGeneration != 0 && store->foreseenGeneration == store->generation;
}

uint64_t AutostartStoreGetSerial(const AutostartStore *store, size_t index) {
    return index < store->order.Count() ? store->order.At(index).winner->serial : 0;
}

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

// Deletes a file of the user's directory durably; a file that is gone already is
// fine. The directory is opened first, so that only its sync can fail once the
// file is gone.
static OSStatus DeleteUserFile(AutostartStore *store, const std::string &name) {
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
        err = InspectObject(text, &status, &object);
    }
    if (err == noErr) {
        EntryFile composed;
        orderStamp = NextOrderStamp(store);
        ComposeEntry(object, hidden, &contents, &baseName, orderStamp);
        // An entry the session would not start is no login item: write nothing.
        DescribeEntryFile(&store->locations.desktops, store->directories[0].path, "", contents,
                          &composed);
        if (!EntryIsItem(&composed)) {
            err = kAgentErrNotStartable;
        }
    }
    if (err == noErr) {
        err = PlaceNewEntry(store, baseName, contents, &name);
    }
    if (err == noErr) {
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
    store->order.Compact();  // a failed add takes its item off again
    ReleaseTakenEntries(store);
    if (err == noErr && index != nullptr) {
        *index = store->order.Count() - 1;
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
                              std::string *override) {
    EntryFile file = {};

    if (contents != nullptr) {
        DescribeEntry(directory, name, *contents, &file);
    }
    if (!file.valid) {
        file = {};
        file.item.name = kept.Label();
    }
    ComposeOverride(file, override);
}

// A minimal override of name's entry in a system directory, read again from
// disk. kAgentErrReadFailed when it cannot be read for now.
static OSStatus OverrideSystemEntry(const AutostartStore *store, size_t directoryIndex,
                                    const std::string &name, const KeptEntry &winner,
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
        ComposeOverrideOf(directory, name, read == noErr ? &original : nullptr, winner, contents);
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
static OSStatus PlaceOverride(AutostartStore *store, const std::string &name,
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
    std::string name;
    size_t winnerDirectory = 0;
    const KeptEntry *winner = nullptr;
    bool systemEntryCounts = false;

    store->generation++;

    // The index counts the items as they are now: when they cannot all be read,
    // it may name another one.
    if (AutostartStoreRefresh(store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr && index >= store->order.Count()) {
        err = kAgentErrNoSuchItem;
    }
    if (err == noErr) {
        name = store->order.At(index).winner->Name();
        winner = FindWinner(store, name, &winnerDirectory);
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
            err = OverrideSystemEntry(store, winnerDirectory, name, *winner, &contents);
        }
        if (err == noErr) {
            MakeDirectories(user.path, 0700);
            err = PlaceOverride(store, name, contents, mode, winnerDirectory == 0);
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
    store->order.Compact();
    ReleaseTakenEntries(store);
    return err;
}
