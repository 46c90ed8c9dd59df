// The index of the last scan is only a cache: whatever becomes of it or of the
// entries, a start lists what a full scan lists.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "AutostartStore.h"
#include "ScanIndex.h"
#include "gtest/gtest.h"
#include "platform/FileIO.h"

namespace {

const char kEntryHead[] = "[Desktop Entry]\nType=Application\n";

// What a start makes of the tree: every item as listed, then the skip lines.
std::vector<std::string> Listing(AutostartStore *store, std::vector<std::string> *skips) {
    std::vector<std::string> listing;
    for (size_t index = 0; index < AutostartStoreCount(store); index++) {
        AutostartItem item = *AutostartStoreGetItem(store, index);
        listing.push_back(item.path + " | " + item.name + " | " + item.file +
                          (item.hidden ? " | hidden" : ""));
    }
    std::sort(skips->begin(), skips->end());
    listing.insert(listing.end(), skips->begin(), skips->end());
    return listing;
}

class ScanIndexTest : public ::testing::Test {
public:  // the cases below change the tree through these
    TemporaryTree tree;

    void SetUp() override {
        tree.locations.desktops.names = {"GNOME"};
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        // Items of each kind, and entries that are none (their reasons are read
        // again from the files), in the user's and the system directories.
        WriteUser("plain.desktop", "Name=Plain\nExec=/usr/bin/plain\n");
        WriteUser("hidden.desktop", "Name=Hid\nExec=/usr/bin/hid\nX-Tolvane-Hidden=true\n");
        WriteUser("gnome.desktop", "Name=Gnome only\nExec=/usr/bin/gnome\nOnlyShowIn=GNOME;\n");
        WriteUser("kde.desktop", "Name=KDE\nExec=/usr/bin/kde\nOnlyShowIn=KDE;\n");
        WriteUser("tryexec.desktop", "Name=T\nExec=/usr/bin/t\nTryExec=sh\n");
        WriteTextFile(User("broken.desktop"), "no group here\n");
        WriteUser("off.desktop", "Name=Off\nExec=/usr/bin/off\nHidden=true\n");
        WriteTextFile(System(0, "off.desktop"),
                      std::string(kEntryHead) + "Name=Sys\nExec=/usr/bin/sys\n");
        WriteTextFile(System(1, "second.desktop"),
                      std::string(kEntryHead) + "Name=Second\nExec=/usr/bin/second\n");
    }
    void TearDown() override { ScanIndexShiftTrustForTesting(0); }

