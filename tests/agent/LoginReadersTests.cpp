// The entries we write, as the readers that sessions use run them: GLib (GNOME),
// systemd's autostart generator (KDE Plasma's systemd start-up and other systemd
// sessions) and dex. First what each would run, for every awkward path, against
// the table of the architecture notes; then a login for real: each reader's
// command is run, and the program or the document's handler must receive
// exactly the object's path.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "AutostartStore.h"
#include "gtest/gtest.h"

namespace {

enum Kind { kDocument, kExecutable, kFolder };

struct Added {
    std::string path;
    Kind kind;
    std::string file;  // the entry file we wrote
};

// What each reader does with the entry of a path, as the architecture's table
// says: 'e' exact, 'w' wrong (another argument), 'r' refused (nothing started).
struct Expectation {
    char glib, generator, dex;
};

// Every entry the store writes is read alike by the three: an Exec of arguments
// that none reads otherwise, or the starter named by its plain path.
Expectation Expected(const Added &) { return {'e', 'e', 'e'}; }

// The program the entry runs and its argument, as we meant them: the item itself,
// or the starter with the entry's file name.
std::vector<std::string> MeantArguments(const Added &added) {
    std::string text = ReadTextFile(added.file);
    DesktopEntry entry;
    std::string exec;
    EXPECT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr);
    if (DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "X-Tolvane-Exec", &exec) == noErr) {
        return {EntryStarterPath(), added.file.substr(added.file.rfind('/') + 1)};
    }
    if (added.kind == kExecutable) {
        return {added.path};
    }
    return {"xdg-open", added.path};
}

// A reader's command compared with what we meant: the program may be given by its
// absolute path where we named it on PATH.
char Judge(const std::vector<std::string> &meant, const std::vector<std::string> &theirs) {
    if (theirs.empty()) {
        return 'r';
    }
    std::vector<std::string> resolved = theirs;
    std::string program = "/" + meant[0];
    if (meant[0][0] != '/' && resolved[0].size() > program.size() &&
        resolved[0].compare(resolved[0].size() - program.size(), program.size(), program) == 0) {
        resolved[0] = meant[0];
    }
    return resolved == meant ? 'e' : 'w';
}

class LoginReadersTest : public ::testing::Test {
protected:
    TemporaryTree tree;
    std::vector<Added> added;

    // Adds every awkward name as a document, an executable and a folder.
    void AddAwkwardObjects(const std::string &executableText) {
        AutostartStore *store = nullptr;
        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        MakeDirectory(tree.root + "/objects");
        for (const std::string &name : AwkwardNames()) {
            for (Kind kind : {kDocument, kExecutable, kFolder}) {
                std::string directory = tree.root + "/objects/" + std::to_string(kind);
                std::string path = directory + "/" + name;
                MakeDirectory(directory);
                if (name == "..") {
                    if (kind != kFolder) {
                        continue;
                    }
                } else if (kind == kFolder) {
                    MakeDirectory(path);
                } else {
                    WriteTextFile(path, kind == kExecutable ? executableText : "a document\n");
                    chmod(path.c_str(), kind == kExecutable ? 0755 : 0644);
                }
                ASSERT_EQ(AutostartStoreAdd(store, path.data(), path.size(), false, nullptr),
                          noErr)
                    << path;
                size_t last = AutostartStoreCount(store) - 1;
                added.push_back({path, kind, AutostartStoreGetItem(store, last)->file});
            }
        }
        AutostartStoreClose(store);
    }

    static std::string NameOf(const std::string &file) { return file.substr(file.rfind('/') + 1); }
};

