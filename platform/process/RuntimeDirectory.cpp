#include "platform/process/RuntimeDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileIO.h"

namespace {

enum { kSerialDigits = 10 };

// $XDG_RUNTIME_DIR must be a real directory of ours that no one else can write.
OSStatus CheckBaseDirectory(const char *base, uid_t user) {
    OSStatus err = noErr;
    struct stat status = {};
    if (base[0] != '/') {
        err = kStatusRuntimeDirUnsafe;
    }
    if (err == noErr && lstat(base, &status) != 0) {
        err = kStatusRuntimeDirFailed;
    }
    if (err == noErr &&
        (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & 022) != 0)) {
        err = kStatusRuntimeDirUnsafe;
    }
    return err;
}

// Our own directory must be a real directory of ours with no group or other bits.
OSStatus CheckOwnDirectory(const std::string &path, uid_t user) {
    OSStatus err = noErr;
    struct stat status = {};
    int found = lstat(path.c_str(), &status);
    if (found != 0 && errno == ENOENT) {
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            err = kStatusRuntimeDirFailed;
        }
        found = err == noErr ? lstat(path.c_str(), &status) : -1;
    }
    if (err == noErr && found != 0) {
        err = kStatusRuntimeDirFailed;
    }
    if (err == noErr &&
        (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & 077) != 0)) {
        err = kStatusRuntimeDirUnsafe;
    }
    return err;
}

// The highest serial that a name in the directory carries: a process entry, a
// socket, or an entry still being written. 0 when there is none.
unsigned long long HighestSerialInUse(const std::string &directory) {
    const char *prefixes[] = {"process-", "socket-", ".process-"};
    unsigned long long highest = 0;
    DIR *listing = opendir(directory.c_str());
    for (struct dirent *item = listing != nullptr ? readdir(listing) : nullptr; item != nullptr;
         item = readdir(listing)) {
        for (const char *prefix : prefixes) {
            size_t length = strlen(prefix);
            const char *digits = item->d_name + length;
            if (strncmp(item->d_name, prefix, length) == 0 &&
                strspn(digits, "0123456789") == kSerialDigits) {
                unsigned long long number = strtoull(digits, nullptr, 10);
                highest = number > highest ? number : highest;
            }
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return highest;
}

// Whether the name of the counter holds something we never made there (a link,
// a directory, a pipe, a file we may not open), judged by how opening it failed.
bool CounterNameIsDamaged(int error) {
    return error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES ||
           error == EPERM || error == ENOTDIR;
}

// Opens the counter, locked. A counter name that holds no regular file is
// removed and made again: the counter holds nothing that cannot be rebuilt, and
// the directory is ours alone. After the lock is taken the name must still be
// the file locked, else another process repaired it meanwhile and that one is
// opened instead. -1 on failure.
int OpenLockedCounter(const std::string &path) {
    int counter = -1;
    for (int attempt = 0; counter < 0 && attempt < 8; attempt++) {
        struct stat opened = {};
        struct stat named = {};
        counter = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        bool damaged = counter < 0 ? CounterNameIsDamaged(errno)
                                   : fstat(counter, &opened) == 0 && !S_ISREG(opened.st_mode);
        if (damaged) {
            if (counter >= 0) {
                close(counter);
                counter = -1;
            }
            if (unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
                rmdir(path.c_str());  // only when empty; else the next open fails again
            }
            continue;
        }
        if (counter >= 0 && (flock(counter, LOCK_EX) != 0 || fstat(counter, &opened) != 0)) {
            close(counter);
            return -1;
        }
        if (counter >= 0 && (lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
                             named.st_dev != opened.st_dev)) {
            close(counter);  // replaced while we waited for the lock
            counter = -1;
        } else if (counter < 0) {
            return -1;
        }
    }
    return counter;
}

// ---- without $XDG_RUNTIME_DIR -------------------------------------------------------
// The directory is quarvel-<uid> in the shared temporary directory. Anyone can
// make that name first, so when it holds no safe directory of ours the user's
// rendezvous moves, for good, to quarvel-<uid>-<32 random hex digits> there. That
// name is recorded in the user's state directory, where no one else can write, and
// chosen under a lock there, so every process of the user finds the same one; one
// that someone else made after seeing it is replaced by a new name.

enum { kRandomNameBytes = 16 };
const char kRecordName[] = "runtime-directory";

std::string TemporaryBase() {
    const char *base = getenv("TMPDIR");
    return base != nullptr && base[0] == '/' ? base : "/tmp";
}

// Where the recorded name lives: $XDG_STATE_HOME/quarvel, else
// ~/.local/state/quarvel. "" when neither variable names an absolute path.
std::string RecordDirectoryPath() {
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    std::string base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.local/state";
    }
    return base.empty() ? base : base + "/quarvel";
}

// The record's directory, made when missing: in a state directory that is ours
// and that no one else can write.
OSStatus PrepareRecordDirectory(const std::string &directory, uid_t user) {
    OSStatus err = noErr;
    std::string base = directory.substr(0, directory.rfind('/'));
    struct stat status = {};
    if (directory.empty()) {
        err = kStatusRuntimeDirUnsafe;
    }
    if (err == noErr && stat(base.c_str(), &status) != 0) {
        err = MakeDirectories(base, 0700) == noErr && stat(base.c_str(), &status) == 0
                  ? noErr
                  : kStatusRuntimeDirFailed;
    }
    if (err == noErr &&
        (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & 022) != 0)) {
        err = kStatusRuntimeDirUnsafe;
    }
    if (err == noErr) {
        err = CheckOwnDirectory(directory, user);
    }
    return err;
}