    std::string User(const std::string &name) const {
        return tree.locations.userDirectory + "/" + name;
    }
    std::string System(int which, const std::string &name) const {
        return tree.locations.systemDirectories[which] + "/" + name;
    }
    std::string IndexPath() const { return tree.locations.stateDirectory + "/scan-index"; }
    void WriteUser(const std::string &name, const std::string &keys) {
        WriteTextFile(User(name), kEntryHead + keys);
    }
    // Starts a store, writes the index it made when there is one, and answers
    // what it lists; *opens, when given, receives the files and directories it
    // opened to start, *wrote whether it made a new index, and *listings how many
    // times it read a directory's names.
    std::vector<std::string> Start(int *opens = nullptr, bool *wrote = nullptr,
                                   int *listings = nullptr) {
        AutostartStore *store = nullptr;
        std::vector<std::string> skips;
        FileFaultArmForTesting(kFileOpen, INT_MAX, 0);
        EXPECT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        if (opens != nullptr) {
            *opens = FileFaultCallsForTesting(kFileOpen);
        }
        if (listings != nullptr) {
            *listings = FileFaultCallsForTesting(kFileReadDirectory);
        }
        FileFaultDisarmForTesting();
        if (store == nullptr) {
            return {};
        }
        std::string bytes;
        bool made = AutostartStoreTakeScanIndex(store, &bytes);
        if (wrote != nullptr) {
            *wrote = made;
        }
        if (made) {
            EXPECT_EQ(ScanIndexWrite(tree.locations.stateDirectory, bytes), noErr);
            EXPECT_FALSE(AutostartStoreTakeScanIndex(store, &bytes));  // handed out once
        }
        // What the agent frees once it is quiet: nothing listed depends on it.
        AutostartStoreReleaseStartLeftovers(store);
        CollectSkipLines(store, &skips);
        std::vector<std::string> listing = Listing(store, &skips);
        AutostartStoreClose(store);
        return listing;
    }
    // What a start lists with no index at all; the index is left as it was.
    std::vector<std::string> FullScan() {
        std::string aside = IndexPath() + ".aside";
        bool moved = rename(IndexPath().c_str(), aside.c_str()) == 0;
        AutostartStore *store = nullptr;
        std::vector<std::string> skips;
        EXPECT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        CollectSkipLines(store, &skips);
        std::vector<std::string> listing = Listing(store, &skips);
        AutostartStoreClose(store);
        if (moved) {
            EXPECT_EQ(rename(aside.c_str(), IndexPath().c_str()), 0);
        }
        return listing;
    }
};

TEST_F(ScanIndexTest, AStartTakesUnchangedEntriesFromTheIndexAndReadsTheRest) {
    // Files as fresh as these could still change unseen within the time
    // granularity: the index is not trusted for them, so every file is read.
    int unindexed = 0, fresh = 0, indexed = 0;
    Start();  // makes the state directory and the journal
    ASSERT_EQ(unlink(IndexPath().c_str()), 0);
    std::vector<std::string> expected = Start(&unindexed);
    ASSERT_TRUE(FileExists(IndexPath()));
    struct stat status;
    ASSERT_EQ(stat(IndexPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(Start(&fresh), expected);
    EXPECT_EQ(fresh, unindexed);

    // Once they are old enough, only the entries the index leaves out are read:
    // those judged by more than their file (TryExec) and those left out of the
    // list, whose reasons are read again. Six of the nine files are not opened.
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);
    EXPECT_EQ(Start(&indexed), expected);
    EXPECT_EQ(Start(&indexed), expected);
    EXPECT_EQ(unindexed - indexed, 6);  // plain, hidden, gnome, broken, both system ones
    EXPECT_EQ(FullScan(), expected);
    ASSERT_EQ(stat(IndexPath().c_str(), &status), 0);
    struct stat again;
    Start();  // nothing changed: the index stays as it is
    ASSERT_EQ(stat(IndexPath().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, status.st_ino);
}

TEST_F(ScanIndexTest, WhateverBecomesOfTheIndexOrTheFilesAStartListsAsAFullScan) {
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);  // every file counts as settled
    struct Case {
        const char *what;
        std::function<void(ScanIndexTest *)> change;
    };
    const Case cases[] = {
        {"removed index", [](ScanIndexTest *test) { unlink(test->IndexPath().c_str()); }},
        {"truncated index",
         [](ScanIndexTest *test) {
             struct stat status;
             ASSERT_EQ(stat(test->IndexPath().c_str(), &status), 0);
             ASSERT_EQ(truncate(test->IndexPath().c_str(), status.st_size / 2), 0);
         }},
        {"empty index",
         [](ScanIndexTest *test) { ASSERT_EQ(truncate(test->IndexPath().c_str(), 0), 0); }},
        {"a byte changed in the index",
         [](ScanIndexTest *test) {
             std::string bytes = ReadTextFile(test->IndexPath());
             size_t at = bytes.find("Plain");  // the Name in its record
             ASSERT_NE(at, std::string::npos);
             bytes[at] = 'Q';
             WriteTextFile(test->IndexPath(), bytes);
         }},
        {"an index of another format",
         [](ScanIndexTest *test) { WriteTextFile(test->IndexPath(), "tolvane order 1\n"); }},
        {"an entry edited in place, same size and modification time",
         [](ScanIndexTest *test) {
             struct stat before;
             ASSERT_EQ(stat(test->User("plain.desktop").c_str(), &before), 0);
             int descriptor = open(test->User("plain.desktop").c_str(), O_WRONLY);
             ASSERT_GE(descriptor, 0);
             std::string head = std::string(kEntryHead) + "Name=";
             ASSERT_EQ(pwrite(descriptor, "Q", 1, (off_t)head.size()), 1);
             struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(futimens(descriptor, times), 0);
             close(descriptor);
         }},
        {"an entry replaced",
         [](ScanIndexTest *test) {
             test->WriteUser("new.tmp", "Name=Plain\nExec=/usr/bin/other\n");
             ASSERT_EQ(rename(test->User("new.tmp").c_str(), test->User("plain.desktop").c_str()),
                       0);
         }},
        {"an entry removed, uncovering a system one",
         [](ScanIndexTest *test) { unlink(test->User("off.desktop").c_str()); }},
        {"a new entry", [](ScanIndexTest *test) {
             test->WriteUser("added.desktop", "Name=Added\nExec=/usr/bin/added\n");
         }},
        {"a user entry over a system one", [](ScanIndexTest *test) {
             test->WriteUser("second.desktop", "Name=Mine\nExec=/usr/bin/mine\n");
         }},
        {"another session's desktops",
         [](ScanIndexTest *test) { test->tree.locations.desktops.names = {"KDE"}; }},
        {"no desktop named",
         [](ScanIndexTest *test) { test->tree.locations.desktops.names.clear(); }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        tree.locations.desktops.names = {"GNOME"};
        unlink(IndexPath().c_str());
        const std::vector<std::string> before = Start();
        ASSERT_TRUE(FileExists(IndexPath()));
        item.change(this);
        std::vector<std::string> expected = FullScan();
        EXPECT_EQ(Start(), expected);
        bool wrote = true;
        EXPECT_EQ(Start(nullptr, &wrote), expected);  // and from the index that start made,
        EXPECT_FALSE(wrote);                          // which holds up
        if (std::string(item.what).find("index") != std::string::npos) {
            EXPECT_EQ(expected, before);
        } else {
            EXPECT_NE(expected, before);  // the change shows
        }
        SetUp();  // the entries as they were
        unlink(User("added.desktop").c_str());
        unlink(User("second.desktop").c_str());
    }
}

TEST_F(ScanIndexTest, ADirectoryIsListedAgainOnlyOnceANameInItChanged) {
    // The system directories hold only entries the index keeps records of. Their
    // times are set well back, so that a name added or removed moves them on.
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);
    auto backDate = [this] {
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const std::string &directory : tree.locations.systemDirectories) {
            ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), old, 0), 0);
        }
    };
    backDate();
    int full = 0, indexed = 0, changed = 0;
    Start(nullptr, nullptr, &full);
    const std::vector<std::string> expected = Start(nullptr, nullptr, &indexed);
    EXPECT_EQ(expected, FullScan());
    EXPECT_LT(indexed, full);  // only the user's directory, which holds a TryExec entry

    struct Case {
        const char *what;
        std::function<void(ScanIndexTest *)> change;
    };
    const Case cases[] = {
        {"a name added",
         [](ScanIndexTest *test) {
             WriteTextFile(test->System(1, "third.desktop"),
                           std::string(kEntryHead) + "Name=Third\nExec=/usr/bin/third\n");
         }},
        {"a name removed",
         [](ScanIndexTest *test) {
             ASSERT_EQ(unlink(test->System(1, "third.desktop").c_str()), 0);
         }},
        {"a name renamed",
         [](ScanIndexTest *test) {
             ASSERT_EQ(rename(test->System(0, "off.desktop").c_str(),
                              test->System(0, "renamed.desktop").c_str()),
                       0);
         }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        backDate();
        Start();
        std::vector<std::string> before = Start(nullptr, nullptr, &changed);
        EXPECT_EQ(changed, indexed);
        item.change(this);
        std::vector<std::string> listing = Start(nullptr, nullptr, &changed);
        EXPECT_EQ(listing, FullScan());
        EXPECT_NE(listing, before);
        EXPECT_GT(changed, indexed);
    }
}

