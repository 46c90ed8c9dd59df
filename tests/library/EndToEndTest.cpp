// The library against the real agent in a private sandbox: add, list, remove.

#include <signal.h>
#include <sys/stat.h>

#include "LibraryTestSupport.h"
#include "ScopedTimeouts.h"

namespace {

struct Listed {
    std::string path;
    bool hidden;
    bool operator==(const Listed &other) const {
        return path == other.path && hidden == other.hidden;
    }
};

void PrintTo(const Listed &item, std::ostream *out) {
    *out << item.path << (item.hidden ? " (hidden)" : "");
}

OSStatus List(std::vector<Listed> *listed) {
    PLArrayRef items = nullptr;
    OSStatus err = QVCopyLoginItems(&items);
    listed->clear();
    if (err == noErr) {
        for (PLIndex i = 0; i < PLArrayGetCount(items); i++) {
            PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(items, i);
            PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
            PLTypeRef hidden = PLDictionaryGetValue(item, kQVItemHiddenKey);
            std::string path = URLPath(url);
            if (path.size() > 1 && path.back() == '/') {
                path.pop_back();  // a folder's URL may keep its slash
            }
            listed->push_back({path, hidden == kPLBooleanTrue});
        }
        PLRelease(items);
    }
    return err;
}

TEST(EndToEnd, AddListAndRemoveThroughTheAgent) {
    TestSandbox sandbox;
    sandbox.UseAgent();

    std::vector<Listed> listed;
    ASSERT_EQ(List(&listed), noErr);  // launches the agent
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);

    std::string program = sandbox.MakeFile("run me", "#!/bin/sh\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    std::string folder = sandbox.MakeDirectory("Fotos \xC3\xBC");

    FSRef programRef;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)program.c_str(), &programRef, nullptr), noErr);
    EXPECT_EQ(QVAddRefAtEnd(&programRef, 0), noErr);
    PLURLRef folderURL = PLURLCreateFromFileSystemRepresentation(
        nullptr, (const UInt8 *)folder.data(), (PLIndex)folder.size(), true);
    EXPECT_EQ(QVAddURLAtEnd(folderURL, 1), noErr);
    PLRelease(folderURL);

    ASSERT_EQ(List(&listed), noErr);
    EXPECT_EQ(listed, (std::vector<Listed>{{program, false}, {folder, true}}));

    // One past the last item: the agent's answer, and nothing is removed.
    EXPECT_EQ(QVRemove(2), kAgentErrNoSuchItem);
    EXPECT_EQ(QVRemove(0), noErr);
    ASSERT_EQ(List(&listed), noErr);
    EXPECT_EQ(listed, (std::vector<Listed>{{folder, true}}));
    EXPECT_EQ(QVRemove(0), noErr);
    ASSERT_EQ(List(&listed), noErr);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
}

// Requests whose sender gave up are not carried out later: with the agent
// stopped, two adds and a remove time out; once it runs again the list is as it
// was before them.
TEST(EndToEnd, RequestsThatTimedOutAreNotCarriedOutLater) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    std::string kept = sandbox.MakeFile("kept");
    std::string late = sandbox.MakeFile("late");
    PLURLRef keptURL = PLURLCreateFromFileSystemRepresentation(
        nullptr, (const UInt8 *)kept.data(), (PLIndex)kept.size(), false);
    PLURLRef lateURL = PLURLCreateFromFileSystemRepresentation(
        nullptr, (const UInt8 *)late.data(), (PLIndex)late.size(), false);
    ASSERT_EQ(QVAddURLAtEnd(keptURL, false), noErr);  // launches the agent
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);

    {
        ScopedTimeouts timeouts;
        timeouts.TickMilliseconds(1);  // the library's 300 ticks: 300 ms
        ASSERT_EQ(kill(agents[0], SIGSTOP), 0);
        EXPECT_EQ(QVAddURLAtEnd(lateURL, false), kOVErrTimeout);
        EXPECT_EQ(QVAddURLAtEnd(lateURL, true), kOVErrTimeout);
        EXPECT_EQ(QVRemove(0), kOVErrTimeout);
        ASSERT_EQ(kill(agents[0], SIGCONT), 0);
    }

    std::vector<Listed> listed;
    ASSERT_EQ(List(&listed), noErr);
    EXPECT_EQ(listed, (std::vector<Listed>{{kept, false}}));
    EXPECT_EQ(sandbox.ServingProcesses('tolv'), agents);
    PLRelease(keptURL);
    PLRelease(lateURL);
}

}  // namespace
