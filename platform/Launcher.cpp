// The application locator (XDG application entries) and the launcher.
#include "Launcher.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "DesktopEntry.h"
#include "FileIO.h"
#include "Files.h"
#include "RuntimeDirectory.h"

extern char **environ;

namespace {

enum {
    kLaunchDeadlineMilliseconds = 10000,
    kPollIntervalMilliseconds = 5,
    kMaxPathSize = 4096,
};

// ---- the locator ---------------------------------------------------------------

// The platform's own data directory: beside the library, so the build tree and
// each install prefix find their own programs.
void AppendOwnDataDirectory(std::vector<std::string> *directories) {
    const char *replacement = getenv("QUARVEL_BUILTIN_DATA_DIR");
    Dl_info library = {};
    if (replacement != nullptr) {
        if (replacement[0] == '/') {
            directories->push_back(replacement);
        }
    } else if (dladdr(reinterpret_cast<void *>(&RQFindApplicationForInfo), &library) != 0 &&
               library.dli_fname != nullptr) {
        char *resolved = realpath(library.dli_fname, nullptr);
        if (resolved != nullptr) {
            std::string path = resolved;
            free(resolved);
            path = path.substr(0, path.rfind('/'));
            directories->push_back(path + "/" + QUARVEL_INSTALL_DATADIR_RELATIVE);
        }
    }
}

std::vector<std::string> DataDirectories() {
    std::vector<std::string> directories;
    const char *dataHome = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        directories.push_back(dataHome);
    } else if (home != nullptr && home[0] == '/') {
        directories.push_back(std::string(home) + "/.local/share");
    }
    const char *dataDirs = getenv("XDG_DATA_DIRS");
    AppendSearchList(
        dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share",
        &directories);
    AppendOwnDataDirectory(&directories);
    return directories;
}

// The program of an entry that declares signature, or false. The entry counts when
// it is an application, not switched off by Hidden=true, and its Exec names an
// executable file by absolute path as its first argument.
bool ProgramOfEntry(const std::string &text, OSType signature, std::string *program) {
    DesktopEntry entry;
    std::string type, declared, exec, path;
    std::vector<std::string> arguments;
    std::string wanted;
    for (int shift = 24; shift >= 0; shift -= 8) {
        wanted += (char)((signature >> shift) & 0xFF);
    }
    struct stat status = {};
    bool counts =
        DesktopEntryParse(text.data(), text.size(), &entry) == noErr &&
        DesktopEntryGetString(&entry, kDesktopEntryGroup, "Type", &type) == noErr &&
        type == "Application" && !DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "Hidden") &&
        DesktopEntryGetString(&entry, kDesktopEntryGroup, "X-Quarvel-Signature", &declared) ==
            noErr &&
        declared == wanted &&
        DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &exec) == noErr &&
        DesktopExecParse(exec, &arguments) == noErr &&
        DesktopExecToLiteral(arguments[0], &path) == noErr && !path.empty() && path[0] == '/' &&
        stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(path.c_str(), X_OK) == 0;
    if (counts) {
        *program = path;
    }
    return counts;
}

