// Which entries the session starts: our rules on a table of entries and
// desktops, checked against what the readers that sessions use decide on the
// same files (GLib as GNOME's session reads them, systemd's autostart generator,
// dex).
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "platform/files/DesktopEntry.h"
#include "AutostartStore.h"
#include "SessionRules.h"
#include "gtest/gtest.h"

namespace {

// The desktops of the table, as XDG_CURRENT_DESKTOP holds them ("" is unset).
const std::vector<std::string> kDesktops = {"GNOME", "KDE", "XFCE", "", "ubuntu:GNOME",
                                            "XFCE:GNOME"};

// One character per desktop of kDesktops: what our rules answer.
//   S  a login item            n  started, but NoDisplay=true keeps it off the list
//   p  X-GNOME-Autostart-Phase h  Hidden            y  not Type=Application
//   o  OnlyShowIn              x  NotShowIn         g  X-GNOME-Autostart-enabled=false
//   t  TryExec missing         r  no entry at all: the file does not read
//   f  [Desktop Entry] is not the first group
struct Row {
    const char *name;
    const char *body;  // after "[Desktop Entry]\nName=...\nExec=/bin/true\n" (or at @HEAD@)
    const char *verdicts;
    // Where a reader decides otherwise than our verdict implies: "reader:desktop"
    // or "reader:*"; "dex:skip" keeps the row out of dex's directory, because dex
    // stops starting anything at all when it meets the row.
    std::set<std::string> differences;
};

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        {"plain", "Type=Application\n", "SSSSSS", {}},
        {"only-kde", "Type=Application\nOnlyShowIn=KDE;\n", "oSoooo", {"dex:"}},
        {"not-gnome", "Type=Application\nNotShowIn=GNOME;\n", "xSSSxx", {}},
        // GNOME's session honours its switch; the generator and dex do not.
        {"gnome-off",
         "Type=Application\nX-GNOME-Autostart-enabled=false\n",
         "gSSSgg",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:GNOME"}},
        {"gnome-off-zero",
         "Type=Application\nX-GNOME-Autostart-enabled=0 \n",
         "gSSSgg",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:GNOME"}},
        {"gnome-on", "Type=Application\nX-GNOME-Autostart-enabled=true\n", "SSSSSS", {}},
        {"tryexec-missing", "Type=Application\nTryExec=/nonexistent/program\n", "tttttt", {}},
        {"tryexec-on-path", "Type=Application\nTryExec=sh\n", "SSSSSS", {}},
        // dex takes any file; GLib and the generator want an executable one.
        {"tryexec-not-executable",
         "Type=Application\nTryExec=@TREE@/plain-file\n",
         "tttttt",
         {"dex:*"}},
        // An empty TryExec names nothing for GLib and dex; the generator finds no
        // program in it.
        {"tryexec-empty",
         "Type=Application\nTryExec=\n",
         "StttSS",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:KDE", "dex:XFCE",
          "dex:"}},
        {"phase", "Type=Application\nX-GNOME-Autostart-Phase=Initialization\n", "pppppp", {}},
        {"nodisplay", "Type=Application\nNoDisplay=true\n", "nnnnnn", {}},
        {"nodisplay-one", "Type=Application\nNoDisplay=1\n", "nnnnnn", {}},
        {"hidden-one", "Type=Application\nHidden=1\n", "hhhhhh", {"dex:skip"}},
        {"hidden-trailing-space", "Type=Application\nHidden=true \n", "hhhhhh", {"dex:skip"}},
        // Not a boolean to GLib, so GNOME starts it; systemd reads yes as true, and
        // refuses a file whose Hidden is no boolean of its own.
        {"hidden-yes",
         "Type=Application\nHidden=yes\n",
         "ShhhSS",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:skip"}},
        {"hidden-True",
         "Type=Application\nHidden=True\n",
         "ShhhSS",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:GNOME"}},
        {"hidden-bogus",
         "Type=Application\nHidden=maybe\n",
         "ShhhSS",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:skip"}},
        {"hidden-off-then-bogus",
         "Type=Application\nHidden=maybe\nHidden=off\n",
         "ShhhSS",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:skip"}},
        {"hidden-no", "Type=Application\nHidden=No \n", "SSSSSS", {"dex:skip"}},
        // dex reads the key as "Hidden " and starts the entry.
        {"hidden-spaced-key", "Type=Application\nHidden = true\n", "hhhhhh", {"dex:*"}},
        // GLib reads no application from a file whose first group is another one;
        // the generator and dex look for the group.
        {"group-not-first",
         "# a comment\n[Other]\nKey=1\n@HEAD@Type=Application\n",
         "fSSSff",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:GNOME"}},
        {"link", "Type=Link\nURL=file:///tmp\n", "yyyyyy", {}},
        {"no-type", "", "yyyyyy", {}},
        // GLib keeps the trailing space in the type; the generator drops it.
        {"type-trailing-space", "Type=Application \n", "yyyyyy", {"generator:*"}},
        // An OnlyShowIn without a name: nowhere for every session manager but the
        // generator, which (like dex) takes it as no restriction.
        {"only-empty",
         "Type=Application\nOnlyShowIn=\n",
         "oSoSoo",
         {"generator:GNOME", "generator:ubuntu:GNOME", "generator:XFCE:GNOME", "dex:GNOME",
          "generator:XFCE", "dex:XFCE"}},
        {"only-gnome-kde", "Type=Application\nOnlyShowIn=GNOME;KDE;\n", "SSooSS", {"dex:"}},
        // The first desktop of the list that either list names decides.
        {"first-decides",
         "Type=Application\nOnlyShowIn=GNOME;\nNotShowIn=XFCE;\n",
         "SoxoSx",
         {"dex:"}},
        // Desktop names match exactly; dex ignores case.
        {"lower-case", "Type=Application\nOnlyShowIn=gnome;\n", "oooooo", {"dex:GNOME", "dex:"}},
        // "\;" is a ';' inside one name; dex splits there.
        {"escaped-separator",
         "Type=Application\nOnlyShowIn=GNOME\\;KDE;\n",
         "oooooo",
         {"dex:KDE", "dex:"}},
        // A list with an unknown escape is no list for GLib.
        {"bad-list-escape", "Type=Application\nNotShowIn=GNOME;\\q\n", "SSSSSS", {"dex:GNOME"}},
        // A line that is no key: GLib and dex refuse the file, the generator skips
        // the line.
        {"bad-line", "Type=Application\nthis line is no key\n", "rrrrrr", {"generator:*"}},
    };
    return rows;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The head is put where a body says @HEAD@, else before it.
std::string EntryText(const Row &row, const std::string &root) {
    std::string head = std::string("[Desktop Entry]\nName=") + row.name + "\nExec=/bin/true\n";
    std::string body = row.body;
    body = body.find("@HEAD@") != std::string::npos ? Replace(body, "@HEAD@", head) : head + body;
    return Replace(body, "@TREE@", root);
}

char VerdictCharacter(const std::string &text, const std::string &desktop) {
    static const std::map<SessionVerdict, char> characters = {
        {kSessionStarts, 'S'},        {kSessionNotApplication, 'y'}, {kSessionHidden, 'h'},
        {kSessionOnlyShowIn, 'o'},    {kSessionNotShowIn, 'x'},      {kSessionSwitchedOff, 'g'},
        {kSessionPhase, 'p'},         {kSessionTryExecMissing, 't'}, {kSessionNoDisplay, 'n'},
        {kSessionGroupNotFirst, 'f'},
    };
    DesktopEntry entry;
    SessionKeys keys;
    SessionDesktops desktops;

    if (DesktopEntryParse(text.data(), text.size(), &entry) != noErr) {
        return 'r';
    }
    SessionKeysRead(&entry, &keys);
    SessionDesktopsFromVariable(desktop.empty() ? nullptr : desktop.c_str(), &desktops);
    return characters.at(SessionJudge(&keys, &desktops, SessionFindProgram, nullptr));
}

// Whether a reader starts an entry of that verdict: every reader starts a
// NoDisplay entry; GNOME's session starts a phase entry itself, dex ignores the
// key and the generator leaves such entries to the session.
bool ReaderStarts(const std::string &reader, char verdict) {
    return verdict == 'S' || verdict == 'n' ||
           (verdict == 'p' && (reader == "glib" || reader == "dex"));
}

bool Differs(const Row &row, const std::string &reader, const std::string &desktop) {
    return row.differences.count(reader + ":" + desktop) > 0 ||
           row.differences.count(reader + ":*") > 0;
}

bool IsGnomeFamily(const std::string &desktop) {
    return desktop.find("GNOME") != std::string::npos;
}

TEST(SessionRules, TableOfEntriesAndDesktops) {
    TemporaryTree tree;
    WriteTextFile(tree.root + "/plain-file", "#!/bin/sh\n");
    chmod((tree.root + "/plain-file").c_str(), 0644);
    for (const Row &row : Rows()) {
        ASSERT_EQ(strlen(row.verdicts), kDesktops.size()) << row.name;
        std::string text = EntryText(row, tree.root);
        for (size_t index = 0; index < kDesktops.size(); index++) {
            EXPECT_EQ(VerdictCharacter(text, kDesktops[index]), row.verdicts[index])
                << row.name << " on \"" << kDesktops[index] << "\"";
        }
    }
}

TEST(SessionRules, SkipReasonsNameTheKeyAndTheSession) {
    struct Case {
        std::string body;
        const char *desktop;
        std::string reason;
    };
    const Case cases[] = {
        {"Type=Application\nOnlyShowIn=KDE;\n", "GNOME", "OnlyShowIn=KDE, this session is GNOME"},
        {"Type=Application\nNotShowIn=GNOME;XFCE;\n", "ubuntu:GNOME",
         "NotShowIn=GNOME;XFCE, this session is ubuntu:GNOME"},
        {"Type=Application\nOnlyShowIn=KDE;\n", nullptr,
         "OnlyShowIn=KDE, this session names no desktop"},
        {"Type=Application\nX-GNOME-Autostart-enabled=false\n", "GNOME",
         "X-GNOME-Autostart-enabled=false, this session is GNOME"},
        {"Type=Application\nTryExec=/no/such\\sprogram\n", "GNOME",
         "TryExec=/no/such program, no such program"},
        {"Type=Application\nTryExec=\n", "KDE", "TryExec=, no such program"},
        {"Type=Link\n", "GNOME", "Type=Link, only applications start"},
        {"", "GNOME", "no Type, only applications start"},
        {"Type=Application\nHidden=1\n", "GNOME", "Hidden=true, the entry is switched off"},
        {"Type=Application\nHidden=yes\n", "KDE",
         "Hidden is not false as systemd reads it, this session is KDE"},
        {"Type=Application\nX-GNOME-Autostart-Phase=Initialization\n", "GNOME",
         "X-GNOME-Autostart-Phase=Initialization, the session manager starts it itself"},
        {"Type=Application\nNoDisplay=true\n", "KDE",
         "NoDisplay=true, started but not shown as a login item"},
        // What a file holds reaches the log on one line, and not all of it.
        {"Type=Application\nOnlyShowIn=A\\nB;" + std::string(300, 'x') + "\n", "GNOME",
         "OnlyShowIn=A?B;" + std::string(196, 'x') + "..., this session is GNOME"},
        {"Type=Application\n", "GNOME", ""},
    };
    for (const Case &item : cases) {
        std::string text = "[Desktop Entry]\nName=N\nExec=/bin/true\n" + item.body;
        DesktopEntry entry;
        SessionKeys keys;
        SessionDesktops desktops;
        std::string reason = "unset";
        ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr) << text;
        SessionKeysRead(&entry, &keys);
        SessionDesktopsFromVariable(item.desktop, &desktops);
        SessionDescribeVerdict(SessionJudge(&keys, &desktops, SessionFindProgram, nullptr),
                               &keys, &desktops, &reason);
        EXPECT_EQ(reason, item.reason) << text;
    }
}

TEST(SessionRules, DesktopListAndProgramLookup) {
    SessionDesktops desktops;
    SessionDesktopsFromVariable("ubuntu::GNOME:", &desktops);
    EXPECT_EQ(desktops.names, (std::vector<std::string>{"ubuntu", "GNOME"}));
    SessionDesktopsFromVariable("", &desktops);
    EXPECT_TRUE(desktops.names.empty());

    TemporaryTree tree;
    std::string bin = tree.root + "/bin";
    MakeDirectory(bin);
    MakeDirectory(bin + "/a-directory");
    WriteTextFile(bin + "/runs", "#!/bin/sh\n");
    chmod((bin + "/runs").c_str(), 0755);
    WriteTextFile(bin + "/reads", "");
    chmod((bin + "/reads").c_str(), 0644);
    std::string path = "/nonexistent:" + bin;
    void *context = (void *)path.c_str();
    EXPECT_TRUE(SessionFindProgram("runs", context));
    EXPECT_TRUE(SessionFindProgram(bin + "/runs", context));
    EXPECT_FALSE(SessionFindProgram("reads", context));
    EXPECT_FALSE(SessionFindProgram("a-directory", context));
    EXPECT_FALSE(SessionFindProgram(bin + "/missing", context));
    EXPECT_FALSE(SessionFindProgram("", context));
    EXPECT_FALSE(SessionFindProgram("sh", (void *)"/nonexistent"));
}

// The same table in a real autostart directory: GNOME's reading (GLib), the
// generator's units with their start conditions and dex's choices must be what
// our verdicts imply, except where a row records that a reader differs.
TEST(SessionRules, ReadersStartWhatTheVerdictsImply) {
    TemporaryTree tree;
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    WriteTextFile(tree.root + "/plain-file", "#!/bin/sh\n");
    chmod((tree.root + "/plain-file").c_str(), 0644);
    std::vector<std::string> files;
    for (const Row &row : Rows()) {
        files.push_back(tree.locations.userDirectory + "/" + row.name + ".desktop");
        WriteTextFile(files.back(), EntryText(row, tree.root));
    }

    std::map<std::string, std::string> before;
    for (const std::string &file : files) {
        before[file] = ReadTextFile(file);
    }
    for (size_t index = 0; index < kDesktops.size(); index++) {
        const std::string &desktop = kDesktops[index];
        // The store lists exactly the rows our verdicts call login items.
        AutostartLocations locations = tree.locations;
        AutostartStore *store = nullptr;
        SessionDesktopsFromVariable(desktop.empty() ? nullptr : desktop.c_str(),
                                    &locations.desktops);
        ASSERT_EQ(AutostartStoreOpen(&locations, &store), noErr);
        std::set<std::string> listed;
        std::set<std::string> expected;
        for (size_t item = 0; item < AutostartStoreCount(store); item++) {
            std::string file = AutostartStoreGetItem(store, item)->file;
            listed.insert(file.substr(file.rfind('/') + 1));
        }
        for (const Row &row : Rows()) {
            if (row.verdicts[index] == 'S') {
                expected.insert(std::string(row.name) + ".desktop");
            }
        }
        EXPECT_EQ(listed, expected) << "on \"" << desktop << "\"";
        AutostartStoreClose(store);

        std::vector<std::string> environment = tree.Environment();
        if (!desktop.empty()) {
            environment.push_back("XDG_CURRENT_DESKTOP=" + desktop);
        }
        std::set<std::string> generator;
        for (const std::vector<std::string> &unit : RunReaders({"generator"}, environment)) {
            ASSERT_GE(unit.size(), 2u);
            if (unit[1] == "1") {
                generator.insert(unit[0]);
            }
        }
        std::map<std::string, bool> glib;
        if (IsGnomeFamily(desktop)) {
            std::vector<std::string> arguments = {"glib"};
            arguments.insert(arguments.end(), files.begin(), files.end());
            for (const std::vector<std::string> &entry : RunReaders(arguments, environment)) {
                ASSERT_GE(entry.size(), 2u);
                glib[entry[0].substr(entry[0].rfind('/') + 1)] = entry[1] == "1";
            }
        }
        for (const Row &row : Rows()) {
            std::string name = std::string(row.name) + ".desktop";
            char verdict = row.verdicts[index];
            SCOPED_TRACE(name + " on \"" + desktop + "\"");
            EXPECT_EQ(generator.count(name) > 0,
                      ReaderStarts("generator", verdict) != Differs(row, "generator", desktop));
            if (IsGnomeFamily(desktop)) {
                EXPECT_EQ(glib[name], ReaderStarts("glib", verdict) != Differs(row, "glib", desktop));
            }
        }
    }

    // Entries that are not items are left exactly as they were.
    for (const std::string &file : files) {
        EXPECT_EQ(ReadTextFile(file), before[file]) << file;
    }

    // dex takes one desktop name (-e) and stops at the rows it cannot read.
    for (const Row &row : Rows()) {
        if (row.differences.count("dex:skip") > 0) {
            unlink((tree.locations.userDirectory + "/" + row.name + ".desktop").c_str());
        }
    }
    for (size_t index = 0; index < 4; index++) {
        const std::string &desktop = kDesktops[index];
        std::set<std::string> dex;
        for (const std::vector<std::string> &entry :
             RunReaders({"dex", desktop}, tree.Environment())) {
            ASSERT_FALSE(entry.empty());
            EXPECT_NE(entry[0], "!failed") << (entry.size() > 1 ? entry[1] : "");
            if (entry.size() < 2 || entry[1] != "!") {
                dex.insert(entry[0]);
            }
        }
        for (const Row &row : Rows()) {
            if (row.differences.count("dex:skip") > 0) {
                continue;
            }
            std::string name = std::string(row.name) + ".desktop";
            SCOPED_TRACE(name + " on dex -e \"" + desktop + "\"");
            EXPECT_EQ(dex.count(name) > 0,
                      ReaderStarts("dex", row.verdicts[index]) != Differs(row, "dex", desktop));
        }
    }
}

// Opens a store on tree's directories as a GNOME session sees them; the lines it
// tells of the entries it leaves out go to *lines.
void OpenGnomeStore(const TemporaryTree &tree, std::vector<std::string> *lines,
                    AutostartStore **store) {
    AutostartLocations locations = tree.locations;
    SessionDesktopsFromVariable("GNOME", &locations.desktops);
    ASSERT_EQ(AutostartStoreOpen(&locations, store), noErr);
    CollectSkipLines(*store, lines);
}

// The skip lines: every entry the list leaves out, once at start and again when
// its file changes; items and shadowed files say nothing.
TEST(SessionRules, StoreTellsWhatItLeavesOutAndWhy) {
    TemporaryTree tree;
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    const std::string head = "[Desktop Entry]\nName=N\nExec=/bin/true\n";
    WriteTextFile(tree.locations.userDirectory + "/kde.desktop",
                  head + "Type=Application\nOnlyShowIn=KDE;\n");
    WriteTextFile(tree.locations.userDirectory + "/item.desktop", head + "Type=Application\n");
    WriteTextFile(tree.locations.systemDirectories[0] + "/off.desktop",
                  head + "Type=Application\nX-GNOME-Autostart-enabled=false\n");
    WriteTextFile(tree.locations.userDirectory + "/broken.desktop", "not an entry\n");
    WriteTextFile(tree.locations.userDirectory + "/early.desktop",
                  "[Early]\nKey=1\n" + head + "Type=Application\n");
    // Shadowed by the user's item of the same name: not an entry that counts.
    WriteTextFile(tree.locations.systemDirectories[0] + "/item.desktop",
                  head + "Type=Application\nHidden=true\n");
    AutostartStore *store = nullptr;
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(OpenGnomeStore(tree, &lines, &store));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "broken.desktop: not a readable Desktop Entry file",
                         "early.desktop: [Desktop Entry] is not the file's first group, this "
                         "session is GNOME",
                         "kde.desktop: OnlyShowIn=KDE, this session is GNOME",
                         "off.desktop: X-GNOME-Autostart-enabled=false, this session is GNOME",
                     }));
    EXPECT_EQ(AutostartStoreCount(store), 1u);

    lines.clear();
    WriteTextFile(tree.locations.userDirectory + "/kde.desktop",
                  head + "Type=Application\nTryExec=/no/such/program\n");
    WriteTextFile(tree.locations.userDirectory + "/item.desktop",
                  head + "Type=Application\nNoDisplay=true\n");
    EXPECT_EQ(AutostartStoreRefresh(store), noErr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "kde.desktop: TryExec=/no/such/program, no such program",
                         "item.desktop: NoDisplay=true, started but not shown as a login item",
                     }));
    EXPECT_EQ(AutostartStoreCount(store), 0u);

