#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "AutostartStore.h"
#include "gtest/gtest.h"
#include "platform/files/DesktopEntry.h"
#include "platform/files/FileIO.h"

namespace {

class StoreTest : public ::testing::Test {
protected:
    TemporaryTree tree;
    AutostartStore *store = nullptr;

    void SetUp() override { MakeDirectory(tree.root + "/objects"); }
    void TearDown() override { AutostartStoreClose(store); }

    void Open() {
        AutostartStoreClose(store);
        store = nullptr;
        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
    }
    std::string User(const std::string &name) const {
        return tree.locations.userDirectory + "/" + name;
    }
    std::string System(int which, const std::string &name) const {
        return tree.locations.systemDirectories[which] + "/" + name;
    }
    std::string Object(const std::string &name) const { return tree.root + "/objects/" + name; }
    OSStatus Add(const std::string &path, bool hidden = false) {
        return AutostartStoreAdd(store, path.data(), path.size(), hidden, nullptr);
    }
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        EXPECT_EQ(AutostartStoreRefresh(store), noErr);
        for (size_t index = 0; index < AutostartStoreCount(store); index++) {
            paths.push_back(AutostartStoreGetItem(store, index)->path);
        }
        return paths;
    }
    std::optional<AutostartItem> Last() {
        return AutostartStoreGetItem(store, AutostartStoreCount(store) - 1);
    }
    // The arguments that the entry file's Exec runs, as literal text; for an
    // entry that runs the starter, those the starter runs.
    std::vector<std::string> ExecOf(const std::string &file) {
        std::string text = ReadTextFile(file);
        DesktopEntry entry;
        std::string raw;
        std::vector<std::string> arguments;
        std::vector<std::string> literals;
        EXPECT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr) << file;
        if (DesktopEntryGetString(&entry, kDesktopEntryGroup, "X-Tolvane-Exec", &raw) != noErr) {
            EXPECT_EQ(DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &raw), noErr);
        }
        EXPECT_EQ(DesktopExecParse(raw, &arguments), noErr) << raw;
        for (const std::string &argument : arguments) {
            std::string literal;
            EXPECT_EQ(DesktopExecToLiteral(argument, &literal), noErr) << raw;
            literals.push_back(literal);
        }
        return literals;
    }
    FileOperation faultKind = kFileOpen;  // what WithEveryFileFault makes fail now

    // Entry and temporary files of the user's directory.
    std::vector<std::string> UserFiles() { return ListDirectory(tree.locations.userDirectory); }
    // Starts again from an empty tree: no store, no entries, no state.
    void Clear() {
        AutostartStoreClose(store);
        store = nullptr;
        RemoveTree(tree.root + "/config");
        RemoveTree(tree.root + "/state");
        for (const std::string &directory : tree.locations.systemDirectories) {
            RemoveTree(directory);
            MakeDirectory(directory);
        }
    }
    // Runs act once for every call of the file layer that it makes, with that call
    // failing (each kind of call in turn, each with an errno it may really give),
    // from a state that prepare makes anew each time; check sees the status.
    template <typename Prepare, typename Act, typename Check>
    void WithEveryFileFault(Prepare prepare, Act act, Check check) {
        struct Kind {
            FileOperation operation;
            int error;
        };
        const Kind kinds[] = {
            {kFileOpen, EMFILE}, {kFileRead, EIO},    {kFileWrite, ENOSPC},
            {kFileSync, EIO},    {kFileRename, EIO},  {kFileRemove, EACCES},
            {kFileReadDirectory, EIO},
        };
        for (const Kind &kind : kinds) {
            for (int countdown = 1;; countdown++) {
                Clear();
                prepare();
                faultKind = kind.operation;
                FileFaultArmForTesting(kind.operation, countdown, kind.error);
                OSStatus status = act();
                bool struck = FileFaultStruckForTesting();
                FileFaultDisarmForTesting();
                SCOPED_TRACE("call kind " + std::to_string(kind.operation) + ", call " +
                             std::to_string(countdown));
                if (!struck) {
                    EXPECT_EQ(status, noErr);
                    break;
                }
                check(status);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
    void ExpectValid(const std::string &file) {
        std::string messages;
        EXPECT_TRUE(ValidateDesktopFile(tree.Environment(), file, &messages))
            << file << "\n"
            << ReadTextFile(file) << messages;
    }
};

const char kEntryHead[] = "[Desktop Entry]\nType=Application\n";

TEST_F(StoreTest, AwkwardPathsRoundTripThroughValidEntries) {
    const std::vector<std::string> &names = AwkwardNames();
    enum Kind { kDocument, kExecutable, kFolder };
    Open();
    for (const std::string &name : names) {
        for (Kind kind : {kDocument, kExecutable, kFolder}) {
            std::string directory = Object(std::to_string(kind));
            MakeDirectory(directory);
            std::string path = directory + "/" + name;
            if (name == "..") {
                if (kind != kFolder)
                    continue;
            } else if (kind == kFolder) {
                MakeDirectory(path);
            } else {
                WriteTextFile(path, "#!/bin/sh\n");
                chmod(path.c_str(), kind == kExecutable ? 0755 : 0644);
            }
            SCOPED_TRACE(path);
            ASSERT_EQ(Add(path, kind == kFolder), noErr);
            const std::optional<AutostartItem> item = Last();
            EXPECT_EQ(item->path, path);
            EXPECT_EQ(item->hidden, kind == kFolder);
            std::string fileName = item->file.substr(item->file.rfind('/') + 1);
            EXPECT_TRUE(
                std::regex_match(fileName, std::regex("[A-Za-z0-9_][A-Za-z0-9._-]*\\.desktop")))
                << fileName;
            EXPECT_EQ(item->file, User(fileName));
            ExpectValid(item->file);
            std::vector<std::string> expected = {path};
            if (kind != kExecutable) {
                expected = {"xdg-open", path};
            }
            EXPECT_EQ(ExecOf(item->file), expected);

            std::string file = item->file;
            ASSERT_EQ(AutostartStoreRemove(store, AutostartStoreCount(store) - 1), noErr);
            EXPECT_FALSE(FileExists(file));
        }
    }
    EXPECT_EQ(AutostartStoreCount(store), 0u);
    EXPECT_EQ(ListDirectory(tree.locations.userDirectory), std::vector<std::string>{});
}

TEST_F(StoreTest, RefusedPathsWriteNothing) {
    struct Case {
        std::string path;
        OSStatus status;
    };
    const std::string existing = Object("control");
    WriteTextFile(existing, "");
    const Case cases[] = {
        {"", kAgentErrPathNotAbsolute},
        {"relative/path", kAgentErrPathNotAbsolute},
        {Object("new\nline"), kAgentErrPathNotWritable},
        {Object("tab\there"), kAgentErrPathNotWritable},
        {Object("bad\xff\xfeutf8"), kAgentErrPathNotWritable},
        {Object("nothing-here"), kAgentErrPathNotFound},
        {existing + "/below-a-file", kAgentErrPathNotFound},
    };
    Open();
    std::string order = ReadTextFile(tree.locations.stateDirectory + "/order");
    for (const Case &item : cases) {
        if (item.status == kAgentErrPathNotWritable) {
            WriteTextFile(item.path, "");  // exists, but an entry cannot hold its name
        }
        size_t index = 99;
        EXPECT_EQ(AutostartStoreAdd(store, item.path.data(), item.path.size(), false, &index),
                  item.status)
            << item.path;
        EXPECT_EQ(index, 99u);
    }
    EXPECT_EQ(ListDirectory(tree.locations.userDirectory), std::vector<std::string>{});
    EXPECT_EQ(ReadTextFile(tree.locations.stateDirectory + "/order"), order);
    EXPECT_EQ(AutostartStoreRemove(store, 0), kAgentErrNoSuchItem);
}

TEST_F(StoreTest, ApplicationEntryStartsThatApplication) {
    MakeDirectory(tree.root + "/objects/apps");
    MakeDirectory(tree.root + "/objects/my app");
    std::string program = Object("my app/bin");
    WriteTextFile(program, "#!/bin/sh\n");
    chmod(program.c_str(), 0755);
    std::string application = Object("apps/my app.desktop");
    WriteTextFile(application, std::string(kEntryHead) +
                                   "Name=My \"App\"\n"
                                   "Exec=\"" + program + "\" --flag=50%% %U\n"
                                   "TryExec=" + program + "\n"
                                   "Icon=my-app\n"
                                   "NoDisplay=true\n");
    std::string document = Object("apps/text.desktop");  // a Link entry is a document
    WriteTextFile(document, "[Desktop Entry]\nType=Link\nName=T\nURL=https://example.org\n");
    // An application whose TryExec is missing would not start: nothing is written.
    std::string missing = Object("apps/missing.desktop");
    WriteTextFile(missing, std::string(kEntryHead) +
                               "Name=M\nExec=/nonexistent/m\nTryExec=/nonexistent/m\n");
    Open();
    ASSERT_EQ(Add(application, true), noErr);
    const std::optional<AutostartItem> item = Last();
    EXPECT_EQ(item->path, application);
    EXPECT_EQ(item->name, "My \"App\"");
    EXPECT_TRUE(item->hidden);
    ExpectValid(item->file);
    std::string text = ReadTextFile(item->file);
    // "50%" is read alike by no two sessions: the starter runs it, %U dropped.
    EXPECT_NE(text.find("X-Tolvane-Exec=\"" + program + "\" --flag=50%%\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("TryExec=" + EntryStarterPath() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;

    ASSERT_EQ(Add(document), noErr);
    EXPECT_EQ(ExecOf(Last()->file), (std::vector<std::string>{"xdg-open", document}));

    std::vector<std::string> before = ListDirectory(tree.locations.userDirectory);
    EXPECT_EQ(Add(missing), kAgentErrNotStartable);
    EXPECT_EQ(ListDirectory(tree.locations.userDirectory), before);
    EXPECT_EQ(AutostartStoreCount(store), 2u);
}

TEST_F(StoreTest, EffectiveEntriesFollowTheSameNameRule) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    WriteTextFile(System(0, "a.desktop"), std::string(kEntryHead) + "Name=A\nExec=/usr/bin/a\n");
    WriteTextFile(System(1, "a.desktop"), std::string(kEntryHead) + "Name=A2\nExec=/usr/bin/z\n");
    WriteTextFile(System(0, "b.desktop"),
                  std::string(kEntryHead) + "Name=B\nExec=sh -c \"echo hi\"\n");
    WriteTextFile(System(1, "c.desktop"),
                  std::string(kEntryHead) + "Name=C\nExec=/usr/bin/c\nNoDisplay=true\n");
    WriteTextFile(System(1, "d.desktop"), std::string(kEntryHead) + "Name=D\nExec=/usr/bin/d\n");
    WriteTextFile(User("d.desktop"),
                  std::string(kEntryHead) + "Name=D\nExec=/usr/bin/d\nHidden=true\n");
    WriteTextFile(System(1, "e.desktop"),
                  std::string(kEntryHead) + "Name=E\nExec=xdg-open \"/srv/my doc.pdf\"\n");
    WriteTextFile(User("f.desktop"), std::string(kEntryHead) + "Name=F\nExec=/usr/bin/f %U\n");
    WriteTextFile(System(0, "f.desktop"), std::string(kEntryHead) + "Name=F0\nExec=/usr/bin/f0\n");
    WriteTextFile(System(0, "broken.desktop"), "no group at all\n");
    WriteTextFile(System(0, "ignored.txt"), std::string(kEntryHead) + "Name=I\nExec=/bin/i\n");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/a", System(0, "b.desktop"),
                                                 "/srv/my doc.pdf", User("f.desktop")}));
    EXPECT_EQ(AutostartStoreGetItem(store, 0)->name, "A");
    EXPECT_FALSE(AutostartStoreGetItem(store, 0)->hidden);

    // A system item is switched off by a user override; the system file stays.
    std::string systemText = ReadTextFile(System(0, "a.desktop"));
    ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
    EXPECT_EQ(ReadTextFile(System(0, "a.desktop")), systemText);
    ExpectValid(User("a.desktop"));
    EXPECT_NE(ReadTextFile(User("a.desktop")).find("Hidden=true\n"), std::string::npos);
    // A user entry over a system one of the same name: deleting it would bring the
    // system entry back, so it becomes an override too.
    ASSERT_EQ(AutostartStoreRemove(store, 2), noErr);
    ExpectValid(User("f.desktop"));
    EXPECT_EQ(Paths(), (std::vector<std::string>{System(0, "b.desktop"), "/srv/my doc.pdf"}));

    Open();  // the overrides hold after a restart
    EXPECT_EQ(Paths(), (std::vector<std::string>{System(0, "b.desktop"), "/srv/my doc.pdf"}));
}

