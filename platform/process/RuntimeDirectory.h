// The user's rendezvous directory and the process table kept in it. Private to
// the platform library.
//
// Layout of the directory ($XDG_RUNTIME_DIR/quarvel; without that variable
// quarvel-<uid> in $TMPDIR or /tmp, or, when another user holds that name, the
// unguessable name recorded in the user's state directory):
//   serial                      the last serial number handed out (ten decimal
//                               digits and a newline)
//   process-<serial>            one entry per serving process, exclusively
//                               flock-ed by it for its whole life
//   socket-<serial>             that process's listening socket
//   signature-<hex>.lock        held (open-file-description lock) by the one
//                               process that serves the signature
// Entry names carry the serial number zero-padded to ten digits, so name order is
// serial order.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

// Checks (and makes, when missing) the rendezvous directory and answers its path.
// kStatusRuntimeDirUnsafe when it or $XDG_RUNTIME_DIR could be reached by another
// user (in the shared temporary directory, only when the state directory that
// would record its replacement is not ours alone either);
// kStatusRuntimeDirFailed when it cannot be made.
OSStatus RuntimeDirectoryGet(std::string *path);

// A new serial number: greater than every earlier one and than every serial that
// a name in the directory carries. A damaged counter file is rebuilt from those
// names, so it never stops a launch; so is a counter name that holds no regular
// file (a link, a directory, a pipe), which is removed first.
OSStatus RuntimeDirectoryNextSerial(const std::string &directory, uint32_t *serial);

struct ProcessEntry {
    uint32_t serial = 0;
    pid_t processIdentifier = 0;
    OSType signature = 0;
    std::string socketPath;
    std::string executable;
};

std::string ProcessEntryPath(const std::string &directory, uint32_t serial);
std::string ProcessSocketPath(const std::string &directory, uint32_t serial);

// Writes entry and takes its lock; *lockDescriptor keeps it for as long as the
// process serves. The entry appears complete or not at all.
OSStatus ProcessTableRegister(const std::string &directory, const ProcessEntry &entry,
                              int *lockDescriptor);
// Removes the entry, while its name is still this entry, and releases its lock.
// Accepts -1.
void ProcessTableUnregister(const std::string &directory, uint32_t serial, int lockDescriptor);

// The live entry of serial; kStatusNoSuchProcess when there is none (a dead one
// met on the way is removed).
OSStatus ProcessTableLookup(const std::string &directory, uint32_t serial, ProcessEntry *entry);
// The live entry of serial in the user's rendezvous directory, checked first (see
// RuntimeDirectoryGet); within a request (ProcessTableBeginRequest) both are
// answered from what the request found already.
OSStatus ProcessTableLookupInRuntimeDirectory(uint32_t serial, ProcessEntry *entry);
// The live entry with the smallest serial above afterSerial.
OSStatus ProcessTableNext(const std::string &directory, uint32_t afterSerial, ProcessEntry *entry);

// Whether the name at path still holds the file that descriptor has open (or the
// file of device and inode): not removed, nor replaced by another of that name,
// as when the directory was removed and made again. A process removes only names
// that are still its own.
bool RuntimeNameIsOwn(const std::string &path, int descriptor);
bool RuntimeNameHolds(const std::string &path, dev_t device, ino_t inode);

std::string SignatureLockPath(const std::string &directory, OSType signature);

// The per-user lock of a signature: kStatusAlreadyRunning when another open file
// holds it. The lock is an open-file-description lock, so that it can be probed
// without being taken (SignatureLockIsHeld).
OSStatus SignatureLockAcquire(const std::string &directory, OSType signature, int *lockDescriptor);
bool SignatureLockIsHeld(const std::string &directory, OSType signature);