    // Their names stay taken: a new item never shadows them.
    std::string object = tree.root + "/kde";
    WriteTextFile(object, "");
    ASSERT_EQ(AutostartStoreAdd(store, object.data(), object.size(), false, nullptr), noErr);
    EXPECT_EQ(AutostartStoreGetItem(store, 0)->file, tree.locations.userDirectory + "/kde-2.desktop");
    AutostartStoreClose(store);
}

// Directories that do not exist at start are told as soon as they appear, with
// what they hold, and not only at the next request: the user's directory with its
// parent missing, and a system directory.
TEST(SessionRules, DirectoriesThatAppearAreToldAtOnce) {
    TemporaryTree tree;
    ASSERT_EQ(rmdir(tree.locations.systemDirectories[1].c_str()), 0);
    AutostartStore *store = nullptr;
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(OpenGnomeStore(tree, &lines, &store));
    const std::string entry = "[Desktop Entry]\nName=N\nExec=/bin/true\nType=Application\n";
    // Waits for the store's watch to report, then refreshes, until the line is told
    // (a directory that appears reads every directory again, which tells the rest
    // again); five seconds at most.
    auto told = [&](const std::string &line) {
        auto seen = [&]() { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        for (int turn = 0; turn < 50 && !seen(); turn++) {
            struct pollfd wait = {AutostartStoreWatchDescriptor(store), POLLIN, 0};
            if (poll(&wait, 1, 100) > 0) {
                EXPECT_EQ(AutostartStoreRefresh(store), noErr);
            }
        }
        return seen();
    };

    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    WriteTextFile(tree.locations.userDirectory + "/kde.desktop", entry + "OnlyShowIn=KDE;\n");
    EXPECT_TRUE(told("kde.desktop: OnlyShowIn=KDE, this session is GNOME"));
    MakeDirectory(tree.locations.systemDirectories[1]);
    WriteTextFile(tree.locations.systemDirectories[1] + "/off.desktop",
                  entry + "X-GNOME-Autostart-enabled=false\n");
    WriteTextFile(tree.locations.systemDirectories[1] + "/item.desktop", entry);
    EXPECT_TRUE(told("off.desktop: X-GNOME-Autostart-enabled=false, this session is GNOME"));
    for (int turn = 0; turn < 50 && AutostartStoreCount(store) == 0; turn++) {
        usleep(10000);
        EXPECT_EQ(AutostartStoreRefresh(store), noErr);
    }
    EXPECT_EQ(AutostartStoreCount(store), 1u);
    AutostartStoreClose(store);
}

}  // namespace