TEST_F(StoreTest, OrderKeepsNewItemsLastAndSurvivesRestarts) {
    WriteTextFile(Object("one"), "");
    WriteTextFile(Object("two"), "");
    WriteTextFile(Object("three"), "");
    WriteTextFile(System(0, "sys.desktop"), std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n");
    RemoveTree(tree.locations.systemDirectories[1]);  // appears only later
    Open();
    ASSERT_EQ(Add(Object("one")), noErr);
    ASSERT_EQ(Add(Object("two"), true), noErr);
    // Outside changes: an entry written by another tool (through a rename, as an
    // editor saves) and one in a system directory join the end when first seen.
    WriteTextFile(User(".partial"), std::string(kEntryHead) + "Name=O\nExec=/usr/bin/outside\n");
    ASSERT_EQ(rename(User(".partial").c_str(), User("outside.desktop").c_str()), 0);
    MakeDirectory(tree.locations.systemDirectories[1]);
    WriteTextFile(System(1, "late.desktop"),
                  std::string(kEntryHead) + "Name=L\nExec=/usr/bin/late\n");
    ASSERT_EQ(Add(Object("three")), noErr);
    const std::vector<std::string> expected = {"/usr/bin/s",    Object("one"),
                                               Object("two"),   "/usr/bin/outside",
                                               "/usr/bin/late", Object("three")};
    EXPECT_EQ(Paths(), expected);

    Open();
    EXPECT_EQ(Paths(), expected);
    EXPECT_TRUE(AutostartStoreGetItem(store, 2)->hidden);

    // Removing in the middle keeps the rest in order; an outside edit that
    // switches an entry off and an outside delete are seen by the next listing.
    ASSERT_EQ(AutostartStoreRemove(store, 1), noErr);
    WriteTextFile(System(1, "late.desktop"),
                  std::string(kEntryHead) + "Name=L\nExec=/usr/bin/late\nHidden=true\n");
    ASSERT_EQ(unlink(User("outside.desktop").c_str()), 0);
    const std::vector<std::string> after = {"/usr/bin/s", Object("two"), Object("three")};
    EXPECT_EQ(Paths(), after);
    Open();
    EXPECT_EQ(Paths(), after);
}

// A long journal: each line finds the file that counts for its name wherever it
// lies, lines that lead to no item are passed over, and what it does not name
// follows in file-name order; the start after keeps the journal it wrote.
TEST_F(StoreTest, ALongJournalKeepsItsOrder) {
    const int kCount = 20000;
    auto name = [](int number) {
        char text[32];
        snprintf(text, sizeof text, "n%05d.desktop", number);
        return std::string(text);
    };
    auto entry = [](const std::string &exec, const char *more = "") {
        return std::string(kEntryHead) + "Name=N\nExec=" + exec + "\n" + more;
    };
    Open();  // makes the directories
    std::string journal = "tolvane order 1\n";
    std::vector<std::string> expected;
    for (int number = kCount - 1; number >= 0; number--) {
        std::string exec = "/usr/bin/p" + std::to_string(number);
        if (number == 7) {
            WriteTextFile(System(0, name(number)), entry("/usr/bin/system"));
            exec = "/usr/bin/system";
        } else if (number == 11) {
            WriteTextFile(User(name(number)), entry(exec, "Hidden=true\n"));
        } else if (number % 1000 != 5) {
            WriteTextFile(User(name(number)), entry(exec));
        }
        journal += "+" + name(number) + "\n";  // missing files too
        if (number != 11 && number % 1000 != 5) {
            expected.push_back(exec);
        }
    }
    WriteTextFile(User("z-unnamed.desktop"), entry("/usr/bin/z"));
    WriteTextFile(User("a-unnamed.desktop"), entry("/usr/bin/a"));
    expected.push_back("/usr/bin/a");
    expected.push_back("/usr/bin/z");
    WriteTextFile(tree.locations.stateDirectory + "/order", journal);
    Open();
    EXPECT_EQ(Paths(), expected);
    Open();  // from the journal the first start wrote
    EXPECT_EQ(Paths(), expected);
}

// The store keeps what it wrote: the watch's report of its own new entry reads
// nothing again. A change from elsewhere right after the add, before any refresh,
// is still seen, whether it edits the entry in place (same size), replaces it or
// deletes it.
TEST_F(StoreTest, ChangesRightAfterAnAddAreSeenAndTheAddIsNotReadAgain) {
    WriteTextFile(Object("first"), "");
    WriteTextFile(Object("second"), "");
    Open();
    ASSERT_EQ(Add(Object("first")), noErr);
    int reads = FileFaultCallsForTesting(kFileRead);
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("first")}));
    EXPECT_EQ(FileFaultCallsForTesting(kFileRead), reads);

    struct Case {
        const char *change;
        void (*act)(const std::string &file);
        std::vector<std::string> names;  // of the items listed after
    };
    const Case cases[] = {
        {"edited in place",
         [](const std::string &file) {
             std::string text = ReadTextFile(file);
             size_t name = text.find("\nName=");
             ASSERT_NE(name, std::string::npos);
             text[name + 6] = text[name + 6] == 'Q' ? 'R' : 'Q';
             WriteTextFile(file, text);
         },
         {"first", "Qecond"}},
        {"replaced",
         [](const std::string &file) {
             WriteTextFile(file + ".new", std::string(kEntryHead) + "Name=Other\nExec=/usr/bin/o\n");
             ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
         },
         {"first", "Other"}},
        {"deleted", [](const std::string &file) { ASSERT_EQ(unlink(file.c_str()), 0); },
         {"first"}},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.change);
        ASSERT_EQ(Add(Object("second")), noErr);
        std::string file = Last()->file;
        one.act(file);
        std::vector<std::string> names;
        EXPECT_EQ(AutostartStoreRefresh(store), noErr);
        for (size_t index = 0; index < AutostartStoreCount(store); index++) {
            names.push_back(AutostartStoreGetItem(store, index)->name);
        }
        EXPECT_EQ(names, one.names);
        unlink(file.c_str());
        ASSERT_EQ(AutostartStoreRefresh(store), noErr);
    }
}

