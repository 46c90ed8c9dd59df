// File-system references.
//
// An FSRef carries its object's device and inode number and its absolute path:
// a path of up to 48 bytes in the reference itself, a longer one as the index of
// the path in a process-wide table where it is interned once. The table only
// grows: entries are never freed or moved, so a path pointer read under the lock
// stays valid after it is released. Most paths fit the reference, so making one
// usually touches no table, takes no lock and allocates nothing. The 80 bytes
// of an FSRef are:
//
//   magic (4) | place (4) | process token (8) | st_dev (8) | st_ino (8) | path
//
// where place is a table index (below 2^31; the path bytes are then zero) or
// 2^31 + the length of the path held in the last 48 bytes (the bytes after it
// zero).
//
// The token is drawn once per process, so that bytes copied from another
// process, or made up, are refused rather than read as a path of ours.
//
// Inside FSBeginFreshReferences ... FSEndFreshReferences a thread keeps what its
// last FSPathMakeRef found (the reference's contents and the object's kind); the
// first use of exactly that reference takes it instead of a second stat. The
// caller's promise makes this sound: nothing of its own changed the file system
// in between, and a change by anyone else in between cannot be told from one just
// after the use.
#include "platform/files/FilesPrivate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "platform/values/Hash.h"
#include "platform/Status.h"

