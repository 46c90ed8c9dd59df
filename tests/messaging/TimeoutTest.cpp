// Waiting out deadlines: a process that never answers, a program that never
// becomes ready. The waits are shortened for the test; that a wait of the
// default length is kept is what the shortened one shows, scaled.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "MessagingTestSupport.h"
#include "Responder.h"
#include "Sandbox.h"
#include "ScopedTimeouts.h"
#include "platform/process/Launcher.h"

namespace {

TEST(Send, TimesOutWhenTheProcessNeverAnswers) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    timeouts.TickMilliseconds(1);  // 300 ticks: 300 ms
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::Silence}}));
    ProcessSerialNumber psn = {};
    ASSERT_EQ(LaunchResponder(&psn), noErr);
    OVDesc event = MakeEventFor(psn);
    OVDesc reply = kOVNull;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), kOVErrTimeout);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    EXPECT_GE(elapsed, 299);   // 300 ms, the deadline taken in whole milliseconds
    EXPECT_LT(elapsed, 5000);  // the shortened wait, not the default one
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
    OVDisposeDesc(&event);
}

long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

TEST(Launcher, GivesUpOnAProgramThatNeverBecomesReady) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    timeouts.LaunchMilliseconds(300);
    std::string pidFile = sandbox.root + "/program.pid";
    std::string path = sandbox.root + "/program";
    {
        std::ofstream file(path);
        file << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 60\n";
    }
    chmod(path.c_str(), 0755);
    sandbox.RegisterApplication("program", 'tolv', path);
    FSRef application = {};
    ASSERT_EQ(RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr), noErr);
    RQApplicationParameters parameters = {};
    parameters.flags = kRQLaunchDefaults;
    parameters.application = &application;
    ProcessSerialNumber psn = {7, 7};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RQOpenApplication(&parameters, &psn), kStatusLaunchTimeout);
    long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 299);
    EXPECT_LT(elapsed, 10000);  // the shortened deadline, not the default one
    EXPECT_EQ(psn.lowLongOfPSN, 7u);

    // Not registered, so the sandbox would not find it: stop it here.
    FILE *input = fopen(pidFile.c_str(), "r");
    ASSERT_NE(input, nullptr);
    int pid = 0;
    EXPECT_EQ(fscanf(input, "%d", &pid), 1);
    fclose(input);
    ASSERT_GT(pid, 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);  // adopted by this process, the sandbox's subreaper
}

}  // namespace