bool EndsWith(const std::string &text, const char *suffix) {
    size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The first program, in data-directory order and by entry name within one
// directory, whose entry declares signature. An entry name seen in an earlier
// directory hides the later ones (so a user's Hidden=true entry switches off a
// system one).
bool LocateProgram(OSType signature, std::string *program) {
    std::set<std::string> seen;
    bool found = false;
    for (const std::string &directory : DataDirectories()) {
        std::string applications = directory + "/applications";
        std::vector<std::string> names;
        DIR *listing = opendir(applications.c_str());
        for (struct dirent *item = listing != nullptr ? readdir(listing) : nullptr; item != nullptr;
             item = readdir(listing)) {
            if (EndsWith(item->d_name, ".desktop")) {
                names.push_back(item->d_name);
            }
        }
        if (listing != nullptr) {
            closedir(listing);
        }
        std::sort(names.begin(), names.end());
        for (size_t index = 0; !found && index < names.size(); index++) {
            std::string text;
            if (seen.insert(names[index]).second &&
                ReadSmallFile(AT_FDCWD, (applications + "/" + names[index]).c_str(), &text) ==
                    noErr) {
                found = ProgramOfEntry(text, signature, program);
            }
        }
        if (found) {
            break;
        }
    }
    return found;
}

// ---- the launcher --------------------------------------------------------------

long long NowMilliseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void SleepMilliseconds(long milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The environment for the new program: the caller's, with our readiness variable
// naming descriptor 3.
std::vector<std::string> LaunchEnvironment() {
    std::vector<std::string> variables;
    const char prefix[] = QUARVEL_READY_FD_VARIABLE "=";
    for (char **variable = environ; variable != nullptr && *variable != nullptr; variable++) {
        if (strncmp(*variable, prefix, sizeof prefix - 1) != 0) {
            variables.push_back(*variable);
        }
    }
    variables.push_back(std::string(prefix) + "3");
    return variables;
}

// Runs in the detached grandchild: only async-signal-safe calls until execve.
[[noreturn]] void ExecuteDetached(const char *path, char *const *argv, char *const *envp,
                                  int readyWrite, int nullDescriptor) {
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            sigaction(signalNumber, &defaultAction, nullptr);
        }
    }
    sigset_t everything;
    sigemptyset(&everything);
    sigprocmask(SIG_SETMASK, &everything, nullptr);

    int highReady = fcntl(readyWrite, F_DUPFD_CLOEXEC, 64);
    int highNull = fcntl(nullDescriptor, F_DUPFD_CLOEXEC, 64);
    if (highReady < 0 || highNull < 0 || dup2(highNull, 0) < 0 || dup2(highNull, 1) < 0 ||
        dup2(highNull, 2) < 0 || dup2(highReady, 3) < 0) {
        _exit(127);
    }
    if (close_range(4, ~0U, 0) != 0) {
        for (int descriptor = 4; descriptor < 65536; descriptor++) {
            close(descriptor);
        }
    }
    execve(path, argv, envp);
    // Tell the launcher why, so a missing program is not taken for a crash.
    char message[32];
    int error = errno;
    int length = 0;
    message[length++] = 'E';
    message[length++] = ' ';
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + error % 10);
        error /= 10;
    } while (error > 0 && count < (int)sizeof digits);
    while (count > 0) {
        message[length++] = digits[--count];
    }
    message[length++] = '\n';
    ssize_t written = write(3, message, length);
    (void)written;
    _exit(127);
}

// Reads the new program's one-line report: "R <serial>" ready, "A <signature>"
// stepped aside for a process of that signature, "E <errno>" could not start.
// An empty answer means it ended first.
OSStatus ReadReadiness(int readyRead, long long deadline, std::string *line) {
    OSStatus err = noErr;
    std::string text;
    bool done = false;
    while (err == noErr && !done) {
        long long remaining = deadline - NowMilliseconds();
        struct pollfd wait = {readyRead, POLLIN, 0};
        int ready = remaining > 0 ? poll(&wait, 1, (int)remaining) : 0;
        char buffer[64];
        ssize_t count = 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            err = ready == 0 ? kStatusLaunchTimeout : kStatusLaunchFailed;
        }
        if (err == noErr) {
            count = read(readyRead, buffer, sizeof buffer);
            if (count < 0 && errno != EINTR && errno != EAGAIN) {
                err = kStatusLaunchFailed;
            } else if (count == 0) {
                done = true;
            } else if (count > 0) {
                text.append(buffer, (size_t)count);
                done = text.find('\n') != std::string::npos || text.size() > 64;
            }
        }
    }
    if (err == noErr) {
        *line = text.substr(0, text.find('\n'));
    }
    return err;
}

// After a program stepped aside: the process that serves signature, once it has
// registered; kStatusLaunchExited when no process holds the signature any more.
OSStatus AwaitServingProcess(OSType signature, long long deadline, uint32_t *serial) {
    OSStatus err = kStatusNoSuchProcess;
    std::string directory;
    OSStatus directoryStatus = RuntimeDirectoryGet(&directory);
    if (directoryStatus != noErr) {
        err = directoryStatus;
    }
    while (err == kStatusNoSuchProcess) {
        bool lockHeld = SignatureLockIsHeld(directory, signature);
        ProcessEntry entry;
        uint32_t after = 0;
        OSStatus walk = noErr;
        while (walk == noErr && err == kStatusNoSuchProcess) {
            walk = ProcessTableNext(directory, after, &entry);
            if (walk == noErr && entry.signature == signature) {
                err = noErr;
                *serial = entry.serial;
            }
            after = entry.serial;
        }
        if (err == kStatusNoSuchProcess && walk != kStatusNoSuchProcess) {
            err = walk;
        } else if (err == kStatusNoSuchProcess && !lockHeld) {
            err = kStatusLaunchExited;
        } else if (err == kStatusNoSuchProcess && NowMilliseconds() >= deadline) {
            err = kStatusLaunchTimeout;
        } else if (err == kStatusNoSuchProcess) {
            SleepMilliseconds(kPollIntervalMilliseconds);
        }
    }
    return err;
}

