// Reaching the agent: finding or launching it, addressing and sending, and the
// status that the reply's error number gives.

#include <sys/stat.h>
#include <sys/wait.h>


#include "LibraryTestSupport.h"
#include "platform/process/Process.h"

namespace {

// Sends a parameterless event and answers the status; the reply, when wanted, is
// disposed after its type is checked.
OSStatus SendPlain(bool wantReply) {
    OstrelEvent reply = kOVNull;
    // The final 0 ends the list of keyword and descriptor pairs, so this event carries no
    // parameters.
    OSStatus err =
        SendEventToTolvaneWithParameters('test', 'ping', wantReply ? &reply : nullptr, 0);
    if (wantReply) {
        // Checked in both directions: success must fill the reply, and a failure must leave it
        // null. A step that answers -5 therefore has to come back with a typeNull reply.
        EXPECT_EQ(err == noErr, reply.descriptorType != typeNull);
        OVDisposeDescQ(&reply);
    }
    return err;
}

// Walks the process table from {0, 0}, the value that starts a walk, until an entry carries the
// wanted pid. Entries whose information cannot be read are passed over. When none matches, the
// test is marked as failed but goes on, with {0, 0} as the answer.
ProcessSerialNumber SerialNumberOf(pid_t pid) {
    ProcessSerialNumber psn = {0, 0};
    while (GetNextProcess(&psn) == noErr) {
        ProcessInfoRec info = {};
        if (GetProcessInformation(&psn, &info) == noErr && info.processIdentifier == pid) {
            return psn;
        }
    }
    ADD_FAILURE() << "no process " << pid << " in the table";
    return ProcessSerialNumber{0, 0};
}

using AgentMessagingTest = ResponderTest;

TEST_F(AgentMessagingTest, LaunchesTheAgentWhenNoneRunsAndAnswersTheRequestsStatus) {
    // A status other than -600 and noErr, so that the result can only have come from the scripted
    // reply.
    Script({{ResponderStep::ErrorNumber, -5}});
    // Without this precondition, an agent that was already serving would let the test pass with no
    // launch at all.
    ASSERT_TRUE(sandbox.ServingProcesses('tolv').empty());

    // The walk ends with -600; the status is the request's own.
    EXPECT_EQ(SendPlain(false), -5);

    std::vector<pid_t> serving = sandbox.ServingProcesses('tolv');
    // Fatal on purpose: serving[0] is read below.
    ASSERT_EQ(serving.size(), 1u);
    std::vector<OVDesc> events = Received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(CodeText(EventAttribute(&events[0], keyOVEventClassAttr)), "test");
    EXPECT_EQ(CodeText(EventAttribute(&events[0], keyOVEventIDAttr)), "ping");

    // Addressed to the new process by its serial number.
    ProcessSerialNumber expected = SerialNumberOf(serving[0]);
    ProcessSerialNumber address = {0, 0};
    // The wildcard accepts whatever type is stored and reports it in addressType, so the checks
    // below see the form in which the address arrived.
    DescType addressType = 0;
    Size addressSize = 0;
    EXPECT_EQ(OVGetAttributePtr(&events[0], keyOVAddressAttr, typeOVWildCard, &addressType,
                                &address, sizeof(address), &addressSize),
              noErr);
    EXPECT_EQ(CodeText(addressType), "psn ");
    // Two 32-bit halves, high and low, make 8 bytes.
    EXPECT_EQ(addressSize, 8);
    EXPECT_EQ(address.highLongOfPSN, expected.highLongOfPSN);
    EXPECT_EQ(address.lowLongOfPSN, expected.lowLongOfPSN);
    DisposeAll(&events);
}

TEST_F(AgentMessagingTest, UsesTheRunningAgentWithoutLaunching) {
    // This first send has to launch the agent; the second one below must find that same process.
    ASSERT_EQ(SendPlain(false), noErr);
    std::vector<pid_t> first = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(first.size(), 1u);

    // A launch would now fail: the registered program names nothing.
    sandbox.RegisterApplication("quarvel-test-responder", 'tolv', sandbox.root + "/missing");
    EXPECT_EQ(SendPlain(true), noErr);
    // Equal lists of pids show that the same process is still serving. The count of two below
    // shows that it received both events.
    EXPECT_EQ(sandbox.ServingProcesses('tolv'), first);
    EXPECT_EQ(ReceivedCount(), 2u);
}

TEST_F(AgentMessagingTest, ReplyErrorNumberBecomesTheStatus) {
    // Each step is paired with the status the sender must answer. The INT16_MIN and INT16_MAX
    // rows, -32768 and 32767, show that the whole 16-bit range comes through unchanged, and the
    // positive rows that a status need not be negative.
    struct Case {
        ResponderStep step;
        OSStatus expected;
    } cases[] = {
        {{ResponderStep::NoErrorNumber}, noErr},
        {{ResponderStep::ErrorNumber, 0}, noErr},
        {{ResponderStep::ErrorNumber, 1}, 1},
        {{ResponderStep::ErrorNumber, -1}, -1},
        {{ResponderStep::ErrorNumber, -26251}, -26251},
        {{ResponderStep::ErrorNumber, INT16_MIN}, INT16_MIN},
        {{ResponderStep::ErrorNumber, INT16_MAX}, INT16_MAX},
        // Text is no 16-bit number: the failed read's status.
        {{ResponderStep::UnreadableErrorNumber}, kOVErrCoercionFail},
    };
    for (const Case &c : cases) {
        Script({c.step});
        // The status must not depend on whether the caller wants the reply. One scripted step is
        // enough for both sends, because the last step repeats.
        for (bool wantReply : {false, true}) {
            EXPECT_EQ(SendPlain(wantReply), c.expected)
                << "step " << c.step.kind << " errn " << c.step.errorNumber;
        }
    }
}

// An error number comes from an agent that read the request: busy among them, it
// is the status, and the request is not sent again (the transport's own busy,
// before the request is read, is asked once more: see FaultTest).
TEST_F(AgentMessagingTest, ReplyThatSaysBusyIsNotSentAgain) {
    Script({{ResponderStep::ErrorNumber, kOVErrServerBusy}, {ResponderStep::ErrorNumber, -5}});
    EXPECT_EQ(SendPlain(true), kOVErrServerBusy);
    EXPECT_EQ(ReceivedCount(), 1u);
    EXPECT_EQ(SendPlain(false), -5);
    EXPECT_EQ(ReceivedCount(), 2u);
}

// After a failure both fields of the reply are null, which leaves the caller nothing to dispose
// of.
TEST_F(AgentMessagingTest, FailedRequestLeavesTheReplyNull) {
    Script({{ResponderStep::ErrorNumber, -1728}});
    OstrelEvent reply = kOVNull;
    EXPECT_EQ(SendEventToTolvaneWithParameters('test', 'ping', &reply, 0), -1728);
    EXPECT_EQ(reply.descriptorType, typeNull);
    EXPECT_EQ(reply.dataHandle, nullptr);
}

TEST_F(AgentMessagingTest, PutsEveryPairInOrderAndNoneWhenThereAreNone) {
    OVDesc first = kOVNull;
    OVDesc second = kOVNull;
    // The value is read back under 'cccc', the last of the three pairs, to show that data arrives
    // along with the keywords.
    int32_t seven = 7;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &seven, 4, &first), noErr);
    ASSERT_EQ(OVCreateDesc(typeOVType, "ssss", 4, &second), noErr);

    EXPECT_EQ(SendEventToTolvaneWithParameters('test', 'ping', nullptr, 0), noErr);
    // The list is read pair by pair until the 0 that stands where a keyword would. The same
    // descriptor may appear under two keywords, as first does here.
    EXPECT_EQ(SendEventToTolvaneWithParameters('test', 'pair', nullptr, 'aaaa', &first, 'bbbb',
                                               &second, 'cccc', &first, 0),
              noErr);
    // The event took copies: ours are still whole.
    EXPECT_EQ(OVGetDescDataSize(&first), 4);

    std::vector<OVDesc> events = Received();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(FieldKeywords(&events[0]).empty());
    EXPECT_EQ(FieldKeywords(&events[1]), (std::vector<OVKeyword>{'aaaa', 'bbbb', 'cccc'}));
    EXPECT_EQ(LongParam(&events[1], 'cccc'), 7);
    DisposeAll(&events);
    // Sending does not take ownership of the parameters, so the caller still disposes of both.
    OVDisposeDescQ(&first);
    OVDisposeDescQ(&second);
}