// An add's place is kept in its entry (X-Tolvane-Order), so the add needs no sync of
// the journal: when the journal loses the lines of the last adds (a crash before
// they reached the disk), a restart puts those items back in the order they were
// added, before entries that came from elsewhere. A stamp that is no number counts
// for nothing.
TEST_F(StoreTest, AddsKeepTheirPlaceInTheirEntries) {
    for (const char *name : {"zeta", "alpha", "mid"}) {
        WriteTextFile(Object(name), "");
    }
    const std::string order = tree.locations.stateDirectory + "/order";
    Open();
    ASSERT_EQ(Add(Object("zeta")), noErr);
    const std::string journalAfterFirst = ReadTextFile(order);
    ASSERT_EQ(Add(Object("alpha")), noErr);
    ASSERT_EQ(Add(Object("mid"), true), noErr);
    const std::vector<std::string> expected = {Object("zeta"), Object("alpha"), Object("mid")};
    EXPECT_EQ(Paths(), expected);
    for (const char *name : {"zeta", "alpha", "mid"}) {
        ExpectValid(User(std::string(name) + ".desktop"));
    }
    AutostartStoreClose(store);
    store = nullptr;

    WriteTextFile(order, journalAfterFirst);
    WriteTextFile(User("beta.desktop"), std::string(kEntryHead) + "Name=B\nExec=/usr/bin/beta\n");
    WriteTextFile(User("aaa.desktop"), std::string(kEntryHead) +
                                           "Name=A\nExec=/usr/bin/aaa\nX-Tolvane-Order=1x\n");
    Open();
    const std::vector<std::string> restarted = {Object("zeta"), Object("alpha"), Object("mid"),
                                                "/usr/bin/aaa", "/usr/bin/beta"};
    EXPECT_EQ(Paths(), restarted);
    EXPECT_TRUE(AutostartStoreGetItem(store, 2)->hidden);

    // Stamps keep rising across restarts: a new add goes last again.
    WriteTextFile(Object("late"), "");
    ASSERT_EQ(Add(Object("late")), noErr);
    AutostartStoreClose(store);
    store = nullptr;
    WriteTextFile(order, "tolvane order 1\n");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("zeta"), Object("alpha"), Object("mid"),
                                                 Object("late"), "/usr/bin/aaa",
                                                 "/usr/bin/beta"}));
}

// An add syncs its entry and the directory; the journal only when it holds a
// change that no entry records (here an entry that appeared from elsewhere).
TEST_F(StoreTest, AnAddSyncsTheJournalOnlyForOtherChanges) {
    WriteTextFile(Object("one"), "");
    WriteTextFile(Object("two"), "");
    Open();
    FileFaultArmForTesting(kFileSync, 3, EIO);
    EXPECT_EQ(Add(Object("one")), noErr);
    EXPECT_FALSE(FileFaultStruckForTesting());
    FileFaultDisarmForTesting();

    WriteTextFile(User("outside.desktop"), std::string(kEntryHead) + "Name=O\nExec=/usr/bin/o\n");
    ASSERT_EQ(AutostartStoreRefresh(store), noErr);
    FileFaultArmForTesting(kFileSync, 3, EIO);
    EXPECT_EQ(Add(Object("two")), kAgentErrStateStorage);  // the journal's sync failed: taken back
    EXPECT_TRUE(FileFaultStruckForTesting());
    FileFaultDisarmForTesting();
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("one"), "/usr/bin/o"}));
    ASSERT_EQ(Add(Object("two")), noErr);
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("one"), "/usr/bin/o", Object("two")}));
}

