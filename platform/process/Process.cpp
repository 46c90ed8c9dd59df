// The process table: one entry file per serving process in the rendezvous
// directory, kept alive by the exclusive flock its process holds. See
// RuntimeDirectory.h for the layout.
#include "platform/process/Process.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/Files.h"
#include "platform/process/RuntimeDirectory.h"

namespace {

// What the calling thread's request has checked and found (see
// ProcessTableBeginRequest); null outside one.
struct RequestMemory {
    int depth = 0;
    std::string directory;  // empty until checked
    std::vector<ProcessEntry> live;
};
thread_local RequestMemory *tRequest = nullptr;

OSStatus CheckedRuntimeDirectory(std::string *directory) {
    OSStatus err = noErr;
    if (tRequest != nullptr && !tRequest->directory.empty()) {
        *directory = tRequest->directory;
    } else {
        err = RuntimeDirectoryGet(directory);
        if (err == noErr && tRequest != nullptr) {
            tRequest->directory = *directory;
        }
    }
    return err;
}

const ProcessEntry *RememberedEntry(const std::string &directory, uint32_t serial) {
    const ProcessEntry *found = nullptr;
    if (tRequest != nullptr && tRequest->directory == directory) {
        for (const ProcessEntry &entry : tRequest->live) {
            found = entry.serial == serial ? &entry : found;
        }
    }
    return found;
}

enum { kStopMilliseconds = 5000, kStopPollMilliseconds = 5 };

const char kEntryPrefix[] = "process-";
enum { kEntryPrefixLength = sizeof kEntryPrefix - 1, kSerialDigits = 10, kEntryMaxSize = 8192 };

bool ParseUnsigned(const std::string &text, int base, unsigned long long limit,
                   unsigned long long *value) {
    char *end = nullptr;
    unsigned long long parsed = 0;
    bool valid = !text.empty() && isxdigit((unsigned char)text[0]);
    if (valid) {
        errno = 0;
        parsed = strtoull(text.c_str(), &end, base);
        valid = errno == 0 && *end == '\0' && parsed <= limit;
    }
    if (valid) {
        *value = parsed;
    }
    return valid;
}

// serial, pid, signature and socket one per line; executable last, to the end of
// the file, so that any path fits.
std::string FormatEntry(const ProcessEntry &entry) {
    char head[128];
    snprintf(head, sizeof head, "serial %u\npid %d\nsignature %08x\n", (unsigned)entry.serial,
             (int)entry.processIdentifier, (unsigned)entry.signature);
    return std::string(head) + "socket " + entry.socketPath + "\nexecutable " + entry.executable;
}

bool ParseEntry(const std::string &text, ProcessEntry *entry) {
    ProcessEntry parsed;
    bool valid = true;
    size_t position = 0;
    const char *keys[] = {"serial ", "pid ", "signature ", "socket "};
    for (int index = 0; valid && index < 4; index++) {
        size_t keyLength = strlen(keys[index]);
        size_t end = text.find('\n', position);
        valid = end != std::string::npos && text.compare(position, keyLength, keys[index]) == 0;
        std::string value;
        unsigned long long number = 0;
        if (valid) {
            value = text.substr(position + keyLength, end - position - keyLength);
            position = end + 1;
        }
        if (valid && index == 0) {
            valid = ParseUnsigned(value, 10, UINT32_MAX, &number) && number != 0;
            parsed.serial = (uint32_t)number;
        } else if (valid && index == 1) {
            valid = ParseUnsigned(value, 10, INT32_MAX, &number) && number != 0;
            parsed.processIdentifier = (pid_t)number;
        } else if (valid && index == 2) {
            valid = value.size() == 8 && ParseUnsigned(value, 16, UINT32_MAX, &number);
            parsed.signature = (OSType)number;
        } else if (valid) {
            valid = !value.empty() && value[0] == '/';
            parsed.socketPath = value;
        }
    }
    const char executableKey[] = "executable ";
    if (valid) {
        valid = text.compare(position, sizeof executableKey - 1, executableKey) == 0;
    }
    if (valid) {
        parsed.executable = text.substr(position + sizeof executableKey - 1);
        *entry = parsed;
    }
    return valid;
}

OSStatus ReadAll(int descriptor, std::string *text) {
    OSStatus err = noErr;
    std::string bytes;
    char buffer[1024];
    ssize_t count = 0;
    do {
        count = read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno != EINTR) {
            err = kStatusIOError;
        } else if (count > 0) {
            bytes.append(buffer, (size_t)count);
        }
    } while (err == noErr && count != 0 && bytes.size() <= kEntryMaxSize);
    if (err == noErr && bytes.size() > kEntryMaxSize) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        *text = bytes;
    }
    return err;
}