TEST_F(ScanIndexTest, AnUnlistedDirectoryOfManyFilesTakesEachRecordOrReadsItsFile) {
    // Enough files for the stats to be shared by threads, in runs.
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);
    for (int number = 0; number < 3000; number++) {
        std::string name = "n" + std::to_string(number);
        WriteTextFile(System(1, name + ".desktop"),
                      std::string(kEntryHead) + "Name=" + name + "\nExec=/usr/bin/" + name + "\n");
    }
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.locations.systemDirectories[1].c_str(), old, 0), 0);
    int full = 0, indexed = 0;
    Start(nullptr, nullptr, &full);
    bool wrote = true;
    const std::vector<std::string> expected = Start(nullptr, &wrote, &indexed);
    EXPECT_LT(indexed, full);
    EXPECT_FALSE(wrote);  // an index of several blocks that holds up is kept as it is
    EXPECT_EQ(expected, FullScan());
    EXPECT_EQ(expected.size(), 3000u + 4u + 4u);  // the items, then the skip lines

    // A file edited in place leaves its directory as it was: only the file is read.
    WriteTextFile(System(1, "n1500.desktop"),
                  std::string(kEntryHead) + "Name=Edited\nExec=/usr/bin/edited\n");
    int edited = 0;
    std::vector<std::string> listing = Start(nullptr, nullptr, &edited);
    EXPECT_EQ(edited, indexed);
    EXPECT_EQ(listing, FullScan());
    EXPECT_NE(std::find(listing.begin(), listing.end(),
                        "/usr/bin/edited | Edited | " + System(1, "n1500.desktop")),
              listing.end());
}