TEST_F(StoreTest, FreshNamesNeverReplaceOrShadowEntries) {
    WriteTextFile(Object("doc"), "");
    WriteTextFile(System(0, "doc.desktop"), std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n");
    Open();
    ASSERT_EQ(Add(Object("doc")), noErr);
    ASSERT_EQ(Add(Object("doc")), noErr);
    ASSERT_EQ(AutostartStoreCount(store), 3u);
    EXPECT_EQ(AutostartStoreGetItem(store, 0)->path, "/usr/bin/s");
    std::string first = AutostartStoreGetItem(store, 1)->file;
    std::string second = AutostartStoreGetItem(store, 2)->file;
    EXPECT_NE(first, second);
    EXPECT_NE(first, User("doc.desktop"));
    EXPECT_NE(second, User("doc.desktop"));
}

TEST_F(StoreTest, StartCleansLeftoversAndSurvivesABrokenOrder) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    MakeDirectory(tree.root + "/state");
    MakeDirectory(tree.locations.stateDirectory);
    WriteTextFile(User(".tolvane-tmp-123456789abc"), "[Desktop Entry]\nType=Appl");
    WriteTextFile(tree.locations.stateDirectory + "/.tolvane-tmp-000000000000", "+x");
    WriteTextFile(User("b.desktop"), std::string(kEntryHead) + "Name=B\nExec=/usr/bin/b\n");
    WriteTextFile(User("a.desktop"), std::string(kEntryHead) + "Name=A\nExec=/usr/bin/a\n");
    WriteTextFile(tree.locations.stateDirectory + "/order", "\x01\x02 not an order file\n+b");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    EXPECT_EQ(ListDirectory(tree.locations.userDirectory),
              (std::vector<std::string>{"a.desktop", "b.desktop"}));
    EXPECT_EQ(ListDirectory(tree.locations.stateDirectory), std::vector<std::string>{"order"});

    // The journal replays: a name removed and added again moves to the end; a torn
    // last line is ignored and the lines before it count.
    WriteTextFile(tree.locations.stateDirectory + "/order",
                  "tolvane order 1\n+a.desktop\n+b.desktop\n-a.desktop\n+a.desktop\n+c.des");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/b", "/usr/bin/a"}));
    WriteTextFile(tree.locations.stateDirectory + "/order", "tolvane order 1\n+b.desktop\n+a.des");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/b", "/usr/bin/a"}));
}

TEST_F(StoreTest, AStartKeepsACompactJournalAndMendsOneThatIsNot) {
    WriteTextFile(Object("one"), "");
    WriteTextFile(Object("two"), "");
    const std::string order = tree.locations.stateDirectory + "/order";
    Open();
    ASSERT_EQ(Add(Object("one")), noErr);
    ASSERT_EQ(Add(Object("two")), noErr);
    const std::string journal = ReadTextFile(order);
    struct stat before, after;
    ASSERT_EQ(stat(order.c_str(), &before), 0);
    Open();  // the journal holds this order and nothing else: the same file is kept
    ASSERT_EQ(stat(order.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadTextFile(order), journal);

    // A torn last line is written away at start, so that the next append is whole.
    WriteTextFile(order, journal + "+one.des");
    Open();
    EXPECT_EQ(ReadTextFile(order), journal);
    WriteTextFile(Object("three"), "");
    ASSERT_EQ(Add(Object("three")), noErr);
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("one"), Object("two"), Object("three")}));

    // As many lines as items, but one names a file that is gone and another item
    // is new: the journal is written again with the order listed.
    WriteTextFile(User("new.desktop"), std::string(kEntryHead) + "Name=N\nExec=/usr/bin/n\n");
    std::string lines = ReadTextFile(order);
    WriteTextFile(order, lines + "+gone.desktop\n");
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{Object("one"), Object("two"), Object("three"),
                                                 "/usr/bin/n"}));
    EXPECT_EQ(ReadTextFile(order), lines + "+new.desktop\n");
}

TEST_F(StoreTest, OddFilesAreNoItemsAndNeverBlock) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    ASSERT_EQ(mkfifo(User("fifo.desktop").c_str(), 0600), 0);
    WriteTextFile(User("huge.desktop"), std::string(kEntryHead) + "Name=H\nExec=/bin/h\n# " +
                                            std::string(2 * 1024 * 1024, 'x') + "\n");
    WriteTextFile(Object("target.desktop"),
                  std::string(kEntryHead) + "Name=T\nExec=/usr/bin/target\n");
    ASSERT_EQ(symlink(Object("target.desktop").c_str(), User("link.desktop").c_str()), 0);
    ASSERT_EQ(symlink("loop.desktop", User("loop.desktop").c_str()), 0);
    // A system entry under the name of a user file too large to read stays hidden
    // by it; one under the name of a pipe or a loop does not.
    WriteTextFile(System(0, "huge.desktop"), std::string(kEntryHead) + "Name=H\nExec=/bin/sh\n");
    WriteTextFile(System(0, "fifo.desktop"), std::string(kEntryHead) + "Name=F\nExec=/bin/f\n");
    WriteTextFile(System(0, "loop.desktop"), std::string(kEntryHead) + "Name=L\nExec=/bin/l\n");
    Open();
    std::vector<std::string> paths = Paths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/bin/f", "/bin/l", "/usr/bin/target"}));
}

TEST_F(StoreTest, RemovedDirectoriesAndJournalAreMadeAgain) {
    for (const char *name : {"one", "two", "three"}) {
        WriteTextFile(Object(name), "");
    }
    Open();
    ASSERT_EQ(Add(Object("one")), noErr);
    RemoveTree(tree.locations.userDirectory);
    EXPECT_EQ(Paths(), std::vector<std::string>{});
    ASSERT_EQ(Add(Object("two")), noErr);
    ASSERT_EQ(unlink((tree.locations.stateDirectory + "/order").c_str()), 0);
    ASSERT_EQ(Add(Object("three")), noErr);
    RemoveTree(tree.locations.stateDirectory);
    ASSERT_EQ(Add(Object("one")), noErr);
    const std::vector<std::string> expected = {Object("two"), Object("three"), Object("one")};
    EXPECT_EQ(Paths(), expected);
    Open();
    EXPECT_EQ(Paths(), expected);
}

TEST_F(StoreTest, UnwritableStateStillListsButRefusesChanges) {
    WriteTextFile(tree.root + "/state", "a file where the state directory should be");
    WriteTextFile(System(0, "s.desktop"), std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n");
    WriteTextFile(Object("doc"), "");
    Open();
    EXPECT_EQ(Paths(), std::vector<std::string>{"/usr/bin/s"});
    EXPECT_EQ(Add(Object("doc")), kAgentErrStateStorage);
    EXPECT_EQ(Paths(), std::vector<std::string>{"/usr/bin/s"});
    EXPECT_EQ(ListDirectory(tree.locations.userDirectory), std::vector<std::string>{});
}

TEST_F(StoreTest, WhatOneItemAddsToAListingIsBounded) {
    struct Case {
        std::string name;      // the file name, in the user's directory
        std::string keys;      // after Type=Application
        bool listed;
        size_t nameSize;       // of the listed name
    };
    const std::string longPath = "/" + std::string(kMaximumItemPathSize, 'p');  // one too many
    const std::string longestPath = "/" + std::string(kMaximumItemPathSize - 1, 'p');
    // A three-byte character across the cut, which must not be split.
    const std::string wide = std::string(kMaximumItemNameSize - 1, 'n') + "\xe2\x82\xac" + "tail";
    const Case cases[] = {
        {"a-huge-name.desktop", "Name=" + std::string(1000000, 'x') + "\nExec=/usr/bin/a\n", true,
         kMaximumItemNameSize},
        {"b-wide-name.desktop", "Name=" + wide + "\nExec=/usr/bin/b\n", true,
         kMaximumItemNameSize - 1},
        {"c-longest-path.desktop", "Name=C\nExec=" + longestPath + "\n", true, 1},
        {"d-long-exec.desktop", "Name=D\nExec=" + longPath + "\n", false, 0},
        {"e-long-own-path.desktop",
         "Name=E\nExec=/usr/bin/e\nX-Tolvane-Path=" + longPath + "\n", false, 0},
    };
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    std::vector<std::string> listed;
    for (const Case &item : cases) {
        WriteTextFile(User(item.name), std::string(kEntryHead) + item.keys);
        if (item.listed) {
            listed.push_back(item.name);
        }
    }
    // An entry too long to list still hides the system entry of its name.
    WriteTextFile(System(0, "d-long-exec.desktop"),
                  std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n");
    Open();
    ASSERT_EQ(AutostartStoreCount(store), listed.size());
    size_t index = 0;
    for (const Case &item : cases) {
        if (!item.listed) {
            continue;
        }
        const std::optional<AutostartItem> found = AutostartStoreGetItem(store, index++);
        EXPECT_EQ(found->file, User(item.name));
        EXPECT_EQ(found->name.size(), item.nameSize) << item.name;
        EXPECT_TRUE(DesktopTextIsValidUTF8(found->name.data(), found->name.size()));
        EXPECT_LE(found->path.size(), (size_t)kMaximumItemPathSize);
    }
    // The foreground log is told which entries are left out, and why.
    std::vector<std::string> skipped;
    CollectSkipLines(store, &skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "d-long-exec.desktop: the path it opens is longer than 4095 bytes",
                           "e-long-own-path.desktop: the path it opens is longer than 4095 bytes",
                       }));
}