// The entry of serial when its process lives. A dead entry (nobody holds its
// lock) is removed with its socket; an unreadable one is passed over. Within a
// request, an entry found live already is answered again.
OSStatus ReadLiveEntry(const std::string &directory, uint32_t serial, ProcessEntry *entry) {
    OSStatus err = noErr;
    const ProcessEntry *remembered = RememberedEntry(directory, serial);
    std::string path = ProcessEntryPath(directory, serial);
    std::string text;
    ProcessEntry parsed;
    int descriptor = -1;
    if (remembered != nullptr) {
        parsed = *remembered;
    } else {
        descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (descriptor < 0) {
            err = kStatusNoSuchProcess;
        }
        if (err == noErr && flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
            unlink(path.c_str());
            unlink(ProcessSocketPath(directory, serial).c_str());
            err = kStatusNoSuchProcess;
        }
        if (err == noErr && ReadAll(descriptor, &text) != noErr) {
            err = kStatusNoSuchProcess;
        }
        if (err == noErr && (!ParseEntry(text, &parsed) || parsed.serial != serial)) {
            err = kStatusNoSuchProcess;
        }
        if (err == noErr && tRequest != nullptr && tRequest->directory == directory) {
            tRequest->live.push_back(parsed);
        }
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *entry = parsed;
    }
    return err;
}

// What a walk of this request found of serial is forgotten, so that the next
// look reads the table again.
void ForgetEntry(uint32_t serial) {
    if (tRequest != nullptr) {
        std::erase_if(tRequest->live,
                      [serial](const ProcessEntry &entry) { return entry.serial == serial; });
    }
}

// The path of the program that the process id of entry runs now, as the kernel
// names it (without the mark of a file that was removed or replaced). false when
// the process cannot be looked at.
bool RunningProgram(const ProcessEntry &entry, std::string *program) {
    const char kRemoved[] = " (deleted)";
    std::string link = "/proc/" + std::to_string(entry.processIdentifier) + "/exe";
    char buffer[4096];
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    std::string path = length > 0 ? std::string(buffer, (size_t)length) : std::string();
    bool gone = path.size() > sizeof kRemoved - 1 &&
                path.compare(path.size() - (sizeof kRemoved - 1), sizeof kRemoved - 1,
                             kRemoved) == 0;
    if (gone) {
        path.resize(path.size() - (sizeof kRemoved - 1));
    }
    if (length > 0) {
        *program = path;
    }
    return length > 0;
}

// Whether the file at the entry's program path is no longer the program that its
// process runs: nothing is there, or another file (the running one's device and
// inode, through /proc, differ).
bool ProgramReplaced(const ProcessEntry &entry) {
    struct stat installed = {};
    struct stat running = {};
    std::string link = "/proc/" + std::to_string(entry.processIdentifier) + "/exe";
    bool replaced = stat(entry.executable.c_str(), &installed) != 0;
    if (!replaced && stat(link.c_str(), &running) == 0) {
        replaced = running.st_dev != installed.st_dev || running.st_ino != installed.st_ino;
    }
    return replaced;
}

// After a stop: whether serial has left the table and signature is free, or
// served by another process.
bool StoppedAndFree(const std::string &directory, uint32_t serial, OSType signature) {
    ProcessEntry entry;
    ForgetEntry(serial);
    bool stopped = ReadLiveEntry(directory, serial, &entry) == kStatusNoSuchProcess;
    bool free = stopped && !SignatureLockIsHeld(directory, signature);
    for (uint32_t after = 0; stopped && !free && ProcessTableNext(directory, after, &entry) == noErr;
         after = entry.serial) {
        free = entry.signature == signature && entry.serial != serial;
    }
    return free;
}

