// The sandbox cleans up after a test process that dies without destroying it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "MessagingTestSupport.h"
#include "Responder.h"
#include "Sandbox.h"

namespace {

bool Gone(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
}

TEST(Sandbox, CleansUpAfterATestProcessThatAborts) {
    TestSandbox outer;  // the child's sandbox replaces these variables in the child only
    int report = -1;
    pid_t child = ForkReporting(&report, [](int writeEnd) -> int {
        TestSandbox sandbox;
        sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
        ProcessSerialNumber psn = {};
        if (LaunchResponder(&psn) != noErr) {
            _exit(2);
        }
        std::vector<pid_t> serving = sandbox.ServingProcesses('tolv');
        std::string line = sandbox.root + " " + std::to_string(serving.empty() ? 0 : serving[0]);
        ssize_t written = write(writeEnd, line.c_str(), line.size());
        (void)written;
        abort();  // no destructor runs
    });
    ASSERT_GE(child, 0);
    char buffer[512] = {};
    ssize_t count = read(report, buffer, sizeof buffer - 1);
    close(report);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(count, 0);
    std::string line(buffer, (size_t)count);
    std::string root = line.substr(0, line.find(' '));
    pid_t responder = atoi(line.c_str() + line.find(' ') + 1);
    ASSERT_GT(responder, 1);

    struct stat unused = {};
    for (int attempt = 0; attempt < 500 && (!Gone(responder) || stat(root.c_str(), &unused) == 0);
         attempt++) {
        usleep(10000);
    }
    EXPECT_TRUE(Gone(responder));
    EXPECT_NE(stat(root.c_str(), &unused), 0) << root << " is still there";
}

}  // namespace
