#include "DirectoryWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

OSStatus DirectoryWatchOpen(int *descriptor) {
    OSStatus err = noErr;
    int opened = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);

    if (opened < 0) {
        int cause = errno;
        err = kStatusIOError;
        // EMFILE is both the user's inotify instances and the process's
        // descriptors running out: when a descriptor can still be opened, it was
        // the instances.
        if (cause == EMFILE) {
            int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (probe >= 0) {
                close(probe);
                err = kStatusNoWatchLeft;
            }
        }
        errno = cause;
    } else {
        *descriptor = opened;
    }
    return err;
}

int DirectoryWatchAdd(int descriptor, const std::string &path) {
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    return inotify_add_watch(descriptor, path.c_str(), mask);
}

int DirectoryWatchAddAncestor(int descriptor, const std::string &path) {
    // Adding a watch for a directory already watched replaces its mask; IN_MASK_ADD merges
    // instead, so a fuller watch there is not narrowed.
    const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
    std::string current = path;
    int watch = -1;

    // The path itself is not tried. For "/a/b/autostart" with just "/a" present, "/a/b" fails with
    // ENOENT and "/a" is watched.
    while (watch < 0 && current != "/") {
        size_t slash = current.find_last_of('/');
        if (slash == std::string::npos) {
            break;
        }
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
        watch = inotify_add_watch(descriptor, current.c_str(), mask);
        if (watch < 0 && errno != ENOENT && errno != ENOTDIR) {
            break;  // one that exists but may not be watched: nothing above will tell
        }
    }
    return watch;
}

void DirectoryWatchRemove(int descriptor, int watch) {
    inotify_rm_watch(descriptor, watch);
}

void DirectoryWatchDrain(int descriptor, DirectoryChanges *changes) {
    alignas(struct inotify_event) char buffer[65536];

    while (true) {
        ssize_t count = read(descriptor, buffer, sizeof(buffer));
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
                changes->overflow = true;
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // A deleted directory gives IN_DELETE_SELF and then IN_IGNORED, so one watch can
                // be listed twice; DirectoryWatchRemove also leads to IN_IGNORED.
                changes->watchesEnded.push_back(event->wd);
            } else if (event->len > 0) {
                changes->changed.push_back({event->wd, event->name});
            }
        }
    }
}
