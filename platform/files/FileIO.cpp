// Small files read whole, and durable writes.
#include "platform/files/FileIO.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

const char kDurableTemporaryPrefix[] = ".tolvane-tmp-";

static const size_t kDirectoryBufferSize = 64 * 1024;  // per getdents64 call

// ---- the seam ------------------------------------------------------------------------

namespace {

struct FaultPlan {
    std::atomic<bool> armed{false};
    std::atomic<bool> struck{false};
    FileOperation operation = kFileOpen;
    int countdown = 0;
    int error = 0;
    void (*action)(void *) = nullptr;
    void *context = nullptr;
    std::atomic<int> calls[kFileOperationCount] = {};
};

FaultPlan gPlan;

// Counts a call of the kind; true (with errno set) when the plan makes it fail.
bool Fails(FileOperation operation) {
    int call = gPlan.calls[operation].fetch_add(1, std::memory_order_relaxed) + 1;
    bool fails = false;

    if (gPlan.armed.load(std::memory_order_acquire) && gPlan.operation == operation &&
        call == gPlan.countdown) {
        gPlan.armed.store(false, std::memory_order_release);
        gPlan.struck.store(true, std::memory_order_release);
        if (gPlan.action != nullptr) {
            gPlan.action(gPlan.context);
        }
        if (gPlan.error != 0) {
            errno = gPlan.error;
            fails = true;
        }
    }
    return fails;
}

int OpenAt(int directoryDescriptor, const char *name, int flags, mode_t mode = 0) {
    return Fails(kFileOpen) ? -1 : openat(directoryDescriptor, name, flags, mode);
}

ssize_t Read(int descriptor, void *buffer, size_t size) {
    return Fails(kFileRead) ? -1 : read(descriptor, buffer, size);
}

ssize_t Write(int descriptor, const void *buffer, size_t size) {
    return Fails(kFileWrite) ? -1 : write(descriptor, buffer, size);
}

// close() that keeps the errno of an earlier failure.
void CloseQuietly(int descriptor) {
    int saved = errno;
    if (descriptor >= 0) {
        close(descriptor);
    }
    errno = saved;
}

OSStatus StatusOfErrno() {
    return errno == ENOENT || errno == ENOTDIR ? kStatusPathNotFound : kStatusIOError;
}

}  // namespace

void FileFaultArmForTesting(FileOperation operation, int countdown, int error,
                            void (*action)(void *context), void *context) {
    gPlan.armed.store(false);
    gPlan.operation = operation;
    gPlan.countdown = countdown;
    gPlan.error = error;
    gPlan.action = action;
    gPlan.context = context;
    for (std::atomic<int> &count : gPlan.calls) {
        count.store(0);
    }
    gPlan.struck.store(false);
    gPlan.armed.store(countdown > 0);
}

void FileFaultDisarmForTesting() {
    gPlan.armed.store(false);
}

int FileFaultCallsForTesting(FileOperation operation) {
    return gPlan.calls[operation].load();
}

bool FileFaultStruckForTesting() {
    return gPlan.struck.load();
}

// ---- reading -------------------------------------------------------------------------

bool FileErrorIsTransient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ||
           error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

void AppendSearchList(const char *list, std::vector<std::string> *directories) {
    std::string text = list;
    size_t start = 0;

    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string directory = text.substr(start, end - start);
        if (!directory.empty() && directory[0] == '/') {
            directories->push_back(directory);
        }
        start = end + 1;
    }
}

// Whether the open file is a regular file of at most maximumSize bytes; *status
// receives what fstat said. errno is EINVAL for another kind, EFBIG for a larger one.
static OSStatus CheckSmallFile(int descriptor, size_t maximumSize, struct stat *status) {
    OSStatus err = noErr;

    if (fstat(descriptor, status) != 0) {
        err = kStatusIOError;
    } else if (!S_ISREG(status->st_mode) || (size_t)status->st_size > maximumSize) {
        errno = S_ISREG(status->st_mode) ? EFBIG : EINVAL;
        err = kStatusIOError;
    }
    return err;
}

// Reads the open regular file to its end into *contents. A read that gives fewer
// bytes than it asked for reached the end (as a regular file's reads do), so a
// small file takes one read; so does one whose size fstat gave, once that many
// came. A writer that adds more closes the file after, which the store is told of
// and reads again.
static OSStatus ReadToEnd(int descriptor, size_t knownSize, size_t maximumSize,
                          std::string *contents) {
    OSStatus err = noErr;
    std::string result;
    char buffer[16384];

    if (knownSize > sizeof(buffer)) {
        result.reserve(knownSize);
    }
    while (err == noErr) {
        ssize_t count = Read(descriptor, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            err = kStatusIOError;
            break;
        }
        result.append(buffer, (size_t)count);
        if (result.size() > maximumSize) {
            errno = EFBIG;
            err = kStatusIOError;
        } else if ((size_t)count < sizeof(buffer) ||
                   (knownSize > 0 && result.size() == knownSize)) {
            break;
        }
    }
    if (err == noErr) {
        *contents = std::move(result);
    }
    return err;
}

