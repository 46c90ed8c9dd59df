// Every platform call that the library makes fails in turn: the request answers
// that call's status, sends nothing when the failure came before the send, hands
// out nothing and leaks nothing (the sanitizer build checks the leaks).

#include <stdio.h>
#include <sys/stat.h>

#include "FaultInjection.h"
#include "LibraryTestSupport.h"

namespace {

const OSStatus kFault = -26999;

class FaultTest : public ResponderTest {
protected:
    void TearDown() override { ArmFault("", 0, 0); }

    // Runs request with the n-th faultable call failing, for n = 1, 2, ... until a run
    // meets no fault; checks each failed run with check(status, sentCount).
    template <typename Request, typename Check>
    void FailEachCallInTurn(Request request, Check check) {
        // A first run launches the responder, so that every later run takes the
        // same road.
        ASSERT_EQ(request(), noErr);
        for (int n = 1; n < 200; n++) {
            size_t before = ReceivedCount();
            ArmFault("", n, kFault);
            OSStatus err = request();
            std::string hit = gFaultPlan.hit;
            ArmFault("", 0, 0);
            size_t sent = ReceivedCount() - before;
            if (hit.empty()) {
                EXPECT_EQ(err, noErr);
                EXPECT_EQ(sent, 1u);
                EXPECT_GT(n, 5);  // the road has at least that many calls
                return;
            }
            SCOPED_TRACE("call " + std::to_string(n) + ", " + hit);
            check(hit, err, sent);
        }
        ADD_FAILURE() << "the faults never ran out";
    }
};

TEST_F(FaultTest, AddFailsCleanlyAtEveryStep) {
    std::string path = sandbox.MakeFile("item");
    PLURLRef url = PLURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)path.data(),
                                                           (PLIndex)path.size(), false);
    FailEachCallInTurn([&] { return QVAddURLAtEnd(url, 1); },
                       [](const std::string &hit, OSStatus err, size_t sent) {
                           OSStatus expected =
                               hit == "PLURLGetFSRef" ? kStatusFileNotFound : kFault;
                           EXPECT_EQ(err, expected);
                           // Only reading the reply's error number comes after the send.
                           EXPECT_EQ(sent, hit == "OVGetParamPtr" ? 1u : 0u);
                       });
    PLRelease(url);
}

TEST_F(FaultTest, RemoveFailsCleanlyAtEveryStep) {
    FailEachCallInTurn([] { return QVRemove(2); },
                       [](const std::string &hit, OSStatus err, size_t sent) {
                           EXPECT_EQ(err, kFault);
                           EXPECT_EQ(sent, hit == "OVGetParamPtr" ? 1u : 0u);
                       });
}

TEST_F(FaultTest, CopyFailsCleanlyAtEveryStep) {
    std::string existing = sandbox.MakeFile("item");
    OVDescList list =
        MakeList({MakeItemRecord(existing, 1), MakeItemRecord(sandbox.root + "/gone", 0)});
    ScriptListReply(&list);

    int absorbed = 0;
    FailEachCallInTurn(
        [] {
            PLArrayRef items = nullptr;
            OSStatus err = QVCopyLoginItems(&items);
            EXPECT_EQ(err == noErr, items != nullptr);
            if (err == noErr) {
                EXPECT_EQ(PLArrayGetCount(items), 2);
            }
            PLQRelease(items);
            return err;
        },
        [&](const std::string &hit, OSStatus err, size_t sent) {
            if (err == noErr) {
                // A path naming nothing and an unreadable hidden flag are absorbed.
                absorbed++;
                EXPECT_TRUE(hit == "FSPathGetKind" || hit == "OVGetParamPtr");
            } else if (hit.rfind("PL", 0) == 0) {
                EXPECT_EQ(err, kStatusPropertyListFailed);
            } else {
                EXPECT_EQ(err, kFault);
            }
            // The list is made before the request, its items as the reply comes.
            bool afterSend = hit == "OVGetParamPtr" || hit == "OVGetParamDesc" ||
                             hit == "OVCountItems" || hit == "OVGetNthDesc" || hit == "OVCoerceDesc" ||
                             hit == "FSPathGetKind" ||
                             (hit.rfind("PL", 0) == 0 && hit != "PLArrayCreateMutable");
            EXPECT_EQ(sent, afterSend ? 1u : 0u);
        });
    EXPECT_EQ(absorbed, 4);  // two path look-ups, two hidden flags
}

TEST_F(FaultTest, FailedAppendFailsTheListing) {
    OVDescList list = MakeList({MakeItemRecord(sandbox.root + "/one", 0),
                                MakeItemRecord(sandbox.root + "/two", 1),
                                MakeItemRecord(sandbox.root + "/three", 0)});
    ScriptListReply(&list);

    // A shorter list would pass for the whole one: the listing fails instead.
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        PLArrayRef items = nullptr;
        ArmFault("PLArrayAppendValue", n, kFault);
        EXPECT_EQ(QVCopyLoginItems(&items), kStatusPropertyListFailed);
        EXPECT_EQ(items, nullptr);
        EXPECT_EQ(gFaultPlan.hit, "PLArrayAppendValue");
        EXPECT_EQ(FaultCalls("PLArrayAppendValue"), n);
        PLQRelease(items);
    }
}