// Uses a bare sandbox in which nothing is registered, so the search for an application fails
// before anything can be launched or sent.
TEST(AgentMessagingWithoutAgent, NoApplicationOfTheSignatureGivesTheLocatorsStatus) {
    TestSandbox sandbox;
    OstrelEvent reply = kOVNull;
    EXPECT_EQ(SendEventToTolvaneWithParameters('test', 'ping', &reply, 0),
              kStatusApplicationNotFound);
    EXPECT_EQ(reply.descriptorType, typeNull);
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
}

TEST(AgentMessagingWithoutAgent, ProgramThatCannotStartGivesTheLaunchersStatus) {
    TestSandbox sandbox;
    // The entry names a real executable, so the locator accepts it and the failure can only come
    // from the launch.
    sandbox.RegisterApplication("broken", 'tolv', "/bin/false");
    ProcessSerialNumber psn = {0, 0};
    // The program ends at once, before it reports that it listens.
    EXPECT_EQ(FindTolvane(&psn), kStatusLaunchExited);
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
}

// After an upgrade (a new program renamed over the running one's) or a removal
// with the program installed elsewhere, the running agent is asked to end and the
// installed one serves the request.
TEST(AgentMessagingWithoutAgent, AnAgentWhoseProgramWasReplacedMakesWayForTheInstalledOne) {
    struct Case {
        const char *name;
        bool moved;  // removed, and installed under another name
    };
    const Case cases[] = {{"upgraded in place", false}, {"removed, installed elsewhere", true}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TestSandbox sandbox;
        std::string program = sandbox.root + "/agent";
        CopyResponderProgram(program);
        sandbox.RegisterApplication("agent", 'tolv', program);
        ProcessSerialNumber old = {0, 0};
        ASSERT_EQ(FindTolvane(&old), noErr);
        std::vector<pid_t> before = sandbox.ServingProcesses('tolv');
        ASSERT_EQ(before.size(), 1u);

        std::string installed = test.moved ? sandbox.root + "/elsewhere" : program;
        CopyResponderProgram(installed + ".new");
        ASSERT_EQ(rename((installed + ".new").c_str(), installed.c_str()), 0);
        if (test.moved) {
            ASSERT_EQ(unlink(program.c_str()), 0);
            sandbox.RegisterApplication("agent", 'tolv', installed);
        }

        ProcessSerialNumber psn = {0, 0};
        ASSERT_EQ(FindTolvane(&psn), noErr);
        EXPECT_NE(psn.lowLongOfPSN, old.lowLongOfPSN);
        EXPECT_EQ(waitpid(before[0], nullptr, WNOHANG), before[0]);  // the old one ended
        std::vector<pid_t> after = sandbox.ServingProcesses('tolv');
        ASSERT_EQ(after.size(), 1u);
        ProcessInfoRec info = {};
        ASSERT_EQ(GetProcessInformation(&psn, &info), noErr);
        EXPECT_FALSE(info.processProgramReplaced);
        EXPECT_EQ(info.processIdentifier, after[0]);
        // Found again as it is: no further launch.
        ProcessSerialNumber again = {0, 0};
        ASSERT_EQ(FindTolvane(&again), noErr);
        EXPECT_EQ(again.lowLongOfPSN, psn.lowLongOfPSN);
    }
}

TEST(QuietCleanUp, NullDescriptorAndNullReferenceAreAccepted) {
    OVDesc desc = kOVNull;
    OVDisposeDescQ(&desc);
    // The second call meets a descriptor that is already null and must leave it so.
    OVDisposeDescQ(&desc);
    EXPECT_EQ(desc.descriptorType, typeNull);
    EXPECT_EQ(desc.dataHandle, nullptr);
    PLQRelease(nullptr);

    // Now with data behind it: disposal must also reset both fields, which is what makes a
    // repeated call harmless.
    ASSERT_EQ(OVCreateDesc(typeOVType, "abcd", 4, &desc), noErr);
    OVDisposeDescQ(&desc);
    EXPECT_EQ(desc.descriptorType, typeNull);
    EXPECT_EQ(desc.dataHandle, nullptr);
}

}  // namespace