// The name recorded, or "" when there is none or it is not one of ours.
std::string RecordedName(const std::string &directory, uid_t user) {
    std::string text;
    std::string prefix = "quarvel-" + std::to_string(user) + "-";
    int descriptor = directory.empty()
                         ? -1
                         : open((directory + "/" + kRecordName).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    char buffer[128];
    ssize_t count = descriptor >= 0 ? read(descriptor, buffer, sizeof buffer) : -1;
    if (count > 0) {
        text.assign(buffer, (size_t)count);
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    bool valid = text.size() == prefix.size() + 2 * kRandomNameBytes + 1 &&
                 text.compare(0, prefix.size(), prefix) == 0 && text.back() == '\n' &&
                 strspn(text.c_str() + prefix.size(), "0123456789abcdef") ==
                     2 * kRandomNameBytes;
    return valid ? text.substr(0, text.size() - 1) : std::string();
}

OSStatus NewRandomName(uid_t user, std::string *name) {
    OSStatus err = noErr;
    unsigned char bytes[kRandomNameBytes];
    std::string text = "quarvel-" + std::to_string(user) + "-";
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
        err = kStatusRuntimeDirFailed;
    }
    for (size_t index = 0; err == noErr && index < sizeof bytes; index++) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", bytes[index]);
        text += digits;
    }
    if (err == noErr) {
        *name = text;
    }
    return err;
}

// The recorded directory under the shared temporary directory, checked (and made
// when missing); a recorded name that is missing or not a safe directory of ours
// is replaced, under the lock, first.
OSStatus RecordedDirectory(uid_t user, std::string *path) {
    OSStatus err = noErr;
    std::string recordDirectory = RecordDirectoryPath();
    std::string base = TemporaryBase();
    std::string name;
    int lock = -1;
    err = PrepareRecordDirectory(recordDirectory, user);
    if (err == noErr) {
        lock = open((recordDirectory + "/" + kRecordName + ".lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            err = kStatusRuntimeDirFailed;
        }
    }
    if (err == noErr) {
        name = RecordedName(recordDirectory, user);
        OSStatus recorded =
            name.empty() ? kStatusRuntimeDirUnsafe : CheckOwnDirectory(base + "/" + name, user);
        if (recorded == kStatusRuntimeDirUnsafe) {
            err = NewRandomName(user, &name);
            if (err == noErr && WriteFileDurably(recordDirectory, kRecordName, name + "\n", 0600,
                                                 true, nullptr) != noErr) {
                err = kStatusRuntimeDirFailed;
            }
            if (err == noErr) {
                err = CheckOwnDirectory(base + "/" + name, user);
            }
        } else {
            err = recorded;
        }
    }
    if (lock >= 0) {
        close(lock);
    }
    if (err == noErr) {
        *path = base + "/" + name;
    }
    return err;
}

}  // namespace