// The entries a start takes from the index are made in one block, which lives
// while any of them does and goes with the last, whether the files go or the store
// closes; those left read as they were. Both ways of taking them are used: from a
// directory trusted as indexed (on the stat threads) and from one listed again.
TEST_F(ScanIndexTest, TheEntriesTakenFromTheIndexHoldTheirBlockUntilTheLastGoes) {
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);
    Start();
    Start();
    const size_t before = AutostartStoreEntryPoolsForTesting();
    for (bool listedAgain : {false, true}) {
        SCOPED_TRACE(listedAgain ? "the user's directory listed again" : "trusted as indexed");
        if (listedAgain) {
            WriteUser("new.desktop", "Name=New\nExec=/usr/bin/new\n");  // moves it on
        }
        AutostartStore *store = nullptr;
        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        AutostartStoreReleaseStartLeftovers(store);
        EXPECT_EQ(AutostartStoreEntryPoolsForTesting(), before + 1);
        AutostartStoreClose(store);
        EXPECT_EQ(AutostartStoreEntryPoolsForTesting(), before);

        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        std::vector<std::string> names = {"hidden", "gnome", "kde", "tryexec", "broken", "off"};
        if (listedAgain) {
            names.push_back("new");
        }
        for (const std::string &name : names) {
            unlink(User(name + ".desktop").c_str());
        }
        unlink(System(0, "off.desktop").c_str());
        unlink(System(1, "second.desktop").c_str());
        ASSERT_EQ(AutostartStoreRefresh(store), noErr);
        std::vector<std::string> skips;
        EXPECT_EQ(Listing(store, &skips),
                  std::vector<std::string>{"/usr/bin/plain | Plain | " + User("plain.desktop")});
        EXPECT_EQ(AutostartStoreEntryPoolsForTesting(), before + 1);  // plain's entry holds it
        unlink(User("plain.desktop").c_str());
        ASSERT_EQ(AutostartStoreRefresh(store), noErr);
        EXPECT_EQ(AutostartStoreCount(store), 0u);
        EXPECT_EQ(AutostartStoreEntryPoolsForTesting(), before);
        AutostartStoreClose(store);
        SetUp();  // the files again, for the next way
        Start();
        Start();
    }
}

