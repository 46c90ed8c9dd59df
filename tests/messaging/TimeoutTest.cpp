// A process that never answers: the send waits out its timeout and no longer.
#include <gtest/gtest.h>

#include <chrono>

#include "MessagingTestSupport.h"
#include "Responder.h"
#include "Sandbox.h"

namespace {

TEST(Send, TimesOutWhenTheProcessNeverAnswers) {
    TestSandbox sandbox;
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
    EXPECT_GE(elapsed, 4950);
    EXPECT_LT(elapsed, 6000);
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
    OVDisposeDesc(&event);
}

}  // namespace
