// The login items, kept as XDG autostart entries.
//
// The items are the effective entries of the user's autostart directory and then
// each system one (for a file name found in several directories only the most
// important file counts) that the session named by XDG_CURRENT_DESKTOP starts and
// shows (SessionRules.h). Entries that are not items are left as they are, and
// their names stay taken. The store keeps its own order of the items in its state
// directory: a new item is last, an entry that appears from elsewhere joins the
// end when the store first sees it, and the order survives restarts.
//
// What was read is kept in memory, one compact record per entry file (what a
// listing shows and what the store decides by); inotify tells which files
// changed, and AutostartStoreRefresh re-reads only those. A change that needs more
// of a file than the record holds reads it again. Every write is atomic and durable,
// and is made only inside the user's autostart directory and the state directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EntryComposer.h"
#include "platform/Status.h"

struct AutostartLocations {
    std::string userDirectory;                   // $XDG_CONFIG_HOME/autostart
    std::vector<std::string> systemDirectories;  // each $XDG_CONFIG_DIRS entry + /autostart
    std::string stateDirectory;                  // $XDG_STATE_HOME/tolvane
    SessionDesktops desktops;                    // $XDG_CURRENT_DESKTOP
};

// The locations of the current user from the environment, with the XDG defaults
// for unset or empty variables; relative entries are ignored, as XDG asks.
// kStatusPathInvalid when neither XDG_CONFIG_HOME/XDG_STATE_HOME nor HOME give
// an absolute directory.
OSStatus AutostartLocationsFromEnvironment(AutostartLocations *locations);

struct AutostartStore;

// Creates the user's autostart and state directories when missing, removes the
// temporary files of an interrupted write, reads every entry and the order, and
// reconciles the two. kAgentErrReadFailed when an entry or the order cannot be
// read for a cause that may pass (nothing is rewritten then).
OSStatus AutostartStoreOpen(const AutostartLocations *locations, AutostartStore **store);
void AutostartStoreClose(AutostartStore *store);  // accepts null

// Tells observer of each effective entry that is not a login item: its file name
// and why, in words (SessionDescribeVerdict). Every such entry is told at once,
// then each one whenever it is read anew, after a change in the directories.
typedef void (*AutostartSkipObserver)(const std::string &name, const std::string &reason,
                                      void *refcon);
void AutostartStoreSetSkipObserver(AutostartStore *store, AutostartSkipObserver observer,
                                   void *refcon);

// Readable when files in the autostart directories changed.
int AutostartStoreWatchDescriptor(const AutostartStore *store);
// Takes in every change that inotify has reported so far. kAgentErrReadFailed
// when a file or a directory could not be read for a cause that may pass (out of
// descriptors or memory, an I/O error): what was known of it stays, in the list
// and in the order, and the next refresh reads it again. kAgentErrStorage when
// only the order journal could not be written (the list is right).
OSStatus AutostartStoreRefresh(AutostartStore *store);

// The items are those of the session of desktops from now on (at first, those of
// the locations the store was opened with); each request may name its own.
void AutostartStoreSetDesktops(AutostartStore *store, const SessionDesktops *desktops);

// The desktops the items are now those of, and those the store was opened with.
const SessionDesktops &AutostartStoreDesktops(const AutostartStore *store);
const SessionDesktops &AutostartStoreOwnDesktops(const AutostartStore *store);

size_t AutostartStoreCount(const AutostartStore *store);
// The item at index (0 is the first); none past the end.
std::optional<AutostartItem> AutostartStoreGetItem(const AutostartStore *store, size_t index);
// What a listing shows of the item at index, seen in place: the views hold until the
// store next changes (a refresh, an add or a remove). False past the end, *view left
// alone.
struct AutostartItemView {
    std::string_view path;
    bool hidden;
    std::string_view name;
    std::string_view directory;  // the entry file that counts is directory/fileName
    std::string_view fileName;
};
bool AutostartStoreViewItem(const AutostartStore *store, size_t index, AutostartItemView *view);
// A number that stays the same for as long as the items and everything they show
// stay the same: any refresh that reads a file, and any add or remove, moves it on.
// What a caller keeps of a listing is current while this number is.
uint64_t AutostartStoreGeneration(const AutostartStore *store);

// Both changes take in the outside changes reported so far first, and fail with
// kAgentErrReadFailed, changing nothing, when those cannot be read.
//
// Adds the object at the absolute path (size bytes, UTF-8) as the last item.
// kAgentErrPathNotAbsolute, kAgentErrPathNotWritable (a path that an entry cannot
// hold faithfully), kAgentErrPathNotFound, kAgentErrNotStartable (an application
// entry that this session would not start, e.g. its TryExec is missing), or
// kAgentErrStorage. A failure leaves
// the items as they were: an entry placed whose order cannot be recorded is
// deleted again. *index, when not null, receives the new item's index.
OSStatus AutostartStoreAdd(AutostartStore *store, const char *path, size_t size, bool hidden,
                           size_t *index);
// An add of a path that a system entry opens (or of that entry's file), where an
// override of ours switched it off, deletes the override instead of making a copy:
// the system entry counts again, last (or in its place, when it was off).
//
// Removes the item at index: deletes the user's entry file, or switches off an
// entry that would otherwise still count: a system one with a minimal user entry
// holding Hidden=true, the user's own (over a system one) by setting Hidden=true
// in that file and keeping every other byte. A name held by a dangling symbolic
// link is replaced, link and all; nothing is ever written through a link.
// kAgentErrNoSuchItem past the end, kAgentErrStorage when it cannot be written.
OSStatus AutostartStoreRemove(AutostartStore *store, size_t index);

// ---- by name, for the tool -------------------------------------------------------------
// The tool names an item by what users know it by, and a change made by name is
// made to exactly that entry, whatever else changed meanwhile.

// The file names of the listed items (off: of the entries switched off) that path
// names: what the item opens, or its entry file in any of the autostart
// directories (the user's or a system one). Paths compare without empty or "."
// components. In the store's order; none when it names nothing. *paths, when not
// null, receives the path each of them opens.
void AutostartStoreFindNamed(const AutostartStore *store, std::string_view path, bool off,
                             std::vector<std::string> *names,
                             std::vector<std::string> *paths = nullptr);
// Whether path names the listed item at index, as AutostartStoreFindNamed tells.
bool AutostartStoreItemIsNamed(const AutostartStore *store, size_t index, std::string_view path);
// Each takes in the outside changes reported so far first (kAgentErrReadFailed,
// nothing changed, when they cannot be read).
//
// Removes the listed item of that file name, as AutostartStoreRemove does.
OSStatus AutostartStoreRemoveNamed(AutostartStore *store, const std::string &name);
// Switches the listed item of that file name off without deleting it: it leaves the
// list, keeps its place in the order, its hidden flag and every other line of its
// entry, and every session skips it (Hidden=true). A system entry gets a user
// override of ours. kAgentErrNoSuchItem when no listed item has that name.
OSStatus AutostartStoreDisableNamed(AutostartStore *store, const std::string &name);
// Switches the entry of that file name on again, in its place: the user's file with
// its Hidden and our mark taken out, or our override deleted. kAgentErrNoSuchItem
// when no entry of that name is off.
OSStatus AutostartStoreEnableNamed(AutostartStore *store, const std::string &name);