OSStatus InterpretReadiness(const std::string &line, long long deadline, uint32_t *serial) {
    OSStatus err = noErr;
    unsigned long value = 0;
    char *end = nullptr;
    if (line.size() < 3 || line[1] != ' ' || !isxdigit((unsigned char)line[2]) ||
        (line[0] != 'R' && line[0] != 'A' && line[0] != 'E')) {
        err = line.empty() ? kStatusLaunchExited : kStatusLaunchFailed;
    }
    if (err == noErr) {
        errno = 0;
        value = strtoul(line.c_str() + 2, &end, line[0] == 'A' ? 16 : 10);
        if (errno != 0 || *end != '\0' || value > UINT32_MAX) {
            err = kStatusLaunchFailed;
        }
    }
    if (err == noErr && line[0] == 'E') {
        err = kStatusLaunchFailed;
    }
    if (err == noErr && line[0] == 'R' && value == 0) {
        err = kStatusLaunchFailed;
    }
    if (err == noErr && line[0] == 'A') {
        err = AwaitServingProcess((OSType)value, deadline, serial);
    } else if (err == noErr) {
        *serial = (uint32_t)value;
    }
    return err;
}

}  // namespace

OSStatus RQFindApplicationForInfo(OSType inCreator, PLStringRef inBundleID, PLStringRef inName,
                                  FSRef *outAppRef, PLURLRef *outAppURL) {
    OSStatus err = noErr;
    std::string program;
    FSRef reference = {};
    PLURLRef url = nullptr;
    if (inBundleID != nullptr || inName != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr && !LocateProgram(inCreator, &program)) {
        err = kStatusApplicationNotFound;
    }
    if (err == noErr) {
        err = FSPathMakeRef(reinterpret_cast<const UInt8 *>(program.c_str()), &reference, nullptr);
    }
    if (err == noErr && outAppURL != nullptr) {
        url = PLURLCreateFromFileSystemRepresentation(
            kPLAllocatorDefault, reinterpret_cast<const UInt8 *>(program.data()),
            (PLIndex)program.size(), false);
        if (url == nullptr) {
            err = kStatusPropertyListFailed;
        }
    }
    if (err == noErr) {
        if (outAppRef != nullptr) {
            *outAppRef = reference;
        }
        if (outAppURL != nullptr) {
            *outAppURL = url;
        }
    }
    return err;
}

OSStatus RQOpenApplication(const RQApplicationParameters *appParams, ProcessSerialNumber *psn) {
    OSStatus err = noErr;
    char path[kMaxPathSize];
    int readyPipe[2] = {-1, -1};
    int nullDescriptor = -1;
    pid_t intermediate = -1;
    uint32_t serial = 0;
    std::string line;
    long long deadline = NowMilliseconds() + kLaunchDeadlineMilliseconds;
    std::vector<std::string> environment;
    std::vector<char *> envp;
    char *argv[2] = {path, nullptr};

    if (appParams == nullptr || psn == nullptr || appParams->application == nullptr ||
        appParams->version != 0 || (appParams->flags & ~(OptionBits)kRQLaunchDefaults) != 0 ||
        appParams->environment != nullptr || appParams->argv != nullptr ||
        appParams->initialEvent != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = FSRefMakePath(appParams->application, reinterpret_cast<UInt8 *>(path), sizeof path);
    }
    if (err == noErr && access(path, X_OK) != 0) {
        err = kStatusLaunchFailed;
    }
    if (err == noErr) {
        environment = LaunchEnvironment();
        for (std::string &variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        nullDescriptor = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullDescriptor < 0 || pipe2(readyPipe, O_CLOEXEC) != 0) {
            err = kStatusLaunchFailed;
        }
    }
    if (err == noErr) {
        intermediate = fork();
        if (intermediate < 0) {
            err = kStatusLaunchFailed;
        } else if (intermediate == 0) {
            // Its own session, and a grandchild that init (or a subreaper) adopts,
            // so the program outlives us and is never our zombie.
            setsid();
            pid_t program = fork();
            if (program == 0) {
                ExecuteDetached(path, argv, envp.data(), readyPipe[1], nullDescriptor);
            }
            _exit(program < 0 ? 1 : 0);
        }
    }
    if (readyPipe[1] >= 0) {
        close(readyPipe[1]);
        readyPipe[1] = -1;
    }
    if (intermediate > 0) {
        int status = 0;
        while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            err = kStatusLaunchFailed;
        }
    }
    if (err == noErr) {
        err = ReadReadiness(readyPipe[0], deadline, &line);
    }
    if (err == noErr) {
        err = InterpretReadiness(line, deadline, &serial);
    }
    if (readyPipe[0] >= 0) {
        close(readyPipe[0]);
    }
    if (nullDescriptor >= 0) {
        close(nullDescriptor);
    }
    if (err == noErr) {
        psn->highLongOfPSN = 0;
        psn->lowLongOfPSN = serial;
    }
    return err;
}