namespace {

constexpr uint32_t kReferenceMagic = 'Qref';
constexpr uint32_t kHeldPath = 0x80000000u;  // place: the path is in the reference

struct ReferenceContents {
    uint32_t magic;
    uint32_t place;
    uint64_t token;
    uint64_t device;
    uint64_t inode;
};
constexpr size_t kHeldPathMaximum = sizeof(FSRef) - sizeof(ReferenceContents);
static_assert(kHeldPathMaximum == 48);

struct PathEntry {
    char *path;
    size_t length;
    uint64_t hash;
};

struct PathTable {
    std::mutex mutex;
    uint64_t token = 0;
    PathEntry *entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t *slots = nullptr;  // index + 1 into entries; 0 is an empty slot
    uint32_t slotCount = 0;     // a power of two, or 0 before the first path
};

uint64_t HashPath(const char *path, size_t length) {
    return HashBytes64(path, length);
}

uint64_t MakeProcessToken(const void *seed) {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t token = (uint64_t)now.tv_nsec ^ ((uint64_t)now.tv_sec << 30) ^
                     ((uint64_t)getpid() << 16) ^ (uint64_t)(uintptr_t)seed;
    token ^= token >> 33;
    token *= 0xff51afd7ed558ccdull;
    token ^= token >> 33;
    if (token == 0) {
        token = 1;
    }
    return token;
}

// What this thread's last FSPathMakeRef found, while it may be taken.
struct FreshReference {
    uint32_t depth = 0;  // open FSBeginFreshReferences calls
    bool isHeld = false;
    FSRef reference = {};  // all of it: two held paths may share the rest
    bool isDirectory = false;
};

thread_local FreshReference tFreshReference;

// The table lives until the process ends; it is reachable from this static.
PathTable *GetPathTable() {
    static PathTable *table = [] {
        PathTable *made = new (std::nothrow) PathTable;
        if (made != nullptr) {
            made->token = MakeProcessToken(made);
        }
        return made;
    }();
    return table;
}

// Caller holds the lock. Rebuilds the slots with twice the room.
OSStatus GrowSlots(PathTable *table) {
    OSStatus err = noErr;
    uint32_t newCount = table->slotCount == 0 ? 64 : table->slotCount * 2;
    uint32_t *newSlots = nullptr;

    if (newCount == 0) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        newSlots = (uint32_t *)calloc(newCount, sizeof(uint32_t));
        if (newSlots == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        for (uint32_t index = 0; index < table->count; index++) {
            uint32_t slot = (uint32_t)table->entries[index].hash & (newCount - 1);
            while (newSlots[slot] != 0) {
                slot = (slot + 1) & (newCount - 1);
            }
            newSlots[slot] = index + 1;
        }
        free(table->slots);
        table->slots = newSlots;
        table->slotCount = newCount;
    }
    return err;
}

// The index of path in the table, adding it when it is new.
OSStatus InternPath(const char *path, size_t length, uint32_t *indexOut) {
    OSStatus err = noErr;
    PathTable *table = GetPathTable();
    uint64_t hash = HashPath(path, length);
    uint32_t found = 0;
    bool isFound = false;

    if (table == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr) {
        std::lock_guard<std::mutex> guard(table->mutex);

        if (table->slotCount != 0) {
            uint32_t slot = (uint32_t)hash & (table->slotCount - 1);
            while (table->slots[slot] != 0 && !isFound) {
                const PathEntry *entry = &table->entries[table->slots[slot] - 1];
                if (entry->hash == hash && entry->length == length &&
                    memcmp(entry->path, path, length) == 0) {
                    found = table->slots[slot] - 1;
                    isFound = true;
                }
                slot = (slot + 1) & (table->slotCount - 1);
            }
        }
        if (!isFound && (uint64_t)(table->count + 1) * 2 > table->slotCount) {
            err = GrowSlots(table);
        }
        if (!isFound && err == noErr && table->count == table->capacity) {
            uint32_t newCapacity = table->capacity == 0 ? 32 : table->capacity * 2;
            PathEntry *newEntries = nullptr;
            if (newCapacity <= table->capacity || newCapacity > UINT32_MAX / 2) {
                err = kStatusOutOfMemory;
            }
            if (err == noErr) {
                newEntries =
                    (PathEntry *)realloc(table->entries, (size_t)newCapacity * sizeof(PathEntry));
                if (newEntries == nullptr) {
                    err = kStatusOutOfMemory;
                }
            }
            if (err == noErr) {
                table->entries = newEntries;
                table->capacity = newCapacity;
            }
        }
        if (!isFound && err == noErr) {
            char *copy = (char *)malloc(length + 1);
            if (copy == nullptr) {
                err = kStatusOutOfMemory;
            }
            if (err == noErr) {
                memcpy(copy, path, length);
                copy[length] = 0;
                found = table->count;
                table->entries[found] = PathEntry{copy, length, hash};
                table->count++;
                uint32_t slot = (uint32_t)hash & (table->slotCount - 1);
                while (table->slots[slot] != 0) {
                    slot = (slot + 1) & (table->slotCount - 1);
                }
                table->slots[slot] = found + 1;
                isFound = true;
            }
        }
    }
    if (err == noErr) {
        *indexOut = found;
    }
    return err;
}

// The interned path of index; the pointer stays valid for the life of the process.
OSStatus LookUpPath(uint32_t index, const char **pathOut, size_t *lengthOut) {
    OSStatus err = noErr;
    PathTable *table = GetPathTable();
    const char *path = nullptr;
    size_t length = 0;

    if (table == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        std::lock_guard<std::mutex> guard(table->mutex);
        if (index < table->count) {
            path = table->entries[index].path;
            length = table->entries[index].length;
        } else {
            err = kStatusParamError;
        }
    }
    if (err == noErr) {
        *pathOut = path;
        *lengthOut = length;
    }
    return err;
}

// Checks that ref is one of this process's references. On 0, *pathOut is its
// path, zero-terminated: in heldPath (kHeldPathMaximum + 1 bytes) when the
// reference holds it, else the table's copy.
OSStatus DecodeReference(const FSRef *ref, ReferenceContents *contentsOut, char *heldPath,
                         const char **pathOut, size_t *lengthOut) {
    OSStatus err = noErr;
    ReferenceContents contents = {};
    PathTable *table = GetPathTable();
    size_t heldLength = 0;
    const char *path = nullptr;
    size_t length = 0;

    memcpy(&contents, ref->hidden, sizeof(contents));
    if (table == nullptr || contents.magic != kReferenceMagic || contents.token != table->token) {
        err = kStatusParamError;
    }
    if (err == noErr && (contents.place & kHeldPath) != 0) {
        heldLength = contents.place & ~kHeldPath;
        if (heldLength == 0 || heldLength > kHeldPathMaximum ||
            memchr(ref->hidden + sizeof(contents), 0, heldLength) != nullptr) {
            err = kStatusParamError;
        }
    }
    for (size_t position = sizeof(contents) + heldLength;
         err == noErr && position < sizeof(ref->hidden); position++) {
        if (ref->hidden[position] != 0) {
            err = kStatusParamError;
        }
    }
    if (err == noErr && heldLength != 0) {
        memcpy(heldPath, ref->hidden + sizeof(contents), heldLength);
        heldPath[heldLength] = 0;
        path = heldPath;
        length = heldLength;
    } else if (err == noErr) {
        err = LookUpPath(contents.place, &path, &length);
    }
    if (err == noErr) {
        *contentsOut = contents;
        *pathOut = path;
        *lengthOut = length;
    }
    return err;
}

OSStatus StatusFromErrno(int number) {
    OSStatus err = kStatusIOError;

    switch (number) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EACCES:
            err = kStatusPathNotFound;
            break;
        case ENAMETOOLONG:
            err = kStatusPathInvalid;
            break;
        case ENOMEM:
            err = kStatusOutOfMemory;
            break;
        default:
            break;
    }
    return err;
}