OSStatus RuntimeDirectoryGet(std::string *path) {
    OSStatus err = noErr;
    uid_t user = geteuid();
    std::string directory;
    const char *base = getenv("XDG_RUNTIME_DIR");
    if (base != nullptr && base[0] != '\0') {
        err = CheckBaseDirectory(base, user);
        directory = std::string(base) + "/quarvel";
        if (err == noErr) {
            err = CheckOwnDirectory(directory, user);
        }
    } else if (!RecordedName(RecordDirectoryPath(), user).empty()) {
        err = RecordedDirectory(user, &directory);  // the rendezvous moved once already
    } else {
        directory = TemporaryBase() + "/quarvel-" + std::to_string(user);
        err = CheckOwnDirectory(directory, user);
        if (err == kStatusRuntimeDirUnsafe) {
            err = RecordedDirectory(user, &directory);  // someone else's name, or a link
        }
    }
    if (err == noErr) {
        *path = directory;
    }
    return err;
}

OSStatus RuntimeDirectoryNextSerial(const std::string &directory, uint32_t *serial) {
    OSStatus err = noErr;
    std::string counterPath = directory + "/serial";
    int counter = OpenLockedCounter(counterPath);
    char text[32] = {};
    ssize_t length = 0;
    unsigned long long last = 0;
    if (counter < 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr) {
        length = pread(counter, text, sizeof text - 1, 0);
        if (length < 0) {
            err = kStatusRegistrationFailed;
        }
    }
    if (err == noErr) {
        // The counter holds nothing that cannot be rebuilt: when it is damaged
        // (or behind), the names in the directory say which serials were handed
        // out last. Under the lock, so that no two processes rebuild it at once.
        char *end = nullptr;
        errno = 0;
        last = length > 0 ? strtoull(text, &end, 10) : 0;
        if (length > 0 &&
            (errno != 0 || end == text || (*end != '\0' && *end != '\n') || last >= UINT32_MAX)) {
            last = 0;
        }
        unsigned long long inUse = HighestSerialInUse(directory);
        last = inUse > last ? inUse : last;
        if (last >= UINT32_MAX) {
            err = kStatusRegistrationFailed;  // every serial has been handed out
        }
    }
    if (err == noErr) {
        // Always the same width, written over the last one in place: a counter
        // cut short first costs the file system far more than the write (the
        // blocks freed and the data flushed again on close). Only a counter
        // longer than ours, which we never write, is cut to size.
        int written = snprintf(text, sizeof text, "%0*llu\n", (int)kSerialDigits, last + 1);
        if (pwrite(counter, text, written, 0) != written ||
            (length > written && ftruncate(counter, written) != 0)) {
            err = kStatusRegistrationFailed;
        }
    }
    if (counter >= 0) {
        close(counter);  // releases the lock
    }
    if (err == noErr) {
        *serial = (uint32_t)(last + 1);
    }
    return err;
}

bool RuntimeNameHolds(const std::string &path, dev_t device, ino_t inode) {
    struct stat named = {};
    return lstat(path.c_str(), &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

bool RuntimeNameIsOwn(const std::string &path, int descriptor) {
    struct stat opened = {};
    return descriptor >= 0 && fstat(descriptor, &opened) == 0 &&
           RuntimeNameHolds(path, opened.st_dev, opened.st_ino);
}

std::string SignatureLockPath(const std::string &directory, OSType signature) {
    char name[64];
    snprintf(name, sizeof name, "/signature-%08x.lock", (unsigned)signature);
    return directory + name;
}

OSStatus SignatureLockAcquire(const std::string &directory, OSType signature, int *lockDescriptor) {
    OSStatus err = noErr;
    std::string path = SignatureLockPath(directory, signature);
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (descriptor < 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr && fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
        err = (errno == EAGAIN || errno == EACCES) ? kStatusAlreadyRunning
                                                   : kStatusRegistrationFailed;
    }
    if (err != noErr && descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *lockDescriptor = descriptor;
    }
    return err;
}

bool SignatureLockIsHeld(const std::string &directory, OSType signature) {
    std::string path = SignatureLockPath(directory, signature);
    bool held = false;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (descriptor >= 0 && fcntl(descriptor, F_OFD_GETLK, &lock) == 0) {
        held = lock.l_type != F_UNLCK;
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    return held;
}