// A failed look-up in a long listing is absorbed for its item alone.
TEST_F(FaultTest, FailedLookUpInALongListingTouchesOneItem) {
    const int count = 3000;
    std::vector<OVDesc> records;
    for (int i = 0; i < count; i++) {
        records.push_back(MakeItemRecord(sandbox.root, 0));  // a directory
    }
    OVDescList list = MakeList(std::move(records));
    ScriptListReply(&list);

    PLArrayRef items = nullptr;
    ArmFault("FSPathGetKind", 1000, kFault);
    ASSERT_EQ(QVCopyLoginItems(&items), noErr);
    EXPECT_EQ(gFaultPlan.hit, "FSPathGetKind");
    EXPECT_EQ(FaultCalls("FSPathGetKind"), count);
    ASSERT_EQ(PLArrayGetCount(items), count);
    for (PLIndex i = 0; i < count; i++) {
        PLURLRef url = (PLURLRef)PLDictionaryGetValue(
            (PLDictionaryRef)PLArrayGetValueAtIndex(items, i), kQVItemURLKey);
        ASSERT_EQ(PLURLHasDirectoryPath(url), i != 999) << i;
    }
    PLRelease(items);
}

// The transport answers busy only for a connection the agent turned away before
// reading the request: that request is sent once more, and only once. Any other
// failure of the send is the status at once.
TEST_F(FaultTest, TransportBusyIsAskedOnceMore) {
    Script({{ResponderStep::ErrorNumber, -5}});
    ASSERT_EQ(QVRemove(0), -5);  // launches the responder
    struct Case {
        OSStatus status;
        int failures;
        OSStatus expected;
        int sends;
        size_t received;
    } cases[] = {
        {kOVErrServerBusy, 1, -5, 2, 1},
        {kOVErrServerBusy, 2, kOVErrServerBusy, 2, 0},
        {kOVErrTimeout, 1, kOVErrTimeout, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.failures));
        size_t before = ReceivedCount();
        ArmFault("OVSendMessage", 1, c.status, c.failures);
        EXPECT_EQ(QVRemove(0), c.expected);
        EXPECT_EQ(FaultCalls("OVSendMessage"), c.sends);
        EXPECT_EQ(ReceivedCount() - before, c.received);
    }
}

TEST_F(FaultTest, FailedClassDescriptorBuildsNothingElse) {
    std::string path = sandbox.MakeFile("item");
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)path.c_str(), &ref, nullptr), noErr);

    ArmFault("OVCreateDesc", 1, kFault);
    EXPECT_EQ(QVAddRefAtEnd(&ref, 0), kFault);
    EXPECT_EQ(FaultCalls("OVCreateDesc"), 1);
    for (const char *later : {"OVCreateList", "FSRefMakePath", "OVCoercePtr", "OVPutParamPtr",
                              "OVCoerceDesc", "GetNextProcess"}) {
        EXPECT_EQ(FaultCalls(later), 0) << later;
    }
    EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(FaultTest, FailedSecondPutEndsTheParameterList) {
    OVDesc value = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVType, "vvvv", 4, &value), noErr);

    // The third pair's descriptor is null: reading it would fail a contract check.
    ArmFault("OVPutParamDesc", 2, kFault);
    EXPECT_EQ(SendEventToTolvaneWithParameters('test', 'ping', nullptr, 'aaaa', &value, 'bbbb',
                                               &value, 'cccc', (const OVDesc *)nullptr, 0),
              kFault);
    EXPECT_EQ(FaultCalls("OVPutParamDesc"), 2);
    EXPECT_EQ(FaultCalls("OVSendMessage"), 0);
    EXPECT_EQ(ReceivedCount(), 0u);
    OVDisposeDescQ(&value);
}

TEST_F(FaultTest, ProcessWalk) {
    // A process that vanished under the walk (-600) starts a launch, which meets
    // the running responder.
    ASSERT_EQ(QVRemove(0), noErr);
    ArmFault("GetProcessInformation", 1, kStatusNoSuchProcess);
    EXPECT_EQ(QVRemove(0), noErr);
    EXPECT_EQ(FaultCalls("RQOpenApplication"), 1);
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
    EXPECT_EQ(ReceivedCount(), 2u);

    // Any other failure of a query is the status; no launch is tried.
    for (const char *query : {"GetNextProcess", "GetProcessInformation"}) {
        ArmFault(query, 1, kFault);
        EXPECT_EQ(QVRemove(0), kFault) << query;
        EXPECT_EQ(FaultCalls("RQFindApplicationForInfo"), 0) << query;
    }
    EXPECT_EQ(ReceivedCount(), 2u);
}

}  // namespace