TEST_F(StoreTest, RemovingAUserEntryOverASystemOneKeepsEveryOtherByte) {
    struct Case {
        std::string text;      // the user's entry
        std::string expected;  // once removed
        mode_t mode;
    };
    const std::string rich =
        "# written by hand\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Mine\n"
        "Name[de]=Meins\n"
        "Comment = spaced  \n"
        "Exec=/usr/bin/mine --flag\n"
        "NotShowIn=KDE;\n"
        "Actions=New;\n"
        "\n"
        "[Desktop Action New]\n"
        "Name=New\n"
        "Exec=/usr/bin/mine --new\n"
        "Hidden=keep-this-one\n";
    std::string richHidden = rich;
    richHidden.insert(richHidden.find("Actions=New;\n") + 13, "Hidden=true\n");
    const Case cases[] = {
        {rich, richHidden, 0644},
        {"[Desktop Entry]\r\nType=Application\r\nName=W\r\nExec=/usr/bin/w\r\nHidden = false \r\n",
         "[Desktop Entry]\r\nType=Application\r\nName=W\r\nExec=/usr/bin/w\r\nHidden = true\r\n",
         0600},
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/n\nName=N",  // no last line end
         "[Desktop Entry]\nType=Application\nExec=/usr/bin/n\nName=N\nHidden=true\n", 0640},
        {"[Desktop Entry]\nHidden=false\nType=Application\nHidden=0\nExec=/usr/bin/r\n",
         "[Desktop Entry]\nHidden=true\nType=Application\nHidden=true\nExec=/usr/bin/r\n", 0644},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.text);
        Clear();
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        const std::string system = std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n";
        WriteTextFile(System(0, "mine.desktop"), system);
        WriteTextFile(User("mine.desktop"), item.text);
        ASSERT_EQ(chmod(User("mine.desktop").c_str(), item.mode), 0);
        Open();
        ASSERT_EQ(AutostartStoreCount(store), 1u);
        EXPECT_EQ(AutostartStoreGetItem(store, 0)->file, User("mine.desktop"));
        ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
        EXPECT_EQ(ReadTextFile(User("mine.desktop")), item.expected);
        struct stat status;
        ASSERT_EQ(stat(User("mine.desktop").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, item.mode);
        EXPECT_EQ(ReadTextFile(System(0, "mine.desktop")), system);
        EXPECT_EQ(Paths(), std::vector<std::string>{});
        Open();
        EXPECT_EQ(Paths(), std::vector<std::string>{});
    }
}

// What holds no entry under a system entry's name (a link to nothing, to itself or
// to a directory, a pipe, a directory itself) hides nothing, as for the session's
// readers; removing the system entry replaces it, never writing through a link. A
// link to a file is the user's entry. A directory is not ours to replace: the
// removal says what is in the way and leaves it as it was.
TEST_F(StoreTest, ALinkNamedLikeASystemEntryIsReplacedNeverWrittenThrough) {
    enum Kind { kMissing, kFile, kDirectory, kPipe, kFolder };
    struct Case {
        std::string target;  // of the link in the user's directory; relative to it or absolute
        Kind kind;           // what the target is (kPipe, kFolder: no link, but that kind)
    };
    const Case cases[] = {
        {"missing.desktop", kMissing},
        {tree.root + "/nowhere/at/all.desktop", kMissing},
        {"s.desktop", kMissing},  // a loop
        {tree.root + "/objects/folder.desktop", kDirectory},
        {"", kPipe},
        {"", kFolder},
        {tree.root + "/objects/real.desktop", kFile},
    };
    const std::string system = std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n";
    const std::string real = std::string(kEntryHead) + "Name=R\nExec=/usr/bin/real\n";
    for (const Case &item : cases) {
        SCOPED_TRACE(item.target + " " + std::to_string(item.kind));
        Clear();
        MakeDirectory(tree.root + "/objects");
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        WriteTextFile(System(0, "s.desktop"), system);
        if (item.kind == kFile) {
            WriteTextFile(item.target, real);
        } else if (item.kind == kDirectory) {
            MakeDirectory(item.target);
        }
        if (item.kind == kPipe) {
            ASSERT_EQ(mkfifo(User("s.desktop").c_str(), 0600), 0);
        } else if (item.kind == kFolder) {
            MakeDirectory(User("s.desktop"));
            WriteTextFile(User("s.desktop/kept"), "kept");
        } else {
            ASSERT_EQ(symlink(item.target.c_str(), User("s.desktop").c_str()), 0);
        }
        Open();
        ASSERT_EQ(Paths(), std::vector<std::string>{item.kind == kFile ? "/usr/bin/real"
                                                                       : "/usr/bin/s"});
        if (item.kind == kFolder) {
            EXPECT_EQ(AutostartStoreRemove(store, 0), kAgentErrNameInTheWay);
            EXPECT_EQ(ListDirectory(User("s.desktop")), std::vector<std::string>{"kept"});
            EXPECT_EQ(ReadTextFile(User("s.desktop/kept")), "kept");
            EXPECT_EQ(Paths(), std::vector<std::string>{"/usr/bin/s"});
            continue;
        }
        ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
        struct stat status;
        ASSERT_EQ(lstat(User("s.desktop").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));  // the link itself was replaced
        EXPECT_NE(ReadTextFile(User("s.desktop")).find("Hidden=true"), std::string::npos);
        std::string target = item.target[0] == '/' ? item.target : User(item.target);
        if (item.kind == kFile) {
            EXPECT_EQ(ReadTextFile(target), real);
        } else if (item.kind == kDirectory) {
            EXPECT_EQ(ListDirectory(target), std::vector<std::string>{});
        } else if (item.kind == kMissing && target != User("s.desktop")) {
            EXPECT_FALSE(FileExists(target));
        }
        EXPECT_EQ(ReadTextFile(System(0, "s.desktop")), system);
        EXPECT_EQ(Paths(), std::vector<std::string>{});
        Open();
        EXPECT_EQ(Paths(), std::vector<std::string>{});
    }
}

