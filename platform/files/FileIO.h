// Small files read whole, and durable writes.
//
// Readers of the files that other programs write (application entries, autostart
// entries, the agent's order journal) read them through ReadSmallFile; every write
// that must survive a crash goes through WriteFileDurably: a temporary file in the
// same directory, fsync, rename, then fsync of the directory.
//
// Every failing call answers a status and leaves errno at the cause that the
// system reported (so a caller can tell a transient failure from a lasting one).
// Each system call here passes one seam that tests can make fail (see the end).
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Status.h"

enum : size_t {
    kSmallFileMaximumSize = 1024 * 1024,  // a larger file is nothing a reader here takes
};

// Temporary files of a durable write in progress: the name never ends in
// ".desktop", so no desktop reads one as an entry.
extern const char kDurableTemporaryPrefix[];

// Whether a failure with this errno may pass by itself (descriptors or memory
// short, an interrupted or would-block call, an I/O error): a reader keeps what it
// knew of the file instead of taking it for gone or broken.
bool FileErrorIsTransient(int error);

// Appends every absolute entry of a colon-separated search list ($XDG_DATA_DIRS,
// $XDG_CONFIG_DIRS) to *directories, in order; empty and relative entries are
// ignored, as XDG asks.
void AppendSearchList(const char *list, std::vector<std::string> *directories);

// Reads a regular file of at most kSmallFileMaximumSize bytes, name relative to
// the open directory (or AT_FDCWD). It never blocks on a FIFO and never reads a
// device. kStatusPathNotFound when nothing is there; kStatusIOError otherwise.
// *opened, when not null, receives the file's status as it was when opened, before
// its bytes were read (so a change made after the read shows in its times). A file
// of our own that grows with the items may allow more than kSmallFileMaximumSize.
OSStatus ReadSmallFile(int directoryDescriptor, const char *name, std::string *contents,
                       struct stat *opened = nullptr,
                       size_t maximumSize = kSmallFileMaximumSize);

// The same for a name that a directory listing showed as a regular file
// (ListedName's regular), at most kSmallFileMaximumSize bytes: the listing told its
// kind, so it is read with no fstat (one open and, for a small file, one read),
// unless it reads as empty or fails, as another kind of file put there since the
// listing does: then its status is checked as above.
OSStatus ReadListedSmallFile(int directoryDescriptor, const char *name, std::string *contents);

// Opens a directory for the *at calls (close-on-exec). kStatusPathNotFound or
// kStatusIOError.
OSStatus OpenDirectory(const std::string &path, int *descriptor);

// The names in a directory, without "." and "..", in the order it gives them.
// kStatusPathNotFound when it is missing; kStatusIOError when it cannot be read
// whole (then *names is left alone).
OSStatus ListDirectory(const std::string &path, std::vector<std::string> *names);
// The same for a directory open for the *at calls (OpenDirectory), read from its
// start; the descriptor stays open. kStatusIOError.
OSStatus ListOpenDirectory(int descriptor, std::vector<std::string> *names);

// The same with what the listing tells of each name's kind.
struct ListedName {
    std::string name;
    bool regular;  // listed as a regular file; false for any other kind and when not told
};
OSStatus ListOpenDirectoryKinds(int descriptor, std::vector<ListedName> *names);

// Makes path and every missing parent with mode. kStatusIOError when it cannot be
// made or is not a directory in the end.
OSStatus MakeDirectories(const std::string &path, mode_t mode);

// Writes every byte (retrying short writes and EINTR).
OSStatus WriteAll(int descriptor, const std::string &contents);

// fsync (and fdatasync) of an open file; fsync of a directory by path.
OSStatus SyncFile(int descriptor);
OSStatus SyncFileData(int descriptor);
OSStatus SyncDirectory(const std::string &directory);

// Opens an existing file for appending (never through a symlink).
OSStatus OpenFileForAppend(const std::string &path, int *descriptor);

// Removes a file; one that is gone already counts as removed.
OSStatus RemoveFile(int directoryDescriptor, const char *name);

// Removes every file whose name starts with kDurableTemporaryPrefix, as a killed
// write leaves them.
void RemoveDurableTemporaries(const std::string &directory);
// Whether name is such a temporary file.
bool IsDurableTemporary(const std::string &name);

// Puts the file temporary of the open directory in place under name. When
// replace is false an existing name is never replaced: renameat2 with
// RENAME_NOREPLACE, or a hard link where the file system lacks the flag; then
// *nameTaken (when not null) tells a name that exists apart from other failures.
OSStatus RenameInto(int directoryDescriptor, const char *temporary, const char *name,
                    bool replace, bool *nameTaken);

// Writes contents to directory/name atomically and durably, with mode. replace
// and *nameTaken as for RenameInto. On failure no temporary file is left behind,
// and a new name (replace false) is taken back; a replacing write whose rename
// was made but whose directory could not be synced answers the failure with the
// new contents in place.
OSStatus WriteFileDurably(const std::string &directory, const std::string &name,
                          const std::string &contents, mode_t mode, bool replace,
                          bool *nameTaken);

// ---- for tests -----------------------------------------------------------------------
//
// Fault injection: the countdown-th call of one kind of system call made through
// this file (counted from the arming) fails with error instead of being made.
// When action is given it runs just before that call (to change the file system
// under the caller, as another program would); error 0 then lets the call go on.
// The calls of each kind are counted whether or not a fault is armed.
enum FileOperation : int {
    kFileOpen,           // open, openat, mkdir
    kFileRead,           // read
    kFileWrite,          // write
    kFileSync,           // fsync, fdatasync
    kFileRename,         // renameat, renameat2, linkat
    kFileRemove,         // unlinkat
    kFileReadDirectory,  // getdents64
    kFileOperationCount,
};
void FileFaultArmForTesting(FileOperation operation, int countdown, int error,
                            void (*action)(void *context) = nullptr, void *context = nullptr);
void FileFaultDisarmForTesting();
// How many calls of the kind were made since the last arming; whether the armed
// fault has struck.
int FileFaultCallsForTesting(FileOperation operation);
bool FileFaultStruckForTesting();
