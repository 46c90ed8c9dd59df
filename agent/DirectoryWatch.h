// Watching the autostart directories with inotify: which files of which directory
// were created, deleted, moved or written and closed (not each write, so that a
// half-written file is not read), and when a watched directory itself went away.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

// A non-blocking, close-on-exec inotify instance. kStatusNoWatchLeft when the
// user's inotify instances are all in use, else kStatusIOError (errno tells why).
OSStatus DirectoryWatchOpen(int *descriptor);

// Watches the directory at path (again: adding a watch for the same directory
// answers the same watch; a directory that was replaced gets a new one and the old
// one ends by itself). Answers the watch, or -1 when path is no directory.
int DirectoryWatchAdd(int descriptor, const std::string &path);

// Watches the nearest directory above path that exists for entries created or
// moved in, so that path's own appearance (or that of a directory on the way to
// it) is reported as a change of that watch. A watch already held there keeps
// what it reports. Answers the watch, or -1.
int DirectoryWatchAddAncestor(int descriptor, const std::string &path);

// Ends a watch that DirectoryWatchAdd or DirectoryWatchAddAncestor answered.
void DirectoryWatchRemove(int descriptor, int watch);

struct DirectoryChanges {
    bool overflow = false;                              // events were lost
    std::vector<int> watchesEnded;                      // the directory went away or moved
    std::vector<std::pair<int, std::string>> changed;  // watch, file name, in order
};

// Takes in every event reported so far, without blocking.
void DirectoryWatchDrain(int descriptor, DirectoryChanges *changes);