TEST_F(StoreTest, ReadsThatFailForNowKeepTheListAndTheJournal) {
    struct Case {
        FileOperation operation;
        int countdown;  // which call of that kind fails
        bool rescan;    // a directory appears, so every directory is read again
    };
    // The open of the changed file itself (after that of its directory); the
    // listing of the user's directory during a rescan.
    const Case shapes[] = {{kFileOpen, 2, false}, {kFileRead, 1, false},
                           {kFileReadDirectory, 1, true}, {kFileOpen, 1, true}};
    const int errors[] = {EMFILE, ENFILE, ENOMEM, EIO, EINTR, EAGAIN};
    const std::string order = tree.locations.stateDirectory + "/order";
    for (const Case &shape : shapes) {
        for (int error : errors) {
            SCOPED_TRACE("kind " + std::to_string(shape.operation) + " errno " +
                         std::to_string(error));
            Clear();
            MakeDirectory(tree.root + "/config");
            MakeDirectory(tree.locations.userDirectory);
            RemoveTree(tree.locations.systemDirectories[1]);
            WriteTextFile(User("b.desktop"), std::string(kEntryHead) + "Name=B\nExec=/usr/bin/b\n");
            WriteTextFile(User("a.desktop"), std::string(kEntryHead) + "Name=A\nExec=/usr/bin/a\n");
            Open();
            const std::vector<std::string> paths = {"/usr/bin/a", "/usr/bin/b"};
            ASSERT_EQ(Paths(), paths);
            const std::string journal = ReadTextFile(order);
            if (shape.rescan) {
                MakeDirectory(tree.locations.systemDirectories[1]);
            } else {
                WriteTextFile(User("a.desktop"),
                              std::string(kEntryHead) + "Name=A\nExec=/usr/bin/a\n# edited\n");
            }
            FileFaultArmForTesting(shape.operation, shape.countdown, error);
            // An interrupted read, of a file or of a directory, is simply made again.
            bool retried =
                (shape.operation == kFileRead || shape.operation == kFileReadDirectory) &&
                error == EINTR;
            EXPECT_EQ(AutostartStoreRefresh(store), retried ? noErr : kAgentErrReadFailed);
            EXPECT_TRUE(FileFaultStruckForTesting());
            FileFaultDisarmForTesting();
            ASSERT_EQ(AutostartStoreCount(store), 2u);
            EXPECT_EQ(AutostartStoreGetItem(store, 0)->path, "/usr/bin/a");
            EXPECT_EQ(AutostartStoreGetItem(store, 1)->path, "/usr/bin/b");
            EXPECT_EQ(ReadTextFile(order), journal);
            EXPECT_EQ(AutostartStoreRemove(store, 5), kAgentErrNoSuchItem);  // read again: fine
            EXPECT_EQ(Paths(), paths);
            EXPECT_EQ(ReadTextFile(order), journal);
        }
    }
}

TEST_F(StoreTest, ARescanKeepsThePlacesOfTheItemsThatStayAndAddsTheNewAtTheEnd) {
    WriteTextFile(Object("one"), "");
    WriteTextFile(Object("two"), "");
    WriteTextFile(Object("three"), "");
    RemoveTree(tree.locations.systemDirectories[1]);
    Open();
    ASSERT_EQ(Add(Object("two")), noErr);
    ASSERT_EQ(Add(Object("three")), noErr);
    ASSERT_EQ(Add(Object("one")), noErr);  // not in file-name order
    const std::string three = AutostartStoreGetItem(store, 1)->file;
    // A directory appears (every directory is read again), with an entry of its own;
    // one of ours is no item any more.
    WriteTextFile(three, std::string(kEntryHead) + "Name=T\nExec=/usr/bin/t\nHidden=true\n");
    MakeDirectory(tree.locations.systemDirectories[1]);
    WriteTextFile(System(1, "zz.desktop"), std::string(kEntryHead) + "Name=Z\nExec=/usr/bin/z\n");
    const std::vector<std::string> expected = {Object("two"), Object("one"), "/usr/bin/z"};
    EXPECT_EQ(Paths(), expected);
    AutostartStoreClose(store);
    store = nullptr;
    Open();
    EXPECT_EQ(Paths(), expected);
}

TEST_F(StoreTest, AStartThatCannotReadEverythingRewritesNothing) {
    WriteTextFile(Object("one"), "");
    WriteTextFile(Object("two"), "");
    const std::string order = tree.locations.stateDirectory + "/order";
    Open();
    ASSERT_EQ(Add(Object("two")), noErr);
    ASSERT_EQ(Add(Object("one")), noErr);  // not in file-name order
    AutostartStoreClose(store);
    store = nullptr;
    const std::string journal = ReadTextFile(order);
    const std::vector<std::string> expected = {Object("two"), Object("one")};
    for (FileOperation operation : {kFileOpen, kFileRead, kFileReadDirectory}) {
        for (int countdown = 1;; countdown++) {
            SCOPED_TRACE("kind " + std::to_string(operation) + " call " + std::to_string(countdown));
            FileFaultArmForTesting(operation, countdown, EMFILE);
            OSStatus status = AutostartStoreOpen(&tree.locations, &store);
            bool struck = FileFaultStruckForTesting();
            FileFaultDisarmForTesting();
            if (status == noErr) {
                EXPECT_EQ(Paths(), expected);
            } else {
                EXPECT_EQ(status, kAgentErrReadFailed);
                EXPECT_EQ(store, nullptr);
            }
            EXPECT_EQ(ReadTextFile(order), journal);
            AutostartStoreClose(store);
            store = nullptr;
            if (!struck) {
                break;
            }
        }
    }
    Open();
    EXPECT_EQ(Paths(), expected);
}

// Makes an outside entry appear and go again, count times: each a line of the
// journal, so that the journal outgrows the items.
void ChurnJournal(StoreTest *test, AutostartStore *store, const std::string &file, int count) {
    for (int round = 0; round < count; round++) {
        WriteTextFile(file, std::string(kEntryHead) + "Name=C\nExec=/usr/bin/churn\n");
        ASSERT_EQ(AutostartStoreRefresh(store), noErr);
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(AutostartStoreRefresh(store), noErr);
    }
    (void)test;
}

TEST_F(StoreTest, EveryFailingFileCallLeavesAnAddUndoneAndNothingLost) {
    // The add also compacts the journal, which holds far more lines than items.
    const std::string order = tree.locations.stateDirectory + "/order";
    const std::vector<std::string> before = {Object("one"), Object("two")};
    std::vector<std::string> after = before;
    after.push_back(Object("three"));
    auto prepare = [&] {
        MakeDirectory(tree.root + "/objects");
        for (const char *name : {"one", "two", "three"}) {
            WriteTextFile(Object(name), "");
        }
        Open();
        ASSERT_EQ(Add(Object("one")), noErr);
        ASSERT_EQ(Add(Object("two")), noErr);
        ChurnJournal(this, store, User("churn.desktop"), 130);
    };
    auto add = [&] { return Add(Object("three")); };
    WithEveryFileFault(prepare, add, [&](OSStatus status) {
        // A failure that the store could step around (a directory it makes when
        // missing) still adds; any other leaves the items and files as they were.
        std::vector<std::string> files = {"one.desktop", "two.desktop"};
        if (status == noErr) {
            files.insert(files.begin() + 1, "three.desktop");
        } else {
            EXPECT_TRUE(status == kAgentErrStorage || status == kAgentErrStateStorage) << status;
        }
        std::vector<std::string> expected = status == noErr ? after : before;
        EXPECT_EQ(Paths(), expected);
        EXPECT_EQ(UserFiles(), files);
        Open();
        EXPECT_EQ(Paths(), expected);
    });
    // Without a fault the add compacted the journal.
    EXPECT_EQ(Paths(), after);
    EXPECT_EQ(ReadTextFile(order),
              "tolvane order 1\n+one.desktop\n+two.desktop\n+three.desktop\n");
    Open();
    EXPECT_EQ(Paths(), after);
}