OSStatus ReadSmallFile(int directoryDescriptor, const char *name, std::string *contents,
                       struct stat *opened, size_t maximumSize) {
    OSStatus err = noErr;
    int descriptor = OpenAt(directoryDescriptor, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;

    if (descriptor < 0) {
        err = StatusOfErrno();
    }
    if (err == noErr) {
        err = CheckSmallFile(descriptor, maximumSize, &status);
    }
    if (err == noErr) {
        err = ReadToEnd(descriptor, (size_t)status.st_size, maximumSize, contents);
    }
    CloseQuietly(descriptor);
    if (err == noErr && opened != nullptr) {
        *opened = status;
    }
    return err;
}

OSStatus ReadListedSmallFile(int directoryDescriptor, const char *name, std::string *contents) {
    OSStatus err = noErr;
    int descriptor = OpenAt(directoryDescriptor, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string result;
    struct stat status;

    if (descriptor < 0) {
        err = StatusOfErrno();
    }
    if (err == noErr) {
        err = ReadToEnd(descriptor, 0, kSmallFileMaximumSize, &result);
    }
    // Another kind of file, put there since the listing, reads as empty or fails
    // (a pipe, a directory): then the file's own status tells, as it would have.
    if (descriptor >= 0 && (err != noErr || result.empty())) {
        int readError = errno;
        OSStatus checked = CheckSmallFile(descriptor, kSmallFileMaximumSize, &status);
        if (checked != noErr) {
            err = checked;
        } else {
            errno = readError;
        }
    }
    CloseQuietly(descriptor);
    if (err == noErr) {
        *contents = std::move(result);
    }
    return err;
}

OSStatus OpenDirectory(const std::string &path, int *descriptor) {
    OSStatus err = noErr;
    int opened = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (opened < 0) {
        err = StatusOfErrno();
    } else {
        *descriptor = opened;
    }
    return err;
}

// Calls visit(name, type) for each name of the open directory but "." and "..",
// read from its start; type is the listing's d_type.
template <typename Visit>
static OSStatus VisitOpenDirectory(int descriptor, Visit visit) {
    OSStatus err = noErr;
    std::unique_ptr<char[]> buffer(new char[kDirectoryBufferSize]);

    // Read straight from the open directory, from its start: no second
    // descriptor, and the caller's *at calls stay relative to it.
    if (lseek(descriptor, 0, SEEK_SET) != 0) {
        err = kStatusIOError;
    }
    while (err == noErr) {
        ssize_t count = Fails(kFileReadDirectory)
                            ? -1
                            : getdents64(descriptor, buffer.get(), kDirectoryBufferSize);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            err = kStatusIOError;
            break;
        }
        if (count == 0) {
            break;
        }
        for (ssize_t offset = 0; offset < count;) {
            const struct dirent64 *item = (const struct dirent64 *)(buffer.get() + offset);
            const char *name = item->d_name;
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                visit(name, item->d_type);
            }
            offset += item->d_reclen;
        }
    }
    return err;
}

OSStatus ListOpenDirectory(int descriptor, std::vector<std::string> *names) {
    std::vector<std::string> result;
    OSStatus err = VisitOpenDirectory(
        descriptor, [&result](const char *name, unsigned char) { result.emplace_back(name); });

    if (err == noErr) {
        *names = std::move(result);
    }
    return err;
}

OSStatus ListOpenDirectoryKinds(int descriptor, std::vector<ListedName> *names) {
    std::vector<ListedName> result;
    OSStatus err = VisitOpenDirectory(descriptor, [&result](const char *name, unsigned char type) {
        result.push_back({name, type == DT_REG});
    });

    if (err == noErr) {
        *names = std::move(result);
    }
    return err;
}

OSStatus ListDirectory(const std::string &path, std::vector<std::string> *names) {
    int descriptor = -1;
    OSStatus err = OpenDirectory(path, &descriptor);

    if (err == noErr) {
        err = ListOpenDirectory(descriptor, names);
    }
    CloseQuietly(descriptor);
    return err;
}

// ---- writing -------------------------------------------------------------------------

OSStatus MakeDirectories(const std::string &path, mode_t mode) {
    OSStatus err = noErr;
    size_t position = 1;
    struct stat status;
    // Mostly the directory is there already: one look settles it.
    bool present = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);

    while (!present && err == noErr && position <= path.size()) {
        size_t end = path.find('/', position);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string prefix = path.substr(0, end);
        if ((Fails(kFileOpen) || mkdir(prefix.c_str(), mode) != 0) && errno != EEXIST) {
            err = kStatusIOError;
        }
        position = end + 1;
    }
    if (!present && err == noErr) {
        if (stat(path.c_str(), &status) != 0) {
            err = kStatusIOError;
        } else if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            err = kStatusIOError;
        }
    }
    return err;
}

OSStatus WriteAll(int descriptor, const std::string &contents) {
    OSStatus err = noErr;
    size_t written = 0;

    while (err == noErr && written < contents.size()) {
        ssize_t count = Write(descriptor, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                errno = EIO;
            }
            err = kStatusIOError;
        } else {
            written += (size_t)count;
        }
    }
    return err;
}