// path prefixed with the current directory; not canonicalised.
OSStatus MakeAbsolute(const char *path, size_t length, char **absoluteOut, size_t *lengthOut) {
    OSStatus err = noErr;
    char *directory = getcwd(nullptr, 0);
    char *absolute = nullptr;
    size_t directoryLength = 0;
    size_t total = 0;

    if (directory == nullptr) {
        err = errno == ENOMEM ? kStatusOutOfMemory : kStatusPathNotFound;
    }
    if (err == noErr) {
        directoryLength = strlen(directory);
        bool needsSlash = directoryLength == 0 || directory[directoryLength - 1] != '/';
        total = directoryLength + (needsSlash ? 1 : 0) + length;
        absolute = (char *)malloc(total + 1);
        if (absolute == nullptr) {
            err = kStatusOutOfMemory;
        }
        if (err == noErr) {
            memcpy(absolute, directory, directoryLength);
            if (needsSlash) {
                absolute[directoryLength] = '/';
            }
            memcpy(absolute + total - length, path, length);
            absolute[total] = 0;
        }
    }
    if (err == noErr) {
        *absoluteOut = absolute;
        *lengthOut = total;
        absolute = nullptr;
    }
    free(absolute);
    free(directory);
    return err;
}

}  // namespace

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
    OSStatus err = noErr;
    const char *chosen = (const char *)path;
    char *absolute = nullptr;
    size_t length = 0;
    struct stat information = {};
    uint32_t place = 0;

    if (path == nullptr || ref == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        length = strlen(chosen);
        if (length == 0) {
            err = kStatusPathInvalid;
        }
    }
    if (err == noErr && chosen[0] != '/') {
        err = MakeAbsolute(chosen, length, &absolute, &length);
        chosen = absolute;
    }
    if (err == noErr && length >= PATH_MAX) {
        err = kStatusPathInvalid;
    }
    if (err == noErr && stat(chosen, &information) != 0) {
        err = StatusFromErrno(errno);
    }
    if (err == noErr && GetPathTable() == nullptr) {
        err = kStatusOutOfMemory;
    }
    if (err == noErr && length <= kHeldPathMaximum) {
        place = kHeldPath | (uint32_t)length;
    } else if (err == noErr) {
        err = InternPath(chosen, length, &place);
    }
    if (err == noErr) {
        ReferenceContents contents = {};
        contents.magic = kReferenceMagic;
        contents.place = place;
        contents.token = GetPathTable()->token;
        contents.device = (uint64_t)information.st_dev;
        contents.inode = (uint64_t)information.st_ino;
        memset(ref->hidden, 0, sizeof(ref->hidden));
        memcpy(ref->hidden, &contents, sizeof(contents));
        if ((place & kHeldPath) != 0) {
            memcpy(ref->hidden + sizeof(contents), chosen, length);
        }
        if (tFreshReference.depth != 0) {
            tFreshReference.isHeld = true;
            tFreshReference.reference = *ref;
            tFreshReference.isDirectory = S_ISDIR(information.st_mode);
        }
        if (isDirectory != nullptr) {
            *isDirectory = S_ISDIR(information.st_mode) ? 1 : 0;
        }
    }
    free(absolute);
    return err;
}

void FSKindLookupBegin(FSKindLookup *lookup) {
    lookup->directory = -1;
    lookup->isDirectoryMissing = 0;
    lookup->directoryLength = 0;
    lookup->directoryPath[0] = 0;
}