TEST_F(StoreTest, EveryFailingFileCallLeavesARemoveUndoneOrDone) {
    struct Case {
        size_t index;                     // the item removed
        std::vector<std::string> after;  // the items once it is
        std::vector<std::string> files;  // the user's files once it is
    };
    // Deleting a user entry, and switching off a system entry with an override.
    const Case cases[] = {
        {1, {"/usr/bin/s"}, {}},
        {0, {Object("doc")}, {"doc.desktop", "sys.desktop"}},
    };
    const std::vector<std::string> before = {"/usr/bin/s", Object("doc")};
    for (const Case &item : cases) {
        SCOPED_TRACE("removing item " + std::to_string(item.index));
        WithEveryFileFault(
            [&] {
                MakeDirectory(tree.root + "/objects");
                WriteTextFile(Object("doc"), "");
                WriteTextFile(System(0, "sys.desktop"),
                              std::string(kEntryHead) + "Name=S\nExec=/usr/bin/s\n");
                Open();
                ASSERT_EQ(Add(Object("doc")), noErr);
            },
            [&] { return AutostartStoreRemove(store, item.index); },
            [&](OSStatus status) {
                // Done, or not done: a file that could not be read for now, or a
                // write that failed, leaves the items as they were. Only a sync
                // that fails once the change is made leaves it made.
                std::vector<std::string> paths = Paths();
                if (status == noErr) {
                    EXPECT_EQ(paths, item.after);
                } else {
                    EXPECT_TRUE(status == kAgentErrStorage || status == kAgentErrStateStorage ||
                                status == kAgentErrReadFailed)
                        << status;
                    EXPECT_TRUE(paths == before || (faultKind == kFileSync && paths == item.after))
                        << paths.size();
                }
                for (const std::string &file : UserFiles()) {
                    EXPECT_TRUE(HasEntrySuffix(file)) << file;  // no temporary is left
                }
                Open();
                EXPECT_EQ(Paths(), paths);
            });
        EXPECT_EQ(Paths(), item.after);
        EXPECT_EQ(UserFiles(), item.files);
    }
}

TEST_F(StoreTest, NamesTakenDuringAnAddAndHardLinksWhereRenameCannotRefuse) {
    struct Case {
        int error;            // what renameat2 answers; EINVAL: no RENAME_NOREPLACE
        bool takenMeanwhile;  // another program writes doc.desktop just before it
        std::string expected;
    };
    const Case cases[] = {
        {0, true, "doc-2.desktop"},
        {EINVAL, false, "doc.desktop"},
        {EINVAL, true, "doc-2.desktop"},
        {ENOSYS, true, "doc-2.desktop"},
    };
    const std::string foreign = std::string(kEntryHead) + "Name=Theirs\nExec=/usr/bin/theirs\n";
    struct Context {
        std::string path;
        std::string contents;
        bool write;
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(std::to_string(item.error) + (item.takenMeanwhile ? " taken" : ""));
        Clear();
        MakeDirectory(tree.root + "/objects");
        WriteTextFile(Object("doc"), "");
        Open();
        Context context = {User("doc.desktop"), foreign, item.takenMeanwhile};
        FileFaultArmForTesting(kFileRename, 1, item.error, [](void *opaque) {
            auto *other = static_cast<Context *>(opaque);
            if (other->write) {
                WriteTextFile(other->path, other->contents);
            }
        }, &context);
        size_t index = 99;
        ASSERT_EQ(AutostartStoreAdd(store, Object("doc").data(), Object("doc").size(), false,
                                    &index),
                  noErr);
        EXPECT_TRUE(FileFaultStruckForTesting());
        FileFaultDisarmForTesting();
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(AutostartStoreGetItem(store, 0)->file, User(item.expected));
        if (item.takenMeanwhile) {
            EXPECT_EQ(ReadTextFile(User("doc.desktop")), foreign);  // theirs, untouched
            EXPECT_EQ(Paths(), (std::vector<std::string>{Object("doc"), "/usr/bin/theirs"}));
        } else {
            EXPECT_EQ(Paths(), std::vector<std::string>{Object("doc")});
        }
        std::vector<std::string> files = UserFiles();
        EXPECT_EQ(files.size(), item.takenMeanwhile ? 2u : 1u);  // no temporary left
        ExpectValid(User(item.expected));
        EXPECT_EQ(ExecOf(User(item.expected)), (std::vector<std::string>{"xdg-open", Object("doc")}));
    }
}

}  // namespace

namespace {

// Booleans read as the sessions read them: "1" and a trailing space are true, so
// such entries are switched off (and switch off the system entry they shadow);
// "yes" is no boolean to GLib, so GNOME's session starts that entry and it is
// listed there, while systemd's generator, which other desktops start entries
// through, reads it as true.
TEST_F(StoreTest, BooleansReadAsTheSessionsReadThem) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    WriteTextFile(User("one.desktop"), std::string(kEntryHead) + "Name=1\nExec=/bin/true\nHidden=1\n");
    WriteTextFile(User("space.desktop"),
                  std::string(kEntryHead) + "Name=S\nExec=/bin/true\nHidden=true \n");
    WriteTextFile(System(0, "space.desktop"), std::string(kEntryHead) + "Name=S0\nExec=/bin/s\n");
    WriteTextFile(User("yes.desktop"),
                  std::string(kEntryHead) + "Name=Y\nExec=/usr/bin/yes\nHidden=yes\n");
    WriteTextFile(User("flag.desktop"),
                  std::string(kEntryHead) + "Name=F\nExec=/usr/bin/flag\nX-Tolvane-Hidden=1 \n");
    WriteTextFile(User("nodisplay.desktop"),
                  std::string(kEntryHead) + "Name=N\nExec=/bin/true\nNoDisplay=1\n");
    SessionDesktopsFromVariable("GNOME", &tree.locations.desktops);
    Open();
    ASSERT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/flag", "/usr/bin/yes"}));
    EXPECT_TRUE(AutostartStoreGetItem(store, 0)->hidden);
    EXPECT_FALSE(AutostartStoreGetItem(store, 1)->hidden);
    SessionDesktopsFromVariable("KDE", &tree.locations.desktops);
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/flag"}));
}

}  // namespace

namespace {

// Entries that an earlier agent wrote for documents and folders held the path
// quoted in Exec; they keep listing with the same path and are never rewritten.
TEST_F(StoreTest, EarlierEntriesKeepTheirPathAndTheirText) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    const std::string document = Object("it\"s $5 50%.pdf");
    const std::string folder = Object("back\\slash");
    WriteTextFile(document, "");
    MakeDirectory(folder);
    const std::string documentEntry = std::string(kEntryHead) +
                                      "Name=it\"s $5 50%.pdf\n"
                                      "Exec=xdg-open \"" + tree.root +
                                      "/objects/it\\\\\"s \\\\$5 50%%.pdf\"\n"
                                      "X-Tolvane-Path=" + document + "\n"
                                      "X-Tolvane-Hidden=false\n";
    const std::string folderEntry = std::string(kEntryHead) +
                                    "Name=back\\\\slash\n"
                                    "Exec=xdg-open \"" + tree.root +
                                    "/objects/back\\\\\\\\slash\"\n"
                                    "X-Tolvane-Path=" + tree.root + "/objects/back\\\\slash\n"
                                    "X-Tolvane-Hidden=true\n";
    WriteTextFile(User("document.desktop"), documentEntry);
    WriteTextFile(User("folder.desktop"), folderEntry);
    ExpectValid(User("document.desktop"));
    ExpectValid(User("folder.desktop"));
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{document, folder}));
    EXPECT_TRUE(AutostartStoreGetItem(store, 1)->hidden);
    WriteTextFile(Object("new"), "");
    ASSERT_EQ(Add(Object("new")), noErr);
    Open();
    EXPECT_EQ(Paths(), (std::vector<std::string>{document, folder, Object("new")}));
    EXPECT_EQ(ReadTextFile(User("document.desktop")), documentEntry);
    EXPECT_EQ(ReadTextFile(User("folder.desktop")), folderEntry);
}

