// The fixture of the tests that drive the real agent process.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "AgentClient.h"
#include "AgentTestSupport.h"
#include "Sandbox.h"
#include "gtest/gtest.h"
#include "platform/files/DesktopEntry.h"

// POSIX has programs declare this variable themselves.
extern char **environ;

// Everything below is inline: the header is shared by two test programs.

inline const char kEntryHead[] = "[Desktop Entry]\nType=Application\n";

// Copies the variables as they are at the call, so changes made later with setenv do not show in
// the result.
inline std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> variables;
    for (char **variable = environ; *variable != nullptr; variable++) {
        variables.push_back(*variable);
    }
    return variables;
}

inline std::vector<std::string> PathsOf(const std::vector<ListedItem> &items) {
    std::vector<std::string> paths;
    for (const ListedItem &item : items) {
        paths.push_back(item.path);
    }
    return paths;
}

inline void SleepMilliseconds(long milliseconds) {
    // The nanosecond part must stay below one second, hence the split: 2100 ms becomes 2 s and
    // 100,000,000 ns.
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

class AgentProcessTest : public ::testing::Test {
protected:
    TestSandbox sandbox;
    AgentClient client;
    std::string objects;

    // The sandbox is set up for the agent before the launch, so each test starts with an agent
    // running. If the launch fails, the test body is not run.
    void SetUp() override {
        objects = sandbox.root + "/objects";
        MakeDirectory(objects);
        sandbox.UseAgent();
        ASSERT_EQ(client.Launch(), noErr);
    }
    std::string UserDirectory() const { return sandbox.configHome + "/autostart"; }
    // The file is empty; it exists because the agent refuses to add a path that is not there.
    std::string MakeObject(const std::string &name) {
        std::string path = objects + "/" + name;
        WriteTextFile(path, "");
        return path;
    }
    void WaitUntilNoAgent() {
        // Polls for about 5 s at most, 500 waits of 10 ms.
        for (int attempt = 0; attempt < 500 && !sandbox.ServingProcesses('tolv').empty();
             attempt++) {
            SleepMilliseconds(10);
        }
        // Asks once more, since the loop also ends when its attempts run out. A failure here
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(sandbox.ServingProcesses('tolv').empty());
    }
};