// An index of many records is read in parts on several threads: it reads back
// whole, and one whose bytes or size change anywhere is not read.
TEST(ScanIndexReadTest, AnIndexReadInPartsIsReadWholeOrNotAtAll) {
    TemporaryTree tree;
    const std::string state = tree.locations.stateDirectory;
    const std::string path = state + "/scan-index";
    ASSERT_EQ(MakeDirectories(state, 0700), noErr);
    const uint32_t kRecords = 60000;  // about 6 MB
    ScanIndexWriter writer;
    std::string key = "key";
    // A key whose size leaves the order off the alignment of its items to the
    // blocks, so that one of its items lies across the end of a block.
    for (;; key += ".") {
        ScanIndexBegin(&writer, key, 1000);
        for (uint32_t number = 0; number < kRecords; number++) {
            std::string name = "entry" + std::to_string(number) + ".desktop";
            std::string program = "/usr/bin/program" + std::to_string(number);
            std::string text = program + "Entry " + std::to_string(number);
            ScanIdentity identity = {1, number, 100, 5, 5};
            ScanIndexAdd(&writer, number % 7 == 0 ? 1 : 0, name, identity,
                         {text, (uint32_t)program.size(), 0, kScanRecordValid | kScanRecordItem,
                          number});
        }
        writer.marks.resize(2);
        writer.order = {{1, 2}, {0, 5}};  // entry14, entry6, then more than a block of others
        for (uint32_t place = 6; place < 40006; place++) {
            writer.order.push_back({0, place});
        }
        ScanIndexFinish(&writer);
        if (writer.bytes.size() % 8 != 0) {
            break;
        }
    }
    const std::string bytes = writer.bytes;
    ASSERT_GT(bytes.size(), 4u * 1024 * 1024);
    const size_t kBlock = 256 * 1024;
    const size_t orderStart = bytes.size() - 16 - writer.order.size() * 8;
    const size_t across = (orderStart / kBlock + 1) * kBlock;  // a block's end in the order
    // Rewrites the item of the order at offset to name place of directory, with the
    // checksum made again.
    auto renameItem = [&](size_t offset, uint32_t directory, uint32_t place) {
        return [&, offset, directory, place] {
            std::string changed = bytes;
            memcpy(&changed[offset], &directory, 4);
            memcpy(&changed[offset + 4], &place, 4);
            uint64_t checksum = ScanIndexChecksum(changed.data(), changed.size() - 8);
            memcpy(&changed[changed.size() - 8], &checksum, 8);
            WriteTextFile(path, changed);
        };
    };

    struct Case {
        const char *what;
        std::function<void()> change;         // before the read
        std::function<void()> afterStatus;    // between the read's fstat and its reads
    };
    auto rewrite = [&](size_t at) {
        return [&, at] {
            std::string changed = bytes;
            changed[at] ^= 0x20;
            WriteTextFile(path, changed);
        };
    };
    const Case cases[] = {
        {"as written", {}, {}},
        {"a byte changed in the first part", rewrite(100), {}},
        {"a byte changed in a middle part", rewrite(bytes.size() / 2), {}},
        {"a byte changed in the last part", rewrite(bytes.size() - 20), {}},
        {"the checksum changed", rewrite(bytes.size() - 1), {}},
        {"an item of the order names a record past its directory's",
         renameItem(orderStart + 8, 0, kRecords), {}},
        {"an item of the order across a block's end names a directory past the last",
         renameItem(across - (across - orderStart) % 8, 2, 0), {}},
        {"the same item names a record past its directory's",
         renameItem(across - (across - orderStart) % 8, 1, kRecords), {}},
        {"grown after its size was taken", {},
         [&] { ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() + 1), 0); }},
        {"cut short after its size was taken", {},
         [&] { ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() / 3), 0); }},
        {"cut by its checksum after its size was taken", {},
         [&] { ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() - 8), 0); }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        WriteTextFile(path, bytes);
        if (item.change) {
            item.change();
        }
        ScanIndexAfterStatusForTesting(item.afterStatus);
        ScanIndex index;
        index.count = 12345;  // left alone on a failure
        OSStatus err = ScanIndexRead(state, key, 2, &index);
        ScanIndexAfterStatusForTesting({});
        if (!item.change && !item.afterStatus) {
            ASSERT_EQ(err, noErr);
            ASSERT_EQ(index.count, kRecords);
            ASSERT_EQ(index.directories[0].size() + index.directories[1].size(), kRecords);
            ASSERT_EQ(index.order, writer.order);  // the places the finish gave them
            EXPECT_EQ(index.directories[1][index.order[0].place].Name(), "entry14.desktop");
            EXPECT_EQ(index.directories[0][index.order[1].place].Name(), "entry6.desktop");
            const ScanIndexEntry *last = &index.directories[0].back();
            EXPECT_EQ(last->Name(), "entry" + std::to_string(kRecords - 1) + ".desktop");
            ScanRecord record = ScanIndexRecordOf(&index, last);
            EXPECT_EQ(record.text, "/usr/bin/program59999Entry 59999");
            EXPECT_EQ(record.orderStamp, kRecords - 1);
            EXPECT_EQ(ScanIndexIdentityOf(&index, last).inode, kRecords - 1);
        } else {
            EXPECT_EQ(err, kStatusIOError);
            EXPECT_EQ(index.count, 12345u);
        }
    }
}

}  // namespace

