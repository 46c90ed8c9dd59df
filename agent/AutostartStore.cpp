#include "AutostartStore.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "AutostartStoreInternal.h"
#include "DirectoryWatch.h"
#include "EntryScan.h"
#include "SessionView.h"
#include "platform/files/FileIO.h"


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

const KeptEntry *FindWinner(const AutostartStore *store, std::string_view name,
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

const KeptEntry *FindOrderedFile(const AutostartStore *store, std::string_view name,
                                 size_t *directoryIndex) {
    size_t place = 0;
    const KeptEntry *file = FindWinner(store, name, &place);

    // One switched off by us keeps its place, whatever any session makes of it.
    if (file != nullptr && !KeptIsOff(file, place) && !file->item && file->valid &&
        !file->keys->hasType) {
        file = nullptr;
        for (size_t below = place + 1; file == nullptr && below < store->directories.size();
             below++) {
            file = store->directories[below].files.Find(name);
            place = below;
        }
    }
    if (!KeptIsOrdered(file, place)) {
        file = nullptr;
    } else if (directoryIndex != nullptr) {
        *directoryIndex = place;
    }
    return file;
}

// Whether file, held by the directory at place, is an item of the store: it gives
// its name a place in the order.
static bool IsStoreItem(const AutostartStore *store, size_t place, const KeptEntry *file) {
    return KeptIsOrdered(file, place) && FindOrderedFile(store, file->Name(), nullptr) == file;
}

const std::vector<OrderedItem> &StoreView(const AutostartStore *store) {
    if (!store->viewCurrent) {
        BuildSessionView(store, &store->view);
        store->viewCurrent = true;
    }
    return store->view;
}

bool FindListedIndex(const AutostartStore *store, std::string_view name, size_t *index) {
    const std::vector<OrderedItem> &items = StoreView(store);
    bool found = false;

    for (size_t listed = 0; !found && listed < items.size(); listed++) {
        if (items[listed].winner->Name() == name) {
            *index = listed;
            found = true;
        }
    }
    return found;
}

void AutostartStoreSetDesktops(AutostartStore *store, const SessionDesktops *desktops) {
    if (desktops->text != store->locations.desktops.text) {
        store->locations.desktops = *desktops;
        store->viewCurrent = false;
    }
}

const SessionDesktops &AutostartStoreDesktops(const AutostartStore *store) {
    return store->locations.desktops;
}

const SessionDesktops &AutostartStoreOwnDesktops(const AutostartStore *store) {
    return store->ownDesktops;
}

void SettleStore(AutostartStore *store) {
    store->viewCurrent = false;
    store->view.clear();
    store->order.Compact();
    // The order refers to none of the records taken now.
    for (AutostartDirectory &directory : store->directories) {
        directory.files.ReleaseTaken();
    }
}

OSStatus ReconcileName(AutostartStore *store, const std::string &name, bool durable,
                       bool stamped) {
    OSStatus err = noErr;
    size_t directory = 0;
    const KeptEntry *winner = FindOrderedFile(store, name, &directory);
    OrderedItem *listed = store->order.Find(name);

    bool off = KeptIsOff(winner, directory);

    if (winner != nullptr && listed == nullptr) {
        store->order.Append({winner, (uint32_t)directory, off});
        err = JournalOrderChange(store, '+', name, durable, stamped);
    } else if (winner != nullptr) {
        listed->winner = winner;
        listed->directory = (uint32_t)directory;
        listed->off = off;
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

// Tells the skip observer of name when its effective entry is not a login item of
// the agent's own session.
static void ReportSkipped(const AutostartStore *store, const std::string &name) {
    SessionJudgement judgement;
    std::string reason;

    if (store->skipObserver != nullptr) {
        JudgeNameInSession(store, name, &store->ownDesktops, &judgement);
        if (judgement.file != nullptr && !JudgementIsItem(&judgement)) {
            DescribeJudgement(&judgement, &store->ownDesktops, &reason);
            store->skipObserver(name, reason, store->skipRefcon);
        }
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
        NoteFailure(&err, ScanDirectory(&store->locations.desktops, directory.path,
                                        &directory.files, false, &names));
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
        const KeptEntry *winner = FindOrderedFile(store, item.winner->Name(), &directory);
        if (winner != nullptr) {
            item.winner = winner;
            item.directory = (uint32_t)directory;
            item.off = KeptIsOff(winner, directory);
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
    SettleStore(store);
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

// Lists the items in the journal's order (the names saved, each once), then those
// it does not name: first those the agent added whose journal lines were lost, in
// the order their entries record, then the others in file-name order. Keeps the
// journal when it holds that order already and nothing else, else rewrites it.
static void OrderFromJournal(AutostartStore *store, const std::vector<std::string> &saved,
                             bool savedCompact) {
    size_t itemCount = 0;
    std::vector<OrderedItem> unnamed;

    for (size_t place = 0; place < store->directories.size(); place++) {
        store->directories[place].files.ForEach([&](const KeptEntry &file) {
            store->lastOrderStamp = std::max(store->lastOrderStamp, file.orderStamp);
            itemCount += IsStoreItem(store, place, &file) ? 1 : 0;
        });
    }
    store->order.Reserve(itemCount);
    for (const std::string &name : saved) {
        size_t directory = 0;
        const KeptEntry *winner = FindOrderedFile(store, name, &directory);
        if (winner != nullptr) {
            store->order.AppendUnindexed(
                {winner, (uint32_t)directory, KeptIsOff(winner, directory)});  // replayed once
        }
    }
    size_t namedCount = store->order.Count();
    // When the journal named as many items as there are, it named them all.
    for (size_t place = 0; itemCount != namedCount && place < store->directories.size();
         place++) {
        store->directories[place].files.ForEach([&](const KeptEntry &file) {
            if (IsStoreItem(store, place, &file) && !store->order.Contains(file.Name())) {
                unnamed.push_back({&file, (uint32_t)place, KeptIsOff(&file, place)});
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
        store->order.Append(item);
    }
    // Each of the journal's lines named an item and no other item followed: the
    // order is its lines, in their order.
    bool unchanged = savedCompact && namedCount == saved.size() &&
                     saved.size() == store->order.Count();
    if (!unchanged || OrderJournalReopen(&store->journal, saved.size()) != noErr) {
        CompactOrder(store);
    }
}

OSStatus AutostartStoreOpen(const AutostartLocations *locations, AutostartStore **store) {
    OSStatus err = noErr;
    AutostartStore *result = new AutostartStore;
    std::vector<std::string> saved;
    bool savedCompact = false;

    result->locations = *locations;
    result->ownDesktops = locations->desktops;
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
    if (err == noErr) {
        result->directories.push_back({locations->userDirectory, -1, {}});
        for (const std::string &directory : locations->systemDirectories) {
            if (directory != locations->userDirectory) {
                result->directories.push_back({directory, -1, {}});
            }
        }
        // Watched before they are read, so that no change falls between the two.
        WatchDirectories(result);
    }
    for (size_t place = 0; err == noErr && place < result->directories.size(); place++) {
        // The user's directory is the only one the store writes to: the
        // temporaries of an interrupted write there go with its listing.
        AutostartDirectory &directory = result->directories[place];
        if (ScanDirectory(&result->locations.desktops, directory.path, &directory.files,
                          place == 0, nullptr) != noErr) {
            err = kAgentErrReadFailed;
        }
    }
    // What cannot be read now must not be taken for gone: the order would lose it.
    if (err == noErr &&
        OrderJournalRead(locations->stateDirectory, &saved, &savedCompact) != noErr) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr) {
        OrderFromJournal(result, saved, savedCompact);
        SettleStore(result);
        *store = result;
        result = nullptr;
    }
    AutostartStoreClose(result);
    return err;
}


// ---- reading items -------------------------------------------------------------------

size_t AutostartStoreCount(const AutostartStore *store) {
    return StoreView(store).size();
}

// A listing views the items one after the other, and each record lies elsewhere in
// memory: the record a few places on is fetched meanwhile, so that its reading
// does not wait for memory then (most of a listing's time at many items otherwise).
enum : size_t { kViewAhead = 8 };

bool AutostartStoreViewItem(const AutostartStore *store, size_t index, AutostartItemView *view) {
    const std::vector<OrderedItem> &items = StoreView(store);
    size_t count = items.size();
    bool found = index < count;

    if (index + kViewAhead < count) {
        const char *ahead = reinterpret_cast<const char *>(items[index + kViewAhead].winner);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);  // its head and its usual texts
        __builtin_prefetch(ahead + 128);
    }
    if (found) {
        const OrderedItem &ordered = items[index];
        const KeptEntry &kept = *ordered.winner;
        view->path = kept.Path();
        view->hidden = kept.hidden;
        view->name = kept.Label();
        view->directory = store->directories[ordered.directory].path;
        view->fileName = kept.Name();
    }
    return found;
}

std::optional<AutostartItem> AutostartStoreGetItem(const AutostartStore *store, size_t index) {
    std::optional<AutostartItem> item;
    AutostartItemView view;

    if (AutostartStoreViewItem(store, index, &view)) {
        item.emplace();
        item->path.assign(view.path);
        item->hidden = view.hidden;
        item->name.assign(view.name);
        item->file.assign(view.directory).append(1, '/').append(view.fileName);
    }
    return item;
}

uint64_t AutostartStoreGeneration(const AutostartStore *store) {
    return store->generation;
}
