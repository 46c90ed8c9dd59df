// Private per-test surroundings for programs that use the user's directories.
//
// A TestSandbox is a TemporaryDirectory under /tmp (short, so that socket paths in
// it fit) that points every XDG variable of
// this process at directories inside it, so that programs the test starts (they
// inherit the environment) never touch the user's real files. On destruction it
// kills every process registered in its runtime directory, restores the
// environment and removes the root. A watchdog process does the same when the
// test process ends without destroying the sandbox.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "TemporaryDirectory.h"
#include "platform/PlatformTypes.h"

class TestSandbox : public TemporaryDirectory {
public:
    TestSandbox();
    ~TestSandbox();
    TestSandbox(const TestSandbox &) = delete;
    TestSandbox &operator=(const TestSandbox &) = delete;

    std::string configHome, configDirs, dataHome, dataDirs, stateHome, runtimeDir;

    // Writes dataDirs/applications/<entryName>.desktop declaring executablePath as
    // the application of signature.
    void RegisterApplication(const std::string &entryName, OSType signature,
                             const std::string &executablePath);
    // Registers the build tree's agent as 'tolv'.
    void UseAgent();
    // Registers the scripted responder as 'tolv'; scriptPath is what
    // WriteResponderScript answered.
    void UseResponder(const std::string &scriptPath);

    // Process ids of the live entries of signature in the process table.
    std::vector<pid_t> ServingProcesses(OSType signature);
    // SIGKILL to each serving process of signature, then waits until their
    // entries are no longer live.
    void KillServing(OSType signature);

    // Where the responder reads its script and appends what it receives.
    std::string ResponderScriptPath() const { return root + "/responder-script"; }
    std::string ResponderRecordPath() const { return root + "/responder-record"; }

private:
    struct SavedVariable {
        std::string name;
        bool wasSet;
        std::string value;
    };
    std::vector<SavedVariable> saved;
    // A child that cleans up after this process when it dies without running the
    // destructor (a crash, abort, a death test's child): it waits for the end of
    // watchdogPipe and, unless told that all went well, kills and removes.
    pid_t watchdog = -1;
    int watchdogPipe = -1;
    void SetVariable(const char *name, const std::string &value);
    void KillMatching(bool everySignature, OSType signature);
    void StartWatchdog();
};

// The path of the scripted responder program of the build tree.
std::string ResponderProgramPath();
// A copy of that program at path, executable: a program file a test may replace or
// remove while the process started from it runs.
void CopyResponderProgram(const std::string &path);