TEST_F(LoginReadersTest, EachReaderRunsWhatTheTableSays) {
    AddAwkwardObjects("#!/bin/sh\n");
    std::vector<std::string> environment = tree.Environment();
    std::vector<std::string> arguments = {"glib"};
    for (const Added &item : added) {
        std::string messages;
        EXPECT_TRUE(ValidateDesktopFile(environment, item.file, &messages))
            << item.file << "\n"
            << ReadTextFile(item.file) << messages;
        arguments.push_back(item.file);
    }
    std::map<std::string, std::vector<std::string>> glib, generator, dex;
    for (const std::vector<std::string> &row : RunReaders(arguments, environment)) {
        ASSERT_GE(row.size(), 2u);
        // GNOME starts only what GDesktopAppInfo loads: it looks for the program.
        if (row.size() > 2 && row[2] != "!" && row[1] == "1") {
            glib[NameOf(row[0])].assign(row.begin() + 2, row.end());
        }
    }
    for (const std::vector<std::string> &row : RunReaders({"generator"}, environment)) {
        ASSERT_GE(row.size(), 2u);
        generator[row[0]].assign(row.begin() + 2, row.end());
    }
    for (const std::vector<std::string> &row : RunReaders({"dex", ""}, environment)) {
        ASSERT_FALSE(row.empty());
        ASSERT_NE(row[0], "!failed") << (row.size() > 1 ? row[1] : "");
        if (row.size() >= 2 && row[1] != "!") {
            dex[row[0]].assign(row.begin() + 1, row.end());
        }
    }
    for (const Added &item : added) {
        SCOPED_TRACE(item.path + " (" + NameOf(item.file) + ")\n" + ReadTextFile(item.file));
        std::string name = NameOf(item.file);
        std::vector<std::string> meant = MeantArguments(item);
        Expectation expected = Expected(item);
        EXPECT_EQ(Judge(meant, glib[name]), expected.glib);
        EXPECT_EQ(Judge(meant, generator[name]), expected.generator);
        EXPECT_EQ(Judge(meant, dex[name]), expected.dex);
    }
}

// What the program or handler receives for path: gio hands a handler the folder
// that "x/.." names as x's parent itself.
std::string Opened(std::string path) {
    if (path.size() > 3 && path.compare(path.size() - 3, 3, "/..") == 0) {
        path.resize(path.size() - 3);
        path.resize(path.rfind('/'));
    }
    return path;
}

// Waits until every line of wanted is in the file at path (the programs a
// launcher starts run on their own), for at most ten seconds.
std::multiset<std::string> WaitForLines(const std::string &path,
                                        const std::multiset<std::string> &wanted) {
    std::multiset<std::string> lines;
    for (int attempt = 0; attempt < 200; attempt++) {
        lines.clear();
        std::string text = ReadTextFile(path);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                break;  // a line still being written
            }
            lines.insert(text.substr(start, end - start));
            start = end + 1;
        }
        if (std::includes(lines.begin(), lines.end(), wanted.begin(), wanted.end())) {
            break;
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return lines;
}

// A login for real, with private XDG directories: a recorder is the default
// application for documents and folders (mimeapps.list; xdg-open goes through
// gio on a GNOME session, which reads it), executables are copies of the
// recorder, and one application entry runs it. Each entry is started the way dex
// starts it and the way the generator's unit does; wherever the table says the
// reader is exact, the handler or the program records exactly the object's path.
TEST_F(LoginReadersTest, ALoginOpensExactlyEachObject) {
    const std::string record = tree.root + "/record";
    const std::string recorder = tree.root + "/recorder";
    const std::string recorderText =
        "#!/bin/sh\nfor argument in \"$0\" \"$@\"; do printf '%s\\n' \"$argument\"; done >> '" +
        record + "'\n";
    WriteTextFile(recorder, recorderText);
    chmod(recorder.c_str(), 0755);
    MakeDirectory(tree.root + "/data/applications");
    WriteTextFile(tree.root + "/data/applications/recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                  "Exec=" + recorder + " %f\n"
                  "MimeType=application/octet-stream;text/plain;inode/directory;\n");
    MakeDirectory(tree.root + "/config");
    WriteTextFile(tree.root + "/config/mimeapps.list",
                  "[Default Applications]\napplication/octet-stream=recorder.desktop\n"
                  "text/plain=recorder.desktop\ninode/directory=recorder.desktop\n");
    // An application entry in an awkward place, which runs the recorder.
    MakeDirectory(tree.root + "/apps it's \"here\"");
    const std::string application = tree.root + "/apps it's \"here\"/record $me.desktop";
    WriteTextFile(application, "[Desktop Entry]\nType=Application\nName=Record me\n"
                               "Exec=" + recorder + " --application\n");
    AddAwkwardObjects(recorderText);
    std::string applicationEntry;
    {
        AutostartStore *store = nullptr;
        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        ASSERT_EQ(AutostartStoreAdd(store, application.data(), application.size(), false, nullptr),
                  noErr);
        applicationEntry = AutostartStoreGetItem(store, AutostartStoreCount(store) - 1)->file;
        AutostartStoreClose(store);
    }

    std::vector<std::string> environment = tree.Environment();
    environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
    std::multiset<std::string> byDex = {"--application"};
    std::multiset<std::string> byGenerator = {"--application"};
    for (const Added &item : added) {
        Expectation expected = Expected(item);
        std::string opened = Opened(item.path);
        if (expected.dex == 'e') {
            byDex.insert(opened);
        }
        if (expected.generator == 'e') {
            byGenerator.insert(opened);
        }
    }

    // GNOME's session: every entry, exactly.
    std::vector<std::string> files = {"glib-launch"};
    std::multiset<std::string> byGlib = {"--application"};
    for (const Added &item : added) {
        files.push_back(item.file);
        byGlib.insert(Opened(item.path));
    }
    files.push_back(applicationEntry);
    for (const std::vector<std::string> &row : RunReaders(files, environment)) {
        ASSERT_GE(row.size(), 2u);
        EXPECT_EQ(row[1], "1") << row[0] << (row.size() > 2 ? row[2] : "");
    }
    std::multiset<std::string> lines = WaitForLines(record, byGlib);
    for (const std::string &path : byGlib) {
        EXPECT_EQ(lines.count(path), 1u) << "GLib did not open " << path << " exactly";
    }

    unlink(record.c_str());
    std::string output;
    EXPECT_EQ(RunProgram({"dex", "-a", "-e", "GNOME"}, environment, &output), 0) << output;
    lines = WaitForLines(record, byDex);
    for (const std::string &path : byDex) {
        EXPECT_EQ(lines.count(path), 1u) << "dex did not open " << path << " exactly\n" << output;
    }

    unlink(record.c_str());
    size_t units = 0;
    for (const std::vector<std::string> &unit : RunReaders({"generator"}, environment)) {
        ASSERT_GE(unit.size(), 3u);
        std::vector<std::string> command(unit.begin() + 2, unit.end());
        RunProgram(command, environment, &output);  // a wrong path may fail, as at login
        units++;
    }
    EXPECT_GE(units, byGenerator.size());
    lines = WaitForLines(record, byGenerator);
    for (const std::string &path : byGenerator) {
        EXPECT_EQ(lines.count(path), 1u) << "the generator's unit did not open " << path
                                         << " exactly";
    }
}