bool SerialOfName(const char *name, uint32_t *serial) {
    unsigned long long number = 0;
    bool valid = strncmp(name, kEntryPrefix, kEntryPrefixLength) == 0 &&
                 strlen(name + kEntryPrefixLength) == kSerialDigits &&
                 strspn(name + kEntryPrefixLength, "0123456789") == kSerialDigits &&
                 ParseUnsigned(name + kEntryPrefixLength, 10, UINT32_MAX, &number) && number != 0;
    if (valid) {
        *serial = (uint32_t)number;
    }
    return valid;
}

}  // namespace

std::string ProcessEntryPath(const std::string &directory, uint32_t serial) {
    char name[32];
    snprintf(name, sizeof name, "/%s%010u", kEntryPrefix, (unsigned)serial);
    return directory + name;
}

std::string ProcessSocketPath(const std::string &directory, uint32_t serial) {
    char name[32];
    snprintf(name, sizeof name, "/socket-%010u", (unsigned)serial);
    return directory + name;
}

OSStatus ProcessTableRegister(const std::string &directory, const ProcessEntry &entry,
                              int *lockDescriptor) {
    OSStatus err = noErr;
    char name[48];
    snprintf(name, sizeof name, "/.%s%010u.new", kEntryPrefix, (unsigned)entry.serial);
    std::string temporaryPath = directory + name;
    std::string text = FormatEntry(entry);
    bool created = false;
    int descriptor =
        open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        err = kStatusRegistrationFailed;
    } else {
        created = true;
    }
    // Locked before it has a name that walkers look at, so a visible entry is
    // always locked while its process lives.
    if (err == noErr && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr && write(descriptor, text.data(), text.size()) != (ssize_t)text.size()) {
        err = kStatusRegistrationFailed;
    }
    if (err == noErr &&
        rename(temporaryPath.c_str(), ProcessEntryPath(directory, entry.serial).c_str()) != 0) {
        err = kStatusRegistrationFailed;
    }
    if (err != noErr && created) {
        unlink(temporaryPath.c_str());
    }
    if (err != noErr && descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *lockDescriptor = descriptor;
    }
    return err;
}

void ProcessTableUnregister(const std::string &directory, uint32_t serial, int lockDescriptor) {
    if (lockDescriptor >= 0) {
        // Only while the name is still this entry: a directory removed and made
        // again may hold another process's entry of the same serial now.
        std::string path = ProcessEntryPath(directory, serial);
        if (RuntimeNameIsOwn(path, lockDescriptor)) {
            unlink(path.c_str());
        }
        close(lockDescriptor);
    }
}

OSStatus ProcessTableLookup(const std::string &directory, uint32_t serial, ProcessEntry *entry) {
    return ReadLiveEntry(directory, serial, entry);
}

OSStatus ProcessTableLookupInRuntimeDirectory(uint32_t serial, ProcessEntry *entry) {
    std::string directory;
    OSStatus err = CheckedRuntimeDirectory(&directory);
    if (err == noErr) {
        err = ReadLiveEntry(directory, serial, entry);
    }
    return err;
}

void ProcessTableBeginRequest(void) {
    if (tRequest == nullptr) {
        tRequest = new (std::nothrow) RequestMemory;  // without it, nothing is remembered
    }
    if (tRequest != nullptr) {
        tRequest->depth++;
    }
}

void ProcessTableEndRequest(void) {
    if (tRequest != nullptr && --tRequest->depth == 0) {
        delete tRequest;
        tRequest = nullptr;
    }
}

