// What the store's files share: the store itself and the policy's steps that both
// its reading (AutostartStore.cpp) and its changes (AutostartChanges.cpp) take.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AutostartStore.h"
#include "EntryRecords.h"
#include "ItemOrder.h"
#include "OrderJournal.h"

struct AutostartDirectory {
    std::string path;
    int watch;  // inotify watch, or -1
    EntryFiles files;
};

// An item of the order: the file that counts for its name, whose name it is.
// An entry switched off by us (disabled) keeps its place in the order, off, and is
// no item of the listing until it is switched on again.
struct OrderedItem {
    const KeptEntry *winner;
    uint32_t directory;  // the index of the directory that holds the winner
    bool off;            // disabled: in the order, not listed
};

struct OrderedItemName {
    std::string_view operator()(const OrderedItem &item) const { return item.winner->Name(); }
};

struct AutostartStore {
    AutostartLocations locations;
    AutostartSkipObserver skipObserver = nullptr;
    void *skipRefcon = nullptr;
    std::vector<AutostartDirectory> directories;  // [0] is the user's
    int inotifyDescriptor = -1;
    OrderJournal journal;
    // Gaps from items taken off are closed before each change or refresh returns.
    ItemOrder<OrderedItem, OrderedItemName> order;
    std::unordered_map<std::string, size_t> nextSuffix;  // per base name, where to look first
    // Changes that could not be read yet (directory index, file name), in the order
    // they happened, and whether every directory must be read again.
    std::vector<std::pair<size_t, std::string>> pendingReads;
    bool rescanPending = false;
    // An add's journal line is not synced: its entry carries its place
    // (X-Tolvane-Order), so the entry's own sync makes both durable. Any other line
    // is covered by nothing but the journal, so once one is waiting the next add
    // syncs the journal as well.
    uint64_t lastOrderStamp = 0;  // the highest X-Tolvane-Order given or seen
    bool journalBehind = false;   // lines not synced that no entry's stamp covers
    // Watches above directories that do not exist yet, which tell when one appears.
    std::vector<int> ancestorWatches;
    // One more whenever the items may have changed: a refresh that reads anything,
    // and every add and remove, whatever their outcome.
    uint64_t generation = 1;
    // The agent's own desktops (those of its environment), for its log;
    // locations.desktops are those of the request being served.
    SessionDesktops ownDesktops;
    // The login items of locations.desktops, in the order: made when first asked
    // for, dropped whenever the store settles or the desktops change.
    mutable std::vector<OrderedItem> view;
    mutable bool viewCurrent = false;
    // Entries this store has just placed in the user's directory, whose move into
    // it the watch has not reported yet (kept until the next drain).
    std::vector<std::string> placedUnseen;
};

inline bool KeptIsItem(const KeptEntry *entry) {
    return entry != nullptr && entry->item;
}

// Whether entry, the file that counts for its name and held by the directory of
// that index, is switched off by us: only the user's own files are ours.
inline bool KeptIsOff(const KeptEntry *entry, size_t directory) {
    return entry != nullptr && directory == 0 && entry->disabled && !entry->item;
}

// Whether the order keeps that entry: an item, or one that is off.
inline bool KeptIsOrdered(const KeptEntry *entry, size_t directory) {
    return KeptIsItem(entry) || KeptIsOff(entry, directory);
}

// The file that gives name its place in the order, or null when no session could
// list the name: the file that counts when it is an item or switched off by us, or,
// when that is one that gnome-session cannot load, the one below it.
// *directoryIndex, when not null, is told which directory holds it.
const KeptEntry *FindOrderedFile(const AutostartStore *store, std::string_view name,
                                 size_t *directoryIndex);
// The listed items: those of the order that the current desktops list (none that
// is off), in the order. Every position of an item counts within it.
const std::vector<OrderedItem> &StoreView(const AutostartStore *store);
// The listed index of the item of name; false when it is not listed.
bool FindListedIndex(const AutostartStore *store, std::string_view name, size_t *index);

// The file that counts for name (the first directory that holds the name), or
// null; *directoryIndex, when not null, is told which directory holds it.
const KeptEntry *FindWinner(const AutostartStore *store, std::string_view name,
                            size_t *directoryIndex);

// Brings the order in line with what the files now say of name, and records a
// change in the journal: synced when durable; stamped, when its entry carries its
// place.
OSStatus ReconcileName(AutostartStore *store, const std::string &name, bool durable,
                       bool stamped = false);

// Closes the order's gaps and frees the records that the directories no longer
// hold: the end of every refresh, add and remove.
void SettleStore(AutostartStore *store);

// ---- the changes' steps (AutostartChanges.cpp), for switching items off and on ---------

// Deletes a file of the user's directory durably; one gone already is fine.
OSStatus DeleteUserFile(AutostartStore *store, const std::string &name);

// A minimal user entry over name's entry in a system directory, read again from
// disk; disabled marks it as switched off rather than removed.
// kAgentErrReadFailed when it cannot be read for now.
OSStatus OverrideSystemEntry(const AutostartStore *store, size_t directoryIndex,
                             const std::string &name, const KeptEntry &winner, bool disabled,
                             std::string *contents);

// Writes a user entry that switches name off (replace: over the user's own file of
// that name). kAgentErrNameInTheWay for a directory of that name, else
// kAgentErrStorage when it cannot be written.
OSStatus PlaceOverride(AutostartStore *store, const std::string &name,
                       const std::string &contents, mode_t mode, bool replace);

// AutostartStoreRemove on a store already refreshed; the caller settles it.
OSStatus RemoveListedItem(AutostartStore *store, size_t index);

// When path is what a system entry switched off by our override opens, or is that
// entry's file, and the entry keeps the hidden flag asked for: deletes the override
// so that the entry counts again, and answers its name in *liftedName (else left
// alone). The caller settles the store.
OSStatus LiftOverride(AutostartStore *store, const std::string &path, bool hidden,
                      std::string *liftedName);
