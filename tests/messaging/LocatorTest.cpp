// Finding applications by signature in XDG application entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Sandbox.h"
#include "platform/Files.h"
#include "platform/process/Launcher.h"
#include "platform/values/PropertyListPrivate.h"

namespace {

// Replaces whatever the file held before, which lets a test rewrite an entry under the same name.
// The mode is set with chmod because the mode of a newly created file depends on the umask. A
// failed ASSERT leaves only this helper; the caller carries on.
void WriteFile(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    // Closed before the check, so that an error in flushing the buffered text is seen too.
    file.close();
    ASSERT_TRUE(file.good()) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The tests here only look the program up, so its contents hardly matter; the execute bits in 0755
// are what make it count as a program.
std::string MakeProgram(const std::string &path) {
    WriteFile(path, "#!/bin/sh\nexit 0\n", 0755);
    return path;
}

// The program the locator answers for signature, or "" with the status.
std::string Locate(OSType signature, OSStatus *status) {
    FSRef reference = {};
    *status = RQFindApplicationForInfo(signature, nullptr, nullptr, &reference, nullptr);
    // Zeroed, so that a failed search or a failed path conversion gives the empty string.
    char path[4096] = {};
    if (*status == noErr &&
        FSRefMakePath(&reference, reinterpret_cast<UInt8 *>(path), sizeof path) != noErr) {
        ADD_FAILURE() << "the answered reference has no path";
    }
    return path;
}

struct EntryCase {
    const char *name;
    const char *entry;  // "$P" stands for the program's path, "$D" for its directory
    const char *found;  // the program found, below $D; null: none
};

// Replaces every $P first, then every $D. With the directory /x/programs, "$D/with space/prog"
// becomes "/x/programs/with space/prog". Each search starts again from the front, so neither value
// may contain its own marker.
std::string Expand(std::string text, const std::string &program, const std::string &directory) {
    for (size_t at = text.find("$P"); at != std::string::npos; at = text.find("$P")) {
        text.replace(at, 2, program);
    }
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D")) {
        text.replace(at, 2, directory);
    }
    return text;
}

TEST(Locator, CountsOnlyEntriesThatDeclareAnExecutableProgram) {
    // Cases with a null found differ from a good entry in one respect. In the unquoted case the
    // program ends at the space, leaving "$D/with", which does not exist. The directory case shows
    // that execute permission is not enough, since the directory has mode 0700 and is still
    // refused. In the escaped case the file itself holds \s, which the desktop entry format reads
    // as a space.
    const EntryCase cases[] = {
        {"quoted program",
         "[Desktop Entry]\nType=Application\nName=T\nExec=\"$P\"\nX-Quarvel-Signature=tolv\n",
         "prog"},
        {"bare program with arguments and field codes",
         "[Desktop Entry]\nType=Application\nName=T\nExec=$P --serve %U\n"
         "X-Quarvel-Signature=tolv\n",
         "prog"},
        {"path with a space, quoted",
         "[Desktop Entry]\nType=Application\nName=T\nExec=\"$D/with space/prog\"\n"
         "X-Quarvel-Signature=tolv\n",
         "with space/prog"},
        {"path with a space, string-escaped inside quotes",
         "[Desktop Entry]\nType=Application\nName=T\nExec=\"$D/with\\sspace/prog\"\n"
         "X-Quarvel-Signature=tolv\n",
         "with space/prog"},
        {"other groups and comments around",
         "# comment\n[Desktop Entry]\nType = Application\nExec=$P\nX-Quarvel-Signature=tolv\n"
         "[Desktop Action New]\nExec=/nonexistent\n",
         "prog"},
        {"wrong signature",
         "[Desktop Entry]\nType=Application\nExec=$P\nX-Quarvel-Signature=tolw\n", nullptr},
        {"signature too long",
         "[Desktop Entry]\nType=Application\nExec=$P\nX-Quarvel-Signature=tolvx\n", nullptr},
        {"hidden",
         "[Desktop Entry]\nType=Application\nExec=$P\nHidden=true\n"
         "X-Quarvel-Signature=tolv\n",
         nullptr},
        {"not an application", "[Desktop Entry]\nType=Link\nExec=$P\nX-Quarvel-Signature=tolv\n",
         nullptr},
        {"relative program",
         "[Desktop Entry]\nType=Application\nExec=prog\nX-Quarvel-Signature=tolv\n", nullptr},
        {"program that is not executable",
         "[Desktop Entry]\nType=Application\nExec=$D/plain\nX-Quarvel-Signature=tolv\n", nullptr},
        {"program that is a directory",
         "[Desktop Entry]\nType=Application\nExec=$D\nX-Quarvel-Signature=tolv\n", nullptr},
        {"unquoted space splits the path",
         "[Desktop Entry]\nType=Application\nExec=$D/with space/prog\nX-Quarvel-Signature=tolv\n",
         nullptr},
        {"unterminated quote",
         "[Desktop Entry]\nType=Application\nExec=\"$P\nX-Quarvel-Signature=tolv\n", nullptr},
        {"keys outside the main group",
         "[Other]\nType=Application\nExec=$P\nX-Quarvel-Signature=tolv\n", nullptr},
        {"no Exec", "[Desktop Entry]\nType=Application\nX-Quarvel-Signature=tolv\n", nullptr},
    };
    for (const EntryCase &entry : cases) {
        SCOPED_TRACE(entry.name);
        // A fresh sandbox for each case keeps test.desktop the only entry, so no earlier case can
        // supply the answer.
        TestSandbox sandbox;
        std::string programs = sandbox.root + "/programs";
        // The same files are laid out for each case, so only the text of the entry decides the
        // result.
        ASSERT_EQ(mkdir(programs.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((programs + "/with space").c_str(), 0700), 0);
        std::string program = MakeProgram(programs + "/prog");
        MakeProgram(programs + "/with space/prog");
        // Mode 0644, without execute permission, for the case that names $D/plain.
        WriteFile(programs + "/plain", "not a program", 0644);
        WriteFile(sandbox.dataDirs + "/applications/test.desktop",
                  Expand(entry.entry, program, programs), 0644);

        OSStatus status = noErr;
        std::string found = Locate('tolv', &status);
        if (entry.found != nullptr) {
            EXPECT_EQ(status, noErr);
            EXPECT_EQ(found, programs + "/" + entry.found);
        } else {
            // A refused entry is treated as if it were absent: the search ends with not found
            // rather than with an error about the entry.
            EXPECT_EQ(status, kStatusApplicationNotFound);
        }
    }
}

// Entries are added from the lowest precedence to the highest, and each new one must take over
// from the one before. The earlier entries stay in place, so each step is a real contest.
TEST(Locator, SearchesDataHomeThenDataDirsThenItsOwnDirectory) {
    TestSandbox sandbox;
    std::string second = sandbox.root + "/second";
    std::string own = sandbox.root + "/own";
    for (const std::string &directory : {second, own}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((directory + "/applications").c_str(), 0700), 0);
    }
    // Only the data home needs its applications directory made here; the one below dataDirs
    // already comes with the sandbox.
    ASSERT_EQ(mkdir((sandbox.dataHome + "/applications").c_str(), 0700), 0);
    // The relative element sits between two absolute ones: it must be skipped without ending the
    // search, or second would never be reached.
    setenv("XDG_DATA_DIRS", (sandbox.dataDirs + ":relative/ignored:" + second).c_str(), 1);
    // Each program is named after its entry, so the path that is answered tells which entry won.
    // Declaring a name again in the same directory overwrites its entry.
    auto declare = [&](const std::string &directory, const std::string &name,
                       const std::string &extra) {
        std::string program = MakeProgram(sandbox.root + "/" + name + ".program");
        WriteFile(directory + "/applications/" + name + ".desktop",
                  "[Desktop Entry]\nType=Application\nExec=" + program +
                      "\nX-Quarvel-Signature=tolv\n" + extra,
                  0644);
    };
    OSStatus status = noErr;

    // With nothing declared the search must come up empty; otherwise an entry from outside the
    // sandbox could decide the later steps.
    EXPECT_EQ(Locate('tolv', &status), "");
    EXPECT_EQ(status, kStatusApplicationNotFound);

    // This variable replaces the locator's own directory, the last place it searches.
    setenv("QUARVEL_BUILTIN_DATA_DIR", own.c_str(), 1);
    declare(own, "own", "");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/own.program");

    declare(second, "b-second", "");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/b-second.program");

    // Within one directory, entries count in name order.
    declare(second, "a-second", "");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/a-second.program");

    // By name z-first sorts after a-second, yet it wins: the order of the directories counts
    // before the order of names within one.
    declare(sandbox.dataDirs, "z-first", "");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/z-first.program");

    declare(sandbox.dataHome, "home", "");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/home.program");

    // A hidden entry of the same name switches off the later ones of that name only.
    declare(sandbox.dataHome, "home", "Hidden=true\n");
    // Both hidden entries are in the data home, which is searched first. home has no later
    // namesake, and z-first switches off the one in dataDirs, so the next candidate is a-second in
    // the second directory.
    declare(sandbox.dataHome, "z-first", "Hidden=true\n");
    EXPECT_EQ(Locate('tolv', &status), sandbox.root + "/a-second.program");

    // An empty replacement means no own directory at all.
    setenv("QUARVEL_BUILTIN_DATA_DIR", "", 1);
    // With these two gone, the only visible entry left is own.desktop, which is still on disk. The
    // empty answer below therefore shows that its directory is no longer searched.
    unlink((second + "/applications/a-second.desktop").c_str());
    unlink((second + "/applications/b-second.desktop").c_str());
    EXPECT_EQ(Locate('tolv', &status), "");
    EXPECT_EQ(status, kStatusApplicationNotFound);
}

#ifdef QUARVEL_TEST_AGENT_PATH
// Built only when the build supplies the agent's path. With the variable unset, the locator falls
// back on the directory it was built with, and the entry there must lead to exactly that path.
TEST(Locator, FindsTheBuildTreesOwnAgentWithoutAnyVariable) {
    TestSandbox sandbox;
    unsetenv("QUARVEL_BUILTIN_DATA_DIR");  // the sandbox restores it
    OSStatus status = noErr;
    EXPECT_EQ(Locate('tolv', &status), QUARVEL_TEST_AGENT_PATH);
    EXPECT_EQ(status, noErr);
}
#endif

TEST(Locator, AnswersTheUrlWhenAskedAndRefusesBundleQueries) {
    TestSandbox sandbox;
    std::string program = MakeProgram(sandbox.root + "/prog");
    sandbox.RegisterApplication("prog", 'tolv', program);
    PLURLRef url = nullptr;
    FSRef reference = {};
    // Either output may be null when it is not wanted: here the reference is left out, while
    // Locate leaves out the URL.
    ASSERT_EQ(RQFindApplicationForInfo('tolv', nullptr, nullptr, nullptr, &url), noErr);
    ASSERT_NE(url, nullptr);
    PLIndex count = 0;
    const UInt8 *bytes = PLURLGetFileSystemBytes(url, &count);
    // The string is built from the count rather than from a terminating zero, and it copies the
    // bytes before the URL that owns them is released.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), count), program);
    PLRelease(url);

    // Cleared after the release so that the last check can show that a refused call stores no URL.
    // Both outputs are supplied, which leaves the bundle argument as the only reason for the
    // refusal.
    url = nullptr;
    EXPECT_EQ(RQFindApplicationForInfo('tolv', PLSTR("bundle"), nullptr, &reference, &url),
              kStatusParamError);
    EXPECT_EQ(url, nullptr);
}

}  // namespace