// Entries that the index holds whole, in the user's and a system directory, and a
// journal that names them otherwise than their file names do.
class IndexedOrderTest : public ScanIndexTest {
public:
    void SetUp() override {
        ScanIndexShiftTrustForTesting(3600LL * 1000000000);
        tree.locations.desktops.names = {"GNOME"};
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        for (const char *name : {"a", "b", "c", "d"}) {
            WriteUser(std::string(name) + ".desktop",
                      std::string("Name=") + name + "\nExec=/usr/bin/" + name + "\n");
        }
        WriteTextFile(System(0, "sys.desktop"),
                      std::string(kEntryHead) + "Name=Sys\nExec=/usr/bin/sys\n");
        WriteTextFile(System(0, "b.desktop"),  // under the user's
                      std::string(kEntryHead) + "Name=Other b\nExec=/usr/bin/other\n");
        MakeDirectory(tree.root + "/state");
        MakeDirectory(tree.locations.stateDirectory);
        WriteTextFile(JournalPath(), "tolvane order 1\n+c.desktop\n+sys.desktop\n+a.desktop\n"
                                     "+b.desktop\n+d.desktop\n");
    }
    std::string JournalPath() const { return tree.locations.stateDirectory + "/order"; }
    // Rewrites the index's order as each item naming the first one's record, with
    // the checksum made again: a journal that names it so replays otherwise.
    void RepeatFirstItemOfTheIndexOrder() {
        std::string bytes = ReadTextFile(IndexPath());
        ASSERT_GT(bytes.size(), 16u);
        uint64_t count = 0;
        memcpy(&count, &bytes[bytes.size() - 16], 8);
        ASSERT_GE(count, 2u);
        size_t first = bytes.size() - 16 - count * 8;
        for (uint64_t item = 1; item < count; item++) {
            memcpy(&bytes[first + item * 8], &bytes[first], 8);
        }
        uint64_t checksum = ScanIndexChecksum(bytes.data(), bytes.size() - 8);
        memcpy(&bytes[bytes.size() - 8], &checksum, 8);
        WriteTextFile(IndexPath(), bytes);
    }
};

