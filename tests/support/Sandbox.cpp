#include "Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "Responder.h"
#include "platform/process/Process.h"

namespace {

// The constructor saves these before it sets them. A variable that is set there but not listed
// here would keep its sandbox value after the test.
const char *const kSandboxVariables[] = {
    "XDG_CONFIG_HOME",
    "XDG_CONFIG_DIRS",
    "XDG_DATA_HOME",
    "XDG_DATA_DIRS",
    "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR",
    "QUARVEL_BUILTIN_DATA_DIR",
    QUARVEL_TEST_RESPONDER_SCRIPT,
    QUARVEL_TEST_RESPONDER_RECORD,
};

// Returning 0 keeps nftw walking, so one path that can't be removed doesn't spare the rest.
int RemoveOne(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void MakePrivateDirectory(const std::string &path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot make " << path << ": " << strerror(errno);
    }
    // mkdir's mode is cut down by the umask and ignored for an existing directory; chmod makes it
    // exact in both cases.
    chmod(path.c_str(), mode);
}

// Takes the high byte first, so 'tolv' gives "tolv" whatever the machine's byte order.
std::string SignatureText(OSType signature) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += (char)((signature >> shift) & 0xFF);
    }
    return text;
}

void SleepMilliseconds(long milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool IsLive(const ProcessSerialNumber &psn) {
    ProcessInfoRec info = {};
    return GetProcessInformation(&psn, &info) == noErr;
}

}  // namespace

TestSandbox::TestSandbox() : TemporaryDirectory("/tmp") {
    // Without a root nothing is saved or set and no watchdog starts; the destructor checks root
    // and watchdog for this case.
    if (root.empty()) {
        return;
    }
    configHome = root + "/config";
    configDirs = root + "/config-dirs";
    dataHome = root + "/data";
    dataDirs = root + "/data-dirs";
    stateHome = root + "/state";
    runtimeDir = root + "/runtime";
    for (const std::string *path :
         {&configHome, &configDirs, &dataHome, &dataDirs, &stateHome, &runtimeDir}) {
        MakePrivateDirectory(*path, 0700);
    }
    MakePrivateDirectory(dataDirs + "/applications", 0700);

    for (const char *name : kSandboxVariables) {
        const char *value = getenv(name);
        // The value is copied, since a later setenv may invalidate getenv's pointer. wasSet keeps
        // an unset variable apart from one set to an empty value.
        saved.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    SetVariable("XDG_CONFIG_HOME", configHome);
    SetVariable("XDG_CONFIG_DIRS", configDirs);
    SetVariable("XDG_DATA_HOME", dataHome);
    SetVariable("XDG_DATA_DIRS", dataDirs);
    SetVariable("XDG_STATE_HOME", stateHome);
    SetVariable("XDG_RUNTIME_DIR", runtimeDir);
    SetVariable("QUARVEL_BUILTIN_DATA_DIR", "");
    SetVariable(QUARVEL_TEST_RESPONDER_SCRIPT, ResponderScriptPath());
    SetVariable(QUARVEL_TEST_RESPONDER_RECORD, ResponderRecordPath());

    // Launched programs are detached by a double fork; as a subreaper this process
    // becomes their parent, so it can reap them when it kills them.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    StartWatchdog();
}

void TestSandbox::StartWatchdog() {
    // Close-on-exec keeps the write end out of launched programs. One that held it would keep the
    // pipe open after the test died, and the watchdog would never see its end.
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no watchdog: " << strerror(errno);
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        // Holds nothing of the test's: no sockets, no locks, only its pipe end.
        int end = ends[0];
        if (end > 3) {
            close_range(3, end - 1, 0);
        }
        // This and the range above also close the child's own copy of the write end, without which
        // its read could never report the end. With end at 7, they close 3 to 6 and 8 upwards.
        close_range(end + 1, ~0U, 0);
        setsid();  // outlives the test's process group, to clean up after it
        char word = 0;
        ssize_t count = 0;
        do {
            // Yields 1 when the destructor sends its byte, and 0 once the last write end is
            // closed.
            count = read(end, &word, 1);
        } while (count < 0 && errno == EINTR);
        if (count == 1 && word == 'd') {
            _exit(0);  // the destructor did the work
        }
        // The test process died. Its environment, as inherited, still names the
        // sandbox: stop what is registered there and remove the root.
        ProcessSerialNumber psn = {0, 0};
        while (GetNextProcess(&psn) == noErr) {
            ProcessInfoRec info = {};
            // The test for a positive id matters: kill with 0 would signal the watchdog's own
            // group, and with -1 every process it may signal.
            if (GetProcessInformation(&psn, &info) == noErr && info.processIdentifier > 0) {
                kill(info.processIdentifier, SIGKILL);
            }
        }
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS keeps the walk from following links out of the tree.
        nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
        // _exit skips the exit handlers and the stdio buffers inherited from the test, which exit
        // would run and flush a second time.
        _exit(0);
    }
    close(ends[0]);
    if (child < 0) {
        close(ends[1]);
        ADD_FAILURE() << "no watchdog: " << strerror(errno);
        return;
    }
    watchdog = child;
    watchdogPipe = ends[1];
}