// The starter finds its entry by the file name it is given, in the user's
// autostart directory only; the order stamp and the stem that earlier entries
// give still find theirs.
TEST_F(LoginReadersTest, TheStarterRunsTheEntryItIsNamed) {
    const std::string record = tree.root + "/record";
    MakeDirectory(tree.root + "/objects");
    const std::string program = tree.root + "/objects/say \"hi\"";
    WriteTextFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" >> '" + record + "'\n");
    chmod(program.c_str(), 0755);
    AutostartStore *store = nullptr;
    ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
    // Twice: the second entry takes the name "say__hi_-2.desktop".
    for (int copy = 0; copy < 2; copy++) {
        ASSERT_EQ(AutostartStoreAdd(store, program.data(), program.size(), false, nullptr), noErr);
    }
    std::string file = AutostartStoreGetItem(store, 1)->file;
    AutostartStoreClose(store);
    std::string name = file.substr(file.rfind('/') + 1);
    std::string text = ReadTextFile(file);
    DesktopEntry entry;
    std::string exec;
    std::string stamp;
    ASSERT_EQ(DesktopEntryParse(text.data(), text.size(), &entry), noErr);
    ASSERT_EQ(DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &exec), noErr);
    EXPECT_EQ(exec, EntryStarterPath() + " " + name) << text;
    ASSERT_EQ(DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "X-Tolvane-Order", &stamp), noErr);
    // An entry of that name elsewhere is never the one run.
    MakeDirectory(tree.root + "/elsewhere");
    WriteTextFile(tree.root + "/elsewhere/" + name, text);

    struct Case {
        std::string argument;
        int status;  // 0: the program ran
    };
    const Case cases[] = {
        {name, 0},
        {stamp, 0},
        {name.substr(0, name.size() - 8), 0},  // the stem
        {"no-such-entry.desktop", 1},
        {"12345", 1},
        {"../autostart/" + name, 2},
        {tree.root + "/elsewhere/" + name, 2},
        {".hidden.desktop", 2},
        {"", 2},
    };
    std::vector<std::string> environment = tree.Environment();
    for (const Case &item : cases) {
        SCOPED_TRACE(item.argument);
        std::string output;
        unlink(record.c_str());
        EXPECT_EQ(RunProgram({EntryStarterPath(), item.argument}, environment, &output),
                  item.status)
            << output;
        EXPECT_EQ(ReadTextFile(record), item.status == 0 ? program + "\n" : "");
    }
}

}  // namespace
