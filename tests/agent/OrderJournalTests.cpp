// The order journal alone: replaying its text, appends, compaction.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "OrderJournal.h"
#include "gtest/gtest.h"

namespace {

using Names = std::vector<std::string>;

TEST(OrderJournal, ReplaysChangesAndIgnoresWhatItCannotRead) {
    struct Case {
        std::string contents;
        Names names;
        bool compact;  // what a rewrite as these names would write
    };
    const Case cases[] = {
        {"tolvane order 1\n+a\n+b\n", {"a", "b"}, true},
        {"tolvane order 1\n", {}, true},
        {"tolvane order 1\n+a\n+b\n-a\n+a\n", {"b", "a"}, false},  // back at the end
        {"tolvane order 1\n+a\n+a\n", {"a"}, false},                 // added twice: once
        {"tolvane order 1\n-a\n+b\n", {"b"}, false},                 // removing the unknown
        {"tolvane order 1\n-a\n+a\n+b\n-b\n-b\n", {"a"}, false},       // and removing twice
        {"tolvane order 1\n+a\n+b.des", {"a"}, false},               // torn last line
        {"tolvane order 1\n+a\n?x\n+\n\n+c\n", {"a", "c"}, false},   // unknown lines
        {"tolvane order 1\n+back\\\\slash\n+new\\nline\n", {"back\\slash", "new\nline"}, true},
        {"tolvane order 2\n+a\n", {}, false},                        // another format
        {"\x01\x02 not an order file\n+b", {}, false},
        {"tolvane order 1", {}, false},                              // a torn header
        {"", {}, false},
    };
    for (const Case &item : cases) {
        Names names = {"stale"};
        bool compact = !item.compact;
        OrderJournalReplay(item.contents, &names, &compact);
        EXPECT_EQ(names, item.names) << item.contents;
        EXPECT_EQ(compact, item.compact) << item.contents;
    }
}

// Each test gets its own tree and a journal that is not yet open. SetUp only names the directory,
// since making it is left to the first rewrite. TearDown also runs after a failed assertion, so
// the journal is closed before the tree goes.
class JournalTest : public ::testing::Test {
protected:
    TemporaryTree tree;
    OrderJournal journal;

    void SetUp() override { journal.directory = tree.root + "/state/tolvane"; }
    void TearDown() override { OrderJournalClose(&journal); }
    std::string Path() const { return journal.directory + "/order"; }
    // Goes by the directory alone and not by the open journal, so it shows what a later start
    // would find on disk. The status is dropped, and a missing file shows as no names.
    Names Read() const {
        Names names;
        OrderJournalRead(journal.directory, &names);
        return names;
    }
};

TEST_F(JournalTest, RewritesAppendsAndReadsBack) {
    EXPECT_TRUE(OrderJournalNeedsRewrite(&journal, 0));  // never opened
    EXPECT_EQ(Read(), Names{});
    ASSERT_EQ(OrderJournalRewrite(&journal, {"a", "new\nline"}), noErr);  // makes the directory
    EXPECT_EQ(ReadTextFile(Path()), "tolvane order 1\n+a\n+new\\nline\n");
    struct stat status;
    ASSERT_EQ(stat(Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(OrderJournalNeedsRewrite(&journal, 2));
    ASSERT_EQ(OrderJournalAppend(&journal, '+', "b", true), noErr);
    ASSERT_EQ(OrderJournalAppend(&journal, '-', "a", false), noErr);
    // The two lines of the rewrite and the two appended ones; the header is not counted.
    EXPECT_EQ(journal.lines, 4u);
    EXPECT_EQ(Read(), (Names{"new\nline", "b"}));
    // The rewrite leaves no other file behind in the directory.
    EXPECT_EQ(ListDirectory(journal.directory), Names{"order"});
}

// The journal of very many items is larger than any entry file may be.
TEST_F(JournalTest, AJournalOfVeryManyItemsReadsWhole) {
    Names names;
    // Counts down, so the names are not in sorted order and a read that sorted them would fail. A
    // line takes 110 bytes plus the digits of its number, which makes 2,288,910 bytes with the
    // header, above the 2,097,152 checked below.
    for (int number = 20000; number > 0; number--) {
        names.push_back(std::string(100, 'n') + std::to_string(number) + ".desktop");
    }
    ASSERT_EQ(OrderJournalRewrite(&journal, names), noErr);
    ASSERT_GT(ReadTextFile(Path()).size(), 2u * 1024 * 1024);
    Names read;
    bool compact = false;
    ASSERT_EQ(OrderJournalRead(journal.directory, &read, &compact), noErr);
    EXPECT_EQ(read, names);
    EXPECT_TRUE(compact);
}

TEST_F(JournalTest, CompactsWhenItOutgrowsTheItemsOrIsRemoved) {
    ASSERT_EQ(OrderJournalRewrite(&journal, {"a"}), noErr);
    size_t appended = 0;
    while (!OrderJournalNeedsRewrite(&journal, 1)) {
        ASSERT_EQ(OrderJournalAppend(&journal, appended % 2 == 0 ? '+' : '-', "b", false), noErr);
        appended++;
    }
    EXPECT_EQ(journal.lines, 2u * 1 + 256 + 1);  // more than 2n + 256 lines
    EXPECT_EQ(appended, 2u * 1 + 256);
    EXPECT_EQ(Read(), Names{"a"});  // b added and removed in turn, last removed
    ASSERT_EQ(OrderJournalRewrite(&journal, {"a", "b"}), noErr);
    EXPECT_EQ(ReadTextFile(Path()), "tolvane order 1\n+a\n+b\n");
    EXPECT_EQ(journal.lines, 2u);

    // A journal that someone removed takes the appends with it: rewrite it.
    ASSERT_EQ(unlink(Path().c_str()), 0);
    EXPECT_TRUE(OrderJournalNeedsRewrite(&journal, 2));
    EXPECT_EQ(journal.descriptor, -1);
    EXPECT_EQ(OrderJournalAppend(&journal, '+', "c", false), kAgentErrStateStorage);  // closed
    RemoveTree(tree.root + "/state");
    ASSERT_EQ(OrderJournalRewrite(&journal, {"a", "b", "c"}), noErr);
    EXPECT_EQ(Read(), (Names{"a", "b", "c"}));
}

}  // namespace