OSStatus SyncFile(int descriptor) {
    return Fails(kFileSync) || fsync(descriptor) != 0 ? kStatusIOError : noErr;
}

OSStatus SyncFileData(int descriptor) {
    return Fails(kFileSync) || fdatasync(descriptor) != 0 ? kStatusIOError : noErr;
}

OSStatus SyncDirectory(const std::string &directory) {
    int descriptor = -1;
    OSStatus err = OpenDirectory(directory, &descriptor);

    if (err == noErr) {
        err = SyncFile(descriptor);
        CloseQuietly(descriptor);
    }
    return err == noErr ? noErr : kStatusIOError;
}

OSStatus OpenFileForAppend(const std::string &path, int *descriptor) {
    OSStatus err = noErr;
    int opened = OpenAt(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);

    if (opened < 0) {
        err = StatusOfErrno();
    } else {
        *descriptor = opened;
    }
    return err;
}

OSStatus RemoveFile(int directoryDescriptor, const char *name) {
    OSStatus err = noErr;

    if ((Fails(kFileRemove) || unlinkat(directoryDescriptor, name, 0) != 0) && errno != ENOENT) {
        err = kStatusIOError;
    }
    return err;
}

void RemoveDurableTemporaries(const std::string &directory) {
    std::vector<std::string> names;
    int descriptor = -1;

    if (OpenDirectory(directory, &descriptor) == noErr &&
        ListOpenDirectory(descriptor, &names) == noErr) {
        for (const std::string &name : names) {
            if (IsDurableTemporary(name)) {
                RemoveFile(descriptor, name.c_str());
            }
        }
    }
    CloseQuietly(descriptor);
}

bool IsDurableTemporary(const std::string &name) {
    return name.compare(0, sizeof(kDurableTemporaryPrefix) - 1, kDurableTemporaryPrefix) == 0;
}

OSStatus RenameInto(int directoryDescriptor, const char *temporary, const char *name,
                    bool replace, bool *nameTaken) {
    OSStatus err = noErr;
    bool taken = false;

    if (replace) {
        if (Fails(kFileRename) ||
            renameat(directoryDescriptor, temporary, directoryDescriptor, name) != 0) {
            err = kStatusIOError;
        }
    } else if (Fails(kFileRename) || renameat2(directoryDescriptor, temporary, directoryDescriptor,
                                               name, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            taken = true;
            err = kStatusIOError;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a hard link fails on an existing name too.
            if (Fails(kFileRename) ||
                linkat(directoryDescriptor, temporary, directoryDescriptor, name, 0) != 0) {
                taken = errno == EEXIST;
                err = kStatusIOError;
            } else {
                unlinkat(directoryDescriptor, temporary, 0);  // only a second name for it
            }
        } else {
            err = kStatusIOError;
        }
    }
    if (nameTaken != nullptr) {
        *nameTaken = taken;
    }
    return err;
}

OSStatus WriteFileDurably(const std::string &directory, const std::string &name,
                          const std::string &contents, mode_t mode, bool replace,
                          bool *nameTaken) {
    int directoryDescriptor = -1;
    OSStatus err = OpenDirectory(directory, &directoryDescriptor);
    int descriptor = -1;
    char temporary[sizeof(kDurableTemporaryPrefix) + 16];
    bool placed = false;

    if (nameTaken != nullptr) {
        *nameTaken = false;
    }
    if (err != noErr) {
        err = kStatusIOError;
    }
    for (int attempt = 0; err == noErr && descriptor < 0 && attempt < 100; attempt++) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) {
            random = ((uint64_t)getpid() << 32) ^ (uint64_t)attempt;
        }
        snprintf(temporary, sizeof(temporary), "%s%012llx", kDurableTemporaryPrefix,
                 (unsigned long long)(random & 0xFFFFFFFFFFFFull));
        descriptor = OpenAt(directoryDescriptor, temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (descriptor < 0 && errno != EEXIST) {
            err = kStatusIOError;
        }
    }
    if (err == noErr && descriptor < 0) {
        err = kStatusIOError;
    }
    if (err == noErr && fchmod(descriptor, mode) != 0) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = WriteAll(descriptor, contents);
    }
    if (err == noErr) {
        err = SyncFile(descriptor);
    }
    if (descriptor >= 0 && close(descriptor) != 0 && err == noErr) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = RenameInto(directoryDescriptor, temporary, name.c_str(), replace, nameTaken);
        placed = err == noErr;
    }
    if (err == noErr) {
        err = SyncFile(directoryDescriptor);
        if (err != noErr && !replace) {
            // The new name is ours alone: take it back, so that the failure leaves
            // the directory as it was.
            int saved = errno;
            unlinkat(directoryDescriptor, name.c_str(), 0);
            errno = saved;
        }
    }
    if (descriptor >= 0 && !placed) {
        int saved = errno;
        unlinkat(directoryDescriptor, temporary, 0);
        errno = saved;
    }
    CloseQuietly(directoryDescriptor);
    return err;
}
