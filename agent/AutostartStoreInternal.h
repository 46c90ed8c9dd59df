// What the store's files share: the store itself and the policy's steps that both
// its reading (AutostartStore.cpp) and its changes (AutostartChanges.cpp) take.
#pragma once

#include <stddef.h>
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
struct OrderedItem {
    const KeptEntry *winner;
    uint32_t directory;  // the index of the directory that holds the winner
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

// The file that gives name its place in the order, or null when no session could
// list the name: the file that counts, or, when that is one that gnome-session
// cannot load, the one below it. *directoryIndex, when not null, is told which
// directory holds it.
const KeptEntry *FindOrderedFile(const AutostartStore *store, std::string_view name,
                                 size_t *directoryIndex);
// The login items of the current desktops, in the order.
const std::vector<OrderedItem> &StoreView(const AutostartStore *store);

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