OSStatus FSPathGetKind(FSKindLookup *lookup, const UInt8 *path, size_t length,
                       Boolean *isDirectory) {
    OSStatus err = path != nullptr ? noErr : kStatusParamError;
    struct stat information;
    const char *name = nullptr;
    int found = -1;

    if (err == noErr &&
        (length == 0 || path[0] != '/' || length >= PATH_MAX || memchr(path, 0, length) != nullptr)) {
        err = kStatusPathInvalid;
    }
    // The last component, when there is one (not for "/" or a path ending in '/').
    if (err == noErr && lookup != nullptr && path[length - 1] != '/') {
        const UInt8 *slash = (const UInt8 *)memrchr(path, '/', length);
        size_t directoryLength = (size_t)(slash - path);
        name = (const char *)slash + 1;
        bool isSame = (lookup->directory >= 0 || lookup->isDirectoryMissing) &&
                      lookup->directoryLength == directoryLength &&
                      memcmp(lookup->directoryPath, path, directoryLength) == 0;
        if (!isSame) {
            if (lookup->directory >= 0) {
                close(lookup->directory);
            }
            memcpy(lookup->directoryPath, path, directoryLength);
            lookup->directoryPath[directoryLength] = 0;
            lookup->directoryLength = (uint32_t)directoryLength;
            lookup->directory =
                open(directoryLength != 0 ? (const char *)lookup->directoryPath : "/",
                     O_PATH | O_DIRECTORY | O_CLOEXEC);
            lookup->isDirectoryMissing = lookup->directory < 0 ? 1 : 0;
        }
    }
    if (err == noErr) {
        // Where the directory could not be opened the whole path is looked up,
        // which answers why.
        found = name != nullptr && lookup->directory >= 0
                    ? fstatat(lookup->directory, name, &information, 0)
                    : stat((const char *)path, &information);
        if (found != 0) {
            err = StatusFromErrno(errno);
        }
    }
    if (err == noErr && isDirectory != nullptr) {
        *isDirectory = S_ISDIR(information.st_mode) ? 1 : 0;
    }
    return err;
}

void FSKindLookupEnd(FSKindLookup *lookup) {
    if (lookup->directory >= 0) {
        close(lookup->directory);
    }
    FSKindLookupBegin(lookup);
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, uint32_t maxPathSize) {
    return FSRefMakePathAndKind(ref, path, maxPathSize, nullptr);
}

OSStatus FSRefMakePathAndKind(const FSRef *ref, UInt8 *path, uint32_t maxPathSize,
                              Boolean *isDirectory) {
    OSStatus err = noErr;
    ReferenceContents contents = {};
    char heldPath[kHeldPathMaximum + 1];
    const char *stored = nullptr;
    size_t length = 0;
    struct stat information = {};
    bool isFresh = false;
    bool isFoundDirectory = false;

    if (ref == nullptr || path == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = DecodeReference(ref, &contents, heldPath, &stored, &length);
    }
    if (err == noErr && tFreshReference.depth != 0 && tFreshReference.isHeld &&
        memcmp(&tFreshReference.reference, ref, sizeof(FSRef)) == 0) {
        isFresh = true;
        isFoundDirectory = tFreshReference.isDirectory;
    }
    if (err == noErr && !isFresh) {
        if (stat(stored, &information) != 0 || (uint64_t)information.st_dev != contents.device ||
            (uint64_t)information.st_ino != contents.inode) {
            err = kStatusFileNotFound;
        }
        isFoundDirectory = S_ISDIR(information.st_mode);
    }
    if (err == noErr && length + 1 > maxPathSize) {
        err = kStatusBufferTooSmall;
    }
    if (err == noErr) {
        memcpy(path, stored, length + 1);
        if (isDirectory != nullptr) {
            *isDirectory = isFoundDirectory ? 1 : 0;
        }
        if (isFresh) {
            tFreshReference.isHeld = false;  // taken once; a buffer too small is no use
        }
    }
    return err;
}

void FSBeginFreshReferences(void) {
    tFreshReference.depth++;
}

void FSEndFreshReferences(void) {
    if (tFreshReference.depth != 0) {
        tFreshReference.depth--;
    }
    if (tFreshReference.depth == 0) {
        tFreshReference.isHeld = false;
    }
}