namespace {

// One store, judged for one desktop after another: what each lists of a name
// whose files lie in the user's and a system directory.
struct NamedCase {
    const char *name;
    const char *user;    // the user's file, or null
    const char *system;  // the system file, or null
    const char *listed;  // per desktop of {"GNOME", "KDE", "XFCE"}: 'L' listed, '-' not
};

}  // namespace

TEST(SessionRules, EachDesktopJudgesTheFilesOfANameItsOwnWay) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=N\nExec=/bin/true\n";
    const std::vector<NamedCase> cases = {
        // gnome-session cannot load a user file without Type, and starts the one below.
        {"hidden-only.desktop", "[Desktop Entry]\nHidden=true\n", "", "L--"},
        // A whole override switches it off everywhere.
        {"override.desktop", "Hidden=true\n", "", "---"},
        // xfce4-session takes OnlyShowIn and TryExec from the system file of the name.
        {"inherit-only.desktop", "", "OnlyShowIn=GNOME;\n", "LL-"},
        {"inherit-only-xfce.desktop", "", "OnlyShowIn=XFCE;\n", "LLL"},
        {"inherit-tryexec.desktop", "", "TryExec=/no/such/program\n", "LL-"},
        {"xfce-override.desktop", "OnlyShowIn=KDE;\nX-XFCE-Autostart-Override=true\n", nullptr,
         "-LL"},
        // xfce4-session starts at-spi entries only with assistive technologies on.
        {"at-spi-dbus-bus.desktop", "", nullptr, "LL-"},
        {"phase.desktop", "X-GNOME-Autostart-Phase=Initialization\n", nullptr, "---"},
    };
    const char *desktops[] = {"GNOME", "KDE", "XFCE"};
    TemporaryTree tree;
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    for (const NamedCase &c : cases) {
        if (c.user != nullptr) {
            std::string text = strncmp(c.user, "[Desktop Entry]", 15) == 0 ? c.user : head + c.user;
            WriteTextFile(tree.locations.userDirectory + "/" + c.name, text);
        }
        if (c.system != nullptr) {
            WriteTextFile(tree.locations.systemDirectories[0] + "/" + c.name, head + c.system);
        }
    }
    AutostartStore *store = nullptr;
    ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
    for (size_t column = 0; column < 3; column++) {
        SessionDesktops session;
        SessionDesktopsFromVariable(desktops[column], &session);
        AutostartStoreSetDesktops(store, &session);
        std::set<std::string> listed;
        for (size_t index = 0; index < AutostartStoreCount(store); index++) {
            listed.insert(AutostartStoreGetItem(store, index)->file);
        }
        for (const NamedCase &c : cases) {
            std::string file = tree.locations.userDirectory + "/" + c.name;
            std::string systemFile = tree.locations.systemDirectories[0] + "/" + c.name;
            bool shown = listed.count(file) > 0 || listed.count(systemFile) > 0;
            EXPECT_EQ(shown, c.listed[column] == 'L') << c.name << " on " << desktops[column];
        }
    }
    // Removed for GNOME, the entry below the file it could not load is switched off
    // with a whole override, which every desktop reads.
    SessionDesktops gnome;
    SessionDesktopsFromVariable("GNOME", &gnome);
    AutostartStoreSetDesktops(store, &gnome);
    size_t count = AutostartStoreCount(store);
    size_t found = count;
    for (size_t index = 0; index < count; index++) {
        if (AutostartStoreGetItem(store, index)->file ==
            tree.locations.systemDirectories[0] + "/hidden-only.desktop") {
            found = index;
        }
    }
    ASSERT_LT(found, count);
    // Switched off for GNOME the same way, marked so that switching it on lifts it.
    std::string userFile = tree.locations.userDirectory + "/hidden-only.desktop";
    ASSERT_EQ(AutostartStoreDisableNamed(store, "hidden-only.desktop"), noErr);
    EXPECT_EQ(AutostartStoreCount(store), count - 1);
    std::string disabled = ReadTextFile(userFile);
    EXPECT_NE(disabled.find("Type=Application"), std::string::npos) << disabled;
    EXPECT_NE(disabled.find("X-Tolvane-Disabled=true"), std::string::npos) << disabled;
    ASSERT_EQ(AutostartStoreEnableNamed(store, "hidden-only.desktop"), noErr);
    ASSERT_EQ(AutostartStoreCount(store), count);
    EXPECT_EQ(AutostartStoreGetItem(store, found)->file,
              tree.locations.systemDirectories[0] + "/hidden-only.desktop");
    WriteTextFile(userFile, "[Desktop Entry]\nHidden=true\n");
    ASSERT_EQ(AutostartStoreRemove(store, found), noErr);
    EXPECT_EQ(AutostartStoreCount(store), count - 1);
    std::string written = ReadTextFile(tree.locations.userDirectory + "/hidden-only.desktop");
    EXPECT_NE(written.find("Type=Application"), std::string::npos) << written;
    EXPECT_NE(written.find("Hidden=true"), std::string::npos) << written;
    AutostartStoreClose(store);
}