TestSandbox::~TestSandbox() {
    if (!root.empty()) {
        KillMatching(true, 0);
    }
    // Launched programs that ended by themselves (those that stepped aside for a
    // running one, say) were adopted by this subreaper: reap them too.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const SavedVariable &variable : saved) {
        if (variable.wasSet) {
            setenv(variable.name.c_str(), variable.value.c_str(), 1);
        } else {
            unsetenv(variable.name.c_str());
        }
    }
    if (!root.empty()) {
        RemoveTree(root);
    }
    if (watchdog > 0) {
        ssize_t written = write(watchdogPipe, "d", 1);
        (void)written;
        close(watchdogPipe);
        waitpid(watchdog, nullptr, 0);
    }
}

void TestSandbox::SetVariable(const char *name, const std::string &value) {
    setenv(name, value.c_str(), 1);
}

// Truncation makes a second call with the same entryName replace the first, while another name
// adds an entry even for the same signature. The quotes keep an executable path with spaces in one
// piece.
void TestSandbox::RegisterApplication(const std::string &entryName, OSType signature,
                                      const std::string &executablePath) {
    std::string path = dataDirs + "/applications/" + entryName + ".desktop";
    std::ofstream file(path, std::ios::trunc);
    file << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << entryName << "\n"
         << "Exec=\"" << executablePath << "\"\n"
         << "X-Quarvel-Signature=" << SignatureText(signature) << "\n";
    if (!file) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void TestSandbox::UseAgent() {
#ifdef QUARVEL_TEST_AGENT_PATH
    RegisterApplication("quarvel-tolvane", 'tolv', QUARVEL_TEST_AGENT_PATH);
#else
    ADD_FAILURE() << "this build has no agent";
#endif
}

// scriptPath is only compared, never passed on: the responder finds its script through the
// environment. A mismatch fails the test, but the registration still happens.
void TestSandbox::UseResponder(const std::string &scriptPath) {
    if (scriptPath != ResponderScriptPath()) {
        ADD_FAILURE() << "the responder reads its script from " << ResponderScriptPath();
    }
    RegisterApplication("quarvel-test-responder", 'tolv', ResponderProgramPath());
}

std::vector<pid_t> TestSandbox::ServingProcesses(OSType signature) {
    std::vector<pid_t> processes;
    ProcessSerialNumber psn = {0, 0};
    while (GetNextProcess(&psn) == noErr) {
        ProcessInfoRec info = {};
        // An entry that goes away between the two calls is left out.
        if (GetProcessInformation(&psn, &info) == noErr && info.processSignature == signature) {
            processes.push_back(info.processIdentifier);
        }
    }
    return processes;
}

void TestSandbox::KillServing(OSType signature) {
    KillMatching(false, signature);
}

// With everySignature true, signature is ignored. This process is passed over, since a test may
// itself be registered in the table.
void TestSandbox::KillMatching(bool everySignature, OSType signature) {
    std::vector<ProcessSerialNumber> killed;
    ProcessSerialNumber psn = {0, 0};
    while (GetNextProcess(&psn) == noErr) {
        ProcessInfoRec info = {};
        if (GetProcessInformation(&psn, &info) == noErr &&
            (everySignature || info.processSignature == signature) && info.processIdentifier > 0 &&
            info.processIdentifier != getpid()) {
            kill(info.processIdentifier, SIGKILL);
            // Our child when it was launched while this process was a subreaper.
            waitpid(info.processIdentifier, nullptr, 0);
            killed.push_back(psn);
        }
    }
    for (const ProcessSerialNumber &entry : killed) {
        // waitpid returns at once for a process that isn't our child, so its end may still be
        // pending. Each entry gets up to 1000 pauses of 5 ms, about five seconds.
        for (int attempt = 0; attempt < 1000 && IsLive(entry); attempt++) {
            SleepMilliseconds(5);
        }
        if (IsLive(entry)) {
            ADD_FAILURE() << "process " << entry.lowLongOfPSN << " survived SIGKILL";
        }
    }
}

std::string ResponderProgramPath() {
#ifdef QUARVEL_TEST_RESPONDER_PATH
    return QUARVEL_TEST_RESPONDER_PATH;
#else
    return "";
#endif
}

void CopyResponderProgram(const std::string &path) {
    std::ifstream source(ResponderProgramPath(), std::ios::binary);
    std::ofstream copy(path, std::ios::binary | std::ios::trunc);
    copy << source.rdbuf();
    copy.close();
    ASSERT_TRUE(copy.good()) << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}
