// The application locator (XDG application entries) and the launcher.
#include "platform/process/Launcher.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/files/DesktopEntry.h"
#include "platform/files/FileIO.h"
#include "platform/Files.h"
#include "platform/process/LaunchHandshake.h"

extern char **environ;

namespace {

enum {
    kMaxPathSize = 4096,
};

// ---- the locator ---------------------------------------------------------------

// The platform's own data directory: beside the module that carries this copy of
// the platform, so the build tree and each install prefix find their own
// programs. That module is libquarvel.so in the library directory, or a program
// (a test) in the program directory; each has its own way to the data directory.
// The loader names a library by the path it loaded, but the program only by its
// argv[0], which may be a bare name found through PATH: the program's real file is
// /proc/self/exe.
void AppendOwnDataDirectory(std::vector<std::string> *directories) {
    const char *replacement = getenv("QUARVEL_BUILTIN_DATA_DIR");
    Dl_info module = {};
    struct link_map *map = nullptr;
    if (replacement != nullptr) {
        if (replacement[0] == '/') {
            directories->push_back(replacement);
        }
    } else if (dladdr1(reinterpret_cast<void *>(&RQFindApplicationForInfo), &module,
                       reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
               map != nullptr && map->l_name != nullptr) {
        bool inProgram = map->l_name[0] == '\0';
        char *resolved = realpath(inProgram ? "/proc/self/exe" : map->l_name, nullptr);
        if (resolved != nullptr) {
            std::string path = resolved;
            path = path.substr(0, path.rfind('/'));
            directories->push_back(path + "/" +
                                   (inProgram ? QUARVEL_DATADIR_FROM_BINDIR
                                              : QUARVEL_DATADIR_FROM_LIBDIR));
        }
        free(resolved);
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

// A copy of descriptor above 0-3, which are about to be replaced: at 64 or above
// where the descriptor limit allows, else the lowest free one above 3.
// Async-signal-safe.
int DuplicateAboveStreams(int descriptor) {
    int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 64);
    if (copy < 0) {
        copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 4);
    }
    return copy;
}

// What the two processes of a launch need. They share the launcher's memory
// (see SpawnDetached), so all of it is made before the first is started.
struct DetachedLaunch {
    const char *path;
    char *const *argv;
    char *const *envp;
    int readyWrite;
    int nullDescriptor;
    char *programStackTop;
};

// Runs in the program's process, on a stack of its own in the launcher's memory,
// with every signal blocked: only async-signal-safe calls until execve, nothing
// that writes what the launcher reads, and no sanitizer bookkeeping (it would be
// the launcher's, on the launcher's stack).
__attribute__((no_sanitize("address", "undefined"))) [[noreturn]] int ExecuteDetached(
    void *argument) {
    const DetachedLaunch *launch = static_cast<const DetachedLaunch *>(argument);
    // The launcher's handlers belong to its memory, which goes away at execve;
    // until then, a signal must not reach them here: default handling for all,
    // and only then unblocked. The thread library's own signals too, which its
    // sigaction refuses to touch: a process started by a spawn (make starts its
    // commands so) has them ignored, and an execve keeps what is ignored. So the
    // kernel's call, with a zeroed action: default handling, no flags, an empty
    // mask, whatever the order of its fields.
    const unsigned long defaultAction[8] = {};
    static_assert(SIG_DFL == nullptr, "the default handler is the zero one");
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            syscall(SYS_rt_sigaction, signalNumber, defaultAction, nullptr, (NSIG - 1) / 8);
        }
    }
    sigset_t everything;
    sigemptyset(&everything);
    sigprocmask(SIG_SETMASK, &everything, nullptr);

    int highReady = DuplicateAboveStreams(launch->readyWrite);
    int highNull = DuplicateAboveStreams(launch->nullDescriptor);
    if (highReady < 0 || highNull < 0 || dup2(highNull, 0) < 0 || dup2(highNull, 1) < 0 ||
        dup2(highNull, 2) < 0 || dup2(highReady, 3) < 0) {
        _exit(127);
    }
    if (close_range(4, ~0U, 0) != 0) {
        for (int descriptor = 4; descriptor < 65536; descriptor++) {
            close(descriptor);
        }
    }
    execve(launch->path, launch->argv, launch->envp);
    // Tell the launcher why, so a missing program is not taken for a crash.
    // (errno is the launcher's thread's, in the shared memory; that thread waits
    // until this process ends, so it still holds this execve's error.)
    HandshakeReportExecFailure(3, errno);
    _exit(127);
}

// The first process: its own session, and in it the program's process, which
// init (or a subreaper) adopts when this one ends at once, so the program
// outlives the launcher and is never its zombie, and, not leading the session,
// never gains a controlling terminal. Same conditions as ExecuteDetached.
__attribute__((no_sanitize("address", "undefined"))) [[noreturn]] int StartSession(void *argument) {
    const DetachedLaunch *launch = static_cast<const DetachedLaunch *>(argument);
    setsid();
    pid_t program =
        clone(ExecuteDetached, launch->programStackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
    _exit(program < 0 ? 1 : 0);
}

// Starts launch's program detached and answers the first process's id, to be
// reaped, or -1. Both new processes share the launcher's memory and each holds
// the one before it until it has moved on (CLONE_VFORK): by the return, the
// program has left our memory at execve (or ended), and the first process has
// ended. No page of the launcher is copied, which a fork of a large process
// would do twice. Signals stay blocked meanwhile, so none of the launcher's
// handlers can run on the new processes' stacks.
pid_t SpawnDetached(DetachedLaunch *launch) {
    enum { kStackSize = 64 * 1024 };
    pid_t first = -1;
    void *stacks = mmap(nullptr, 2 * kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks != MAP_FAILED) {
        sigset_t everything;
        sigset_t previous;
        sigfillset(&everything);
        pthread_sigmask(SIG_SETMASK, &everything, &previous);
        char *base = static_cast<char *>(stacks);
        launch->programStackTop = base + 2 * kStackSize;
        first = clone(StartSession, base + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, launch);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        munmap(stacks, 2 * kStackSize);
    }
    return first;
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
    int64_t deadline = ClockDeadlineAfter(PlatformGetTimeouts().launchMilliseconds);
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
        DetachedLaunch launch = {path, argv, envp.data(), readyPipe[1], nullDescriptor, nullptr};
        intermediate = SpawnDetached(&launch);
        if (intermediate < 0) {
            err = kStatusLaunchFailed;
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
        err = HandshakeAwaitReady(readyPipe[0], deadline, &serial);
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