TEST_F(IndexedOrderTest, AStartTakesItsOrderFromTheIndexOnlyWhileTheJournalNamesIt) {
    const std::vector<std::string> expected = FullScan();
    ASSERT_EQ(expected[0], "/usr/bin/c | c | " + User("c.desktop"));
    ASSERT_EQ(expected[1], "/usr/bin/sys | Sys | " + System(0, "sys.desktop"));
    struct Case {
        const char *what;
        std::function<void(IndexedOrderTest *)> change;
        bool fromIndex;  // the start after the change still takes the index's order
    };
    auto writeJournal = [](IndexedOrderTest *test, const std::string &text) {
        WriteTextFile(test->JournalPath(), text);
    };
    const Case cases[] = {
        {"nothing changed", [](IndexedOrderTest *) {}, true},
        {"journal edited in place, same size and times",
         [](IndexedOrderTest *test) {
             std::string path = test->JournalPath();
             struct stat before;
             ASSERT_EQ(stat(path.c_str(), &before), 0);
             std::string text = ReadTextFile(path);
             size_t at = text.find("+c.desktop");
             ASSERT_NE(at, std::string::npos);
             int descriptor = open(path.c_str(), O_WRONLY);
             ASSERT_GE(descriptor, 0);
             ASSERT_EQ(pwrite(descriptor, "+d", 2, (off_t)at), 2);  // c and d trade places
             at = text.find("+d.desktop");
             ASSERT_EQ(pwrite(descriptor, "+c", 2, (off_t)at), 2);
             struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(futimens(descriptor, times), 0);
             close(descriptor);
         },
         false},
        {"journal replaced",
         [&](IndexedOrderTest *test) {
             writeJournal(test, "tolvane order 1\n+d.desktop\n+a.desktop\n+b.desktop\n"
                                "+sys.desktop\n+c.desktop\n");
         },
         false},
        {"journal cut short", [&](IndexedOrderTest *test) {
             writeJournal(test, "tolvane order 1\n+c.desktop\n+sys.desktop\n+a.desk");
         }, false},
        {"journal emptied", [&](IndexedOrderTest *test) { writeJournal(test, ""); }, false},
        {"journal removed",
         [](IndexedOrderTest *test) { ASSERT_EQ(unlink(test->JournalPath().c_str()), 0); }, false},
        {"an item taken off the order and added again",
         [&](IndexedOrderTest *test) {
             writeJournal(test, ReadTextFile(test->JournalPath()) + "-c.desktop\n+c.desktop\n");
         },
         false},
        {"an entry added and one removed while no agent ran",
         [](IndexedOrderTest *test) {
             test->WriteUser("e.desktop", "Name=e\nExec=/usr/bin/e\n");
             ASSERT_EQ(unlink(test->User("a.desktop").c_str()), 0);
         },
         false},
        {"a user entry removed, uncovering a system one",
         [](IndexedOrderTest *test) { ASSERT_EQ(unlink(test->User("b.desktop").c_str()), 0); },
         false},
        {"a user entry over a system item",
         [](IndexedOrderTest *test) {
             test->WriteUser("sys.desktop", "Name=Mine\nExec=/usr/bin/mine\n");
         },
         false},
        {"an index of another format",
         [](IndexedOrderTest *test) {
             std::string bytes = ReadTextFile(test->IndexPath());
             bytes[8] = 2;  // the format before the order was kept
             uint64_t checksum = ScanIndexChecksum(bytes.data(), bytes.size() - 8);
             memcpy(&bytes[bytes.size() - 8], &checksum, 8);
             WriteTextFile(test->IndexPath(), bytes);
         },
         false},
        {"a byte of the index's order changed",
         [](IndexedOrderTest *test) {
             std::string bytes = ReadTextFile(test->IndexPath());
             bytes[bytes.size() - 20] ^= 1;
             WriteTextFile(test->IndexPath(), bytes);
         },
         false},
        {"an index whose order names one item each time, and a journal that names it so",
         [&](IndexedOrderTest *test) {
             test->RepeatFirstItemOfTheIndexOrder();
             writeJournal(test, "tolvane order 1\n+c.desktop\n+c.desktop\n+c.desktop\n"
                                "+c.desktop\n+c.desktop\n");
         },
         false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        SetUp();
        unlink(User("e.desktop").c_str());
        unlink(User("sys.desktop").c_str());
        unlink(IndexPath().c_str());
        Start();
        Start();  // from the index the first start made, which names the order
        ASSERT_TRUE(FileExists(IndexPath()));
        item.change(this);
        // What the start lists is what a start without an index lists from the same
        // journal and files.
        bool hadJournal = FileExists(JournalPath());
        std::string journal = hadJournal ? ReadTextFile(JournalPath()) : "";
        size_t before = AutostartStoreOrdersFromIndexForTesting();
        std::vector<std::string> listing = Start();
        EXPECT_EQ(AutostartStoreOrdersFromIndexForTesting() - before, item.fromIndex ? 1u : 0u);
        if (hadJournal) {
            WriteTextFile(JournalPath(), journal);
        } else {
            unlink(JournalPath().c_str());
        }
        EXPECT_EQ(listing, FullScan());
        // The start after it takes the order from the index again, and lists the same.
        before = AutostartStoreOrdersFromIndexForTesting();
        listing = Start();
        EXPECT_EQ(Start(), listing);
        EXPECT_EQ(AutostartStoreOrdersFromIndexForTesting() - before, 2u);
    }
}

TEST_F(IndexedOrderTest, AFileTheIndexCanNoLongerHoldMovesTheLaterRecordsOfItsDirectoryUp) {
    Start();
    Start();  // from the index, which names the order
    // c's record is the first of the user's directory. Edited in place into an
    // entry left out for a reason read from the file, it has none in the next
    // index, whose order then names every later record of that directory one
    // place up: the start after that finds the order the journal names there.
    WriteUser("c.desktop", "Name=c\nExec=/usr/bin/c\nOnlyShowIn=KDE;\n");
    bool wrote = false;
    std::vector<std::string> listing = Start(nullptr, &wrote);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(listing, FullScan());
    EXPECT_EQ(Start(nullptr, &wrote), listing);
    EXPECT_FALSE(wrote);
}