// A system entry that this session leaves out still starts somewhere (NoDisplay
// ones even here): removing the user's item over it writes an override rather
// than bringing it back.
TEST_F(StoreTest, RemovingOverAnEntryTheListLeavesOutKeepsItOff) {
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    WriteTextFile(System(0, "quiet.desktop"),
                  std::string(kEntryHead) + "Name=Q\nExec=/usr/bin/q\nNoDisplay=true\n");
    WriteTextFile(User("quiet.desktop"), std::string(kEntryHead) + "Name=Q\nExec=/usr/bin/mine\n");
    Open();
    ASSERT_EQ(Paths(), std::vector<std::string>{"/usr/bin/mine"});
    ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
    EXPECT_NE(ReadTextFile(User("quiet.desktop")).find("Hidden=true\n"), std::string::npos);
    EXPECT_EQ(Paths(), std::vector<std::string>{});
}

// Switching an item off keeps everything of it: its entry (every other byte and the
// permissions of the user's own file; a system file untouched, with an override of
// ours over it), its hidden flag, and its place, across a restart; every session
// skips it (Hidden=true). Switching it on brings all of it back.
TEST_F(StoreTest, DisablingKeepsTheEntryAndItsPlaceAndEnablingBringsItBack) {
    enum Kind { kUserOwn, kUserOverSystem, kSystem };
    const std::string own = "# by hand\n[Desktop Entry]\r\nType=Application\r\nName=Mine\r\n"
                            "Exec=/usr/bin/mine\r\nX-Tolvane-Hidden=true\r\n\r\n[Other]\r\nHidden=x\r\n";
    const std::string system = std::string(kEntryHead) + "Name=S\nExec=/usr/bin/mine\n"
                               "X-Tolvane-Hidden=true\n";
    for (Kind kind : {kUserOwn, kUserOverSystem, kSystem}) {
        SCOPED_TRACE(kind);
        Clear();
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        if (kind != kSystem) {
            WriteTextFile(User("mine.desktop"), own);
            ASSERT_EQ(chmod(User("mine.desktop").c_str(), 0640), 0);
        }
        if (kind != kUserOwn) {
            WriteTextFile(System(0, "mine.desktop"), system);
        }
        std::string entryFile = kind == kSystem ? System(0, "mine.desktop") : User("mine.desktop");
        Open();
        WriteTextFile(Object("after"), "");
        ASSERT_EQ(Add(Object("after")), noErr);
        ASSERT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/mine", Object("after")}));

        // Named by what it opens or by its entry file, not by anything else.
        std::vector<std::string> names;
        AutostartStoreFindNamed(store, "/usr//bin/./mine", false, &names);
        EXPECT_EQ(names, std::vector<std::string>{"mine.desktop"});
        AutostartStoreFindNamed(store, entryFile, false, &names);
        EXPECT_EQ(names, std::vector<std::string>{"mine.desktop"});
        AutostartStoreFindNamed(store, "/usr/bin", false, &names);
        EXPECT_TRUE(names.empty());

        ASSERT_EQ(AutostartStoreDisableNamed(store, "mine.desktop"), noErr);
        EXPECT_EQ(Paths(), std::vector<std::string>{Object("after")});
        std::string disabled = ReadTextFile(User("mine.desktop"));
        if (kind == kSystem) {
            EXPECT_EQ(ReadTextFile(System(0, "mine.desktop")), system);
            for (const char *line : {"Hidden=true\n", "Name=S\n", "Exec=/usr/bin/mine\n",
                                     "Type=Application\n"}) {
                EXPECT_NE(disabled.find(line), std::string::npos) << line << disabled;
            }
        } else {
            std::string expected = own;
            expected.insert(expected.find("\r\n\r\n[Other]") + 2,
                            "Hidden=true\r\nX-Tolvane-Disabled=true\r\n");
            EXPECT_EQ(disabled, expected);
            struct stat status;
            ASSERT_EQ(stat(User("mine.desktop").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0640u);
        }
        // Off, it is no item to remove or to switch off again, and it stays off.
        EXPECT_EQ(AutostartStoreDisableNamed(store, "mine.desktop"), kAgentErrNoSuchItem);
        EXPECT_EQ(AutostartStoreRemoveNamed(store, "mine.desktop"), kAgentErrNoSuchItem);
        AutostartStoreFindNamed(store, entryFile, true, &names);
        EXPECT_EQ(names, std::vector<std::string>{"mine.desktop"});
        WriteTextFile(Object("later"), "");
        ASSERT_EQ(Add(Object("later")), noErr);
        Open();
        EXPECT_EQ(Paths(), (std::vector<std::string>{Object("after"), Object("later")}));

        ASSERT_EQ(AutostartStoreEnableNamed(store, "mine.desktop"), noErr);
        EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/mine", Object("after"),
                                                     Object("later")}));
        EXPECT_TRUE(AutostartStoreGetItem(store, 0)->hidden);
        EXPECT_EQ(AutostartStoreGetItem(store, 0)->file, entryFile);
        if (kind == kSystem) {
            EXPECT_EQ(access(User("mine.desktop").c_str(), F_OK), -1);
        } else {
            EXPECT_EQ(ReadTextFile(User("mine.desktop")), own);
        }
        EXPECT_EQ(AutostartStoreEnableNamed(store, "mine.desktop"), kAgentErrNoSuchItem);
        Open();
        EXPECT_EQ(Paths(), (std::vector<std::string>{"/usr/bin/mine", Object("after"),
                                                     Object("later")}));
    }
}

// A system entry removed and then added back, by what it opens or by its file,
// counts again in place of the override: no copy beside it. One asked for with
// another hidden flag, or for a desktop that would not list the system entry, is
// a new entry of its own.
TEST_F(StoreTest, AddingBackARemovedSystemEntryLiftsTheOverride) {
    WriteTextFile(Object("program"), "#!/bin/sh\n");
    ASSERT_EQ(chmod(Object("program").c_str(), 0755), 0);
    const std::string system =
        std::string(kEntryHead) + "Name=P\nExec=" + Object("program") + "\nOnlyShowIn=KDE;\n";
    struct {
        std::string added;
        bool hidden;
        const char *addedFor;  // the desktop of the add; removed for KDE
        bool lifted;
    } cases[] = {
        {Object("program"), false, "KDE", true},
        {System(0, "program.desktop"), false, "KDE", true},
        {Object("program"), true, "KDE", false},
        {Object("program"), false, "GNOME", false},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.added + (item.hidden ? " hidden " : " ") + item.addedFor);
        Clear();
        WriteTextFile(System(0, "program.desktop"), system);
        SessionDesktopsFromVariable("KDE", &tree.locations.desktops);
        Open();
        ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
        ASSERT_EQ(UserFiles(), std::vector<std::string>{"program.desktop"});
        SessionDesktops addedFor;
        SessionDesktopsFromVariable(item.addedFor, &addedFor);
        AutostartStoreSetDesktops(store, &addedFor);
        size_t index = 99;
        ASSERT_EQ(AutostartStoreAdd(store, item.added.data(), item.added.size(), item.hidden,
                                    &index),
                  noErr);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(AutostartStoreCount(store), 1u);
        EXPECT_EQ(AutostartStoreGetItem(store, 0)->file,
                  item.lifted ? System(0, "program.desktop") : User("program-2.desktop"));
        EXPECT_EQ(UserFiles().size(), item.lifted ? 0u : 2u);
        EXPECT_EQ(ReadTextFile(System(0, "program.desktop")), system);
    }
}

}  // namespace