OSStatus ProcessTableNext(const std::string &directory, uint32_t afterSerial, ProcessEntry *entry) {
    OSStatus err = noErr;
    std::vector<uint32_t> serials;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr) {
        err = kStatusRuntimeDirFailed;
    }
    for (struct dirent *item = err == noErr ? readdir(listing) : nullptr; item != nullptr;
         item = readdir(listing)) {
        uint32_t serial = 0;
        if (SerialOfName(item->d_name, &serial) && serial > afterSerial) {
            serials.push_back(serial);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    std::sort(serials.begin(), serials.end());
    ProcessEntry found;
    if (err == noErr) {
        err = kStatusNoSuchProcess;
    }
    for (size_t index = 0; err == kStatusNoSuchProcess && index < serials.size(); index++) {
        err = ReadLiveEntry(directory, serials[index], &found);
    }
    if (err == noErr) {
        *entry = found;
    }
    return err;
}

OSErr GetNextProcess(ProcessSerialNumber *psn) {
    OSStatus err = noErr;
    std::string directory;
    ProcessEntry entry;
    if (psn == nullptr || psn->highLongOfPSN != 0) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = CheckedRuntimeDirectory(&directory);
    }
    if (err == noErr) {
        err = ProcessTableNext(directory, psn->lowLongOfPSN, &entry);
    }
    if (err == noErr) {
        psn->highLongOfPSN = 0;
        psn->lowLongOfPSN = entry.serial;
    }
    return (OSErr)err;
}

OSErr GetProcessInformation(const ProcessSerialNumber *psn, ProcessInfoRec *info) {
    OSStatus err = noErr;
    ProcessEntry entry;
    FSRef appSpec = {};
    bool replaced = false;
    if (psn == nullptr || info == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr && (psn->highLongOfPSN != 0 || psn->lowLongOfPSN == 0)) {
        err = kStatusNoSuchProcess;
    }
    if (err == noErr) {
        err = ProcessTableLookupInRuntimeDirectory(psn->lowLongOfPSN, &entry);
    }
    if (err == noErr) {
        replaced = ProgramReplaced(entry);
    }
    if (err == noErr && info->processAppSpec != nullptr && !replaced) {
        err = FSPathMakeRef(reinterpret_cast<const UInt8 *>(entry.executable.c_str()), &appSpec,
                            nullptr);
    }
    if (err == noErr) {
        info->processProgramReplaced = replaced;
        info->processNumber = *psn;
        info->processSignature = entry.signature;
        info->processIdentifier = entry.processIdentifier;
        if (info->processName != nullptr) {
            size_t slash = entry.executable.rfind('/');
            std::string name =
                slash == std::string::npos ? entry.executable : entry.executable.substr(slash + 1);
            name = name.substr(0, 31);
            memcpy(info->processName, name.c_str(), name.size() + 1);
        }
        if (info->processAppSpec != nullptr && !replaced) {
            *info->processAppSpec = appSpec;
        }
    }
    return (OSErr)err;
}

OSStatus StopProcessAndWait(const ProcessSerialNumber *psn) {
    OSStatus err = noErr;
    std::string directory;
    ProcessEntry entry;
    std::string program;
    int64_t deadline = ClockDeadlineAfter(kStopMilliseconds);
    if (psn == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr && (psn->highLongOfPSN != 0 || psn->lowLongOfPSN == 0)) {
        err = kStatusNoSuchProcess;
    }
    if (err == noErr) {
        err = CheckedRuntimeDirectory(&directory);
    }
    if (err == noErr) {
        ForgetEntry(psn->lowLongOfPSN);
        err = ReadLiveEntry(directory, psn->lowLongOfPSN, &entry);
    }
    // The process id is the entry's own, written by the process that holds its
    // lock; that it still runs the entry's program is checked all the same.
    if (err == noErr && (!RunningProgram(entry, &program) ||
                         program != entry.executable || entry.processIdentifier <= 1 ||
                         entry.processIdentifier == getpid())) {
        err = kStatusNoSuchProcess;
    }
    if (err == noErr && kill(entry.processIdentifier, SIGTERM) != 0) {
        err = kStatusNoSuchProcess;
    }
    while (err == noErr && !StoppedAndFree(directory, entry.serial, entry.signature)) {
        if (ClockNowMilliseconds() >= deadline) {
            err = kStatusStopTimeout;
        } else {
            ClockSleepMilliseconds(kStopPollMilliseconds);
        }
    }
    if (psn != nullptr) {
        ForgetEntry(psn->lowLongOfPSN);
    }
    return err;
}
