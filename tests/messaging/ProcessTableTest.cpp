// The rendezvous directory's safety checks and the process table.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "Sandbox.h"
#include "platform/Files.h"
#include "platform/process/Process.h"
#include "platform/process/RuntimeDirectory.h"
#include "platform/transport/Transport.h"

namespace {

// A directory that cannot be opened gives an empty list, not a failure. Names come in the order
// readdir yields them, which is not sorted. An empty prefix matches every name, including "." and
// "..".
std::vector<std::string> NamesWithPrefix(const std::string &directory, const char *prefix) {
    std::vector<std::string> names;
    DIR *listing = opendir(directory.c_str());
    for (struct dirent *item = listing ? readdir(listing) : nullptr; item != nullptr;
         item = readdir(listing)) {
        if (strncmp(item->d_name, prefix, strlen(prefix)) == 0) {
            names.push_back(item->d_name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return names;
}

// Collects the serials by letting GetNextProcess advance psn in place. The walk must end with
// kStatusNoSuchProcess; any other status is a failure, so a broken directory cannot pass for an
// empty table.
std::vector<ProcessSerialNumber> WalkTable() {
    std::vector<ProcessSerialNumber> serials;
    ProcessSerialNumber psn = {0, 0};
    OSErr err = noErr;
    while ((err = GetNextProcess(&psn)) == noErr) {
        serials.push_back(psn);
    }
    EXPECT_EQ(err, kStatusNoSuchProcess);
    return serials;
}

// A child that registers under signature and is then killed, leaving its entry.
void LeaveDeadEntry(OSType signature) {
    int ready = -1;
    // The child registers, reports 'y' or 'n' through the pipe, and then sleeps in pause so that
    // it is still alive and registered when the signal comes.
    pid_t child = ForkReporting(&ready, [signature](int writeEnd) {
        OVServer *server = nullptr;
        char result = OVServerCreate(signature, &server) == noErr ? 'y' : 'n';
        ssize_t written = write(writeEnd, &result, 1);
        (void)written;
        pause();
        return 0;
    });
    ASSERT_GE(child, 0);
    char result = 0;
    // Blocks until the child has reported, so the kill cannot come before the registration. If the
    // child dies first, the read returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(read(ready, &result, 1), 1);
    close(ready);
    // SIGKILL cannot be caught, so no clean-up code runs in the child and its files stay behind.
    kill(child, SIGKILL);
    // Reaping the child matters: until then its pid would still exist as a zombie.
    waitpid(child, nullptr, 0);
    // Checked only after the kill, so that a failed registration does not leave a sleeping child
    // behind.
    ASSERT_EQ(result, 'y');
}

TEST(ProcessTable, WalksLiveEntriesInSerialOrderAndAnswersTheirInformation) {
    TestSandbox sandbox;
    ProcessSerialNumber psn = {0, 0};
    EXPECT_EQ(GetNextProcess(&psn), kStatusNoSuchProcess);

    // One process may hold several servers. Each has a serial of its own, while all three report
    // the same pid below.
    OVServer *servers[3] = {};
    const OSType signatures[3] = {'aaaa', 'bbbb', 'cccc'};
    for (int index = 0; index < 3; index++) {
        ASSERT_EQ(OVServerCreate(signatures[index], &servers[index]), noErr);
    }
    std::vector<ProcessSerialNumber> walked = WalkTable();
    // Fatal, because the loop below indexes three elements.
    ASSERT_EQ(walked.size(), 3u);
    for (int index = 0; index < 3; index++) {
        ProcessSerialNumber expected = {};
        OVServerGetSerialNumber(servers[index], &expected);
        EXPECT_EQ(walked[index].highLongOfPSN, 0u);
        EXPECT_EQ(walked[index].lowLongOfPSN, expected.lowLongOfPSN);
        if (index > 0) {
            EXPECT_GT(walked[index].lowLongOfPSN, walked[index - 1].lowLongOfPSN);
        }

        char name[32] = {};
        FSRef program = {};
        ProcessInfoRec info = {};
        // The name and the program's file are written into buffers that the caller supplies
        // through these pointers. Other tests leave them null and get only the plain fields.
        info.processName = name;
        info.processAppSpec = &program;
        ASSERT_EQ(GetProcessInformation(&walked[index], &info), noErr);
        EXPECT_EQ(info.processSignature, signatures[index]);
        EXPECT_EQ(info.processIdentifier, getpid());
        EXPECT_EQ(info.processNumber.lowLongOfPSN, walked[index].lowLongOfPSN);
        EXPECT_STREQ(name, "messaging_tests");
        char path[4096] = {};
        // Resolves the link to the running binary, giving the full path to compare with. realpath
        // allocates the result, hence the free below.
        char *self = realpath("/proc/self/exe", nullptr);
        ASSERT_EQ(FSRefMakePath(&program, reinterpret_cast<UInt8 *>(path), sizeof path), noErr);
        EXPECT_STREQ(path, self);
        free(self);
    }

    // A disposed server leaves the table at once.
    OVServerDispose(servers[1]);
    ProcessInfoRec info = {};
    EXPECT_EQ(GetProcessInformation(&walked[1], &info), kStatusNoSuchProcess);
    walked = WalkTable();
    ASSERT_EQ(walked.size(), 2u);
    OVServerDispose(servers[0]);
    OVServerDispose(servers[2]);
    EXPECT_TRUE(WalkTable().empty());
}

// Within a request (pairs may nest) an entry is read once and answered again; once
// the request ends nothing is kept, so the next one sees that the process is gone.
TEST(ProcessTable, ARequestRemembersWhatItFoundUntilItEnds) {
    TestSandbox sandbox;
    OVServer *server = nullptr;
    ASSERT_EQ(OVServerCreate('once', &server), noErr);
    ProcessSerialNumber psn = {0, 0};
    ProcessInfoRec info = {};
    // Two nested pairs. The walk inside them reads the entry, and ending the inner pair must not
    // drop it while the outer one is open.
    ProcessTableBeginRequest();
    ProcessTableBeginRequest();
    ASSERT_EQ(GetNextProcess(&psn), noErr);
    ProcessTableEndRequest();
    OVServerDispose(server);
    // The server is gone by now, so this success can only come from what the request remembered.
    EXPECT_EQ(GetProcessInformation(&psn, &info), noErr);
    EXPECT_EQ(info.processSignature, (OSType)'once');
    ProcessTableEndRequest();

    EXPECT_EQ(GetProcessInformation(&psn, &info), kStatusNoSuchProcess);
    // A new request starts with nothing remembered, so opening one must not bring the old answer
    // back.
    ProcessTableBeginRequest();
    EXPECT_EQ(GetProcessInformation(&psn, &info), kStatusNoSuchProcess);
    ProcessTableEndRequest();
}

TEST(ProcessTable, RemovesTheEntriesOfDeadProcessesItMeets) {
    TestSandbox sandbox;
    std::string directory = sandbox.runtimeDir + "/quarvel";
    // One dead entry comes before the live one and another after it, so the walk has to clean up
    // on both sides without losing its place.
    LeaveDeadEntry('dea1');
    OVServer *live = nullptr;
    ASSERT_EQ(OVServerCreate('live', &live), noErr);
    LeaveDeadEntry('dea2');
    // Registering a server does not sweep the others: all three entries, and their sockets, are
    // still there until the walk.
    EXPECT_EQ(NamesWithPrefix(directory, "process-").size(), 3u);
    EXPECT_EQ(NamesWithPrefix(directory, "socket-").size(), 3u);

    std::vector<ProcessSerialNumber> walked = WalkTable();
    ASSERT_EQ(walked.size(), 1u);
    ProcessInfoRec info = {};
    ASSERT_EQ(GetProcessInformation(&walked[0], &info), noErr);
    EXPECT_EQ(info.processSignature, (OSType)'live');
    EXPECT_EQ(NamesWithPrefix(directory, "process-").size(), 1u);
    EXPECT_EQ(NamesWithPrefix(directory, "socket-").size(), 1u);

    // The dead one's signature is free again, and serials keep growing.
    ProcessSerialNumber liveSerial = walked[0];
    OVServer *again = nullptr;
    ASSERT_EQ(OVServerCreate('dea2', &again), noErr);
    ProcessSerialNumber againSerial = {};
    OVServerGetSerialNumber(again, &againSerial);
    // The second dead child took the serial after the live one. If the live server holds 2, the
    // dead one held 3, so the new server must get more than 3 even though that entry has been
    // removed.
    EXPECT_GT(againSerial.lowLongOfPSN, liveSerial.lowLongOfPSN + 1);
    OVServerDispose(again);
    OVServerDispose(live);
}

TEST(ProcessTable, RebuildsADamagedSerialCounterFromTheNamesInTheDirectory) {
    // counter is the text written into the counter file. When shape is set, the file is removed
    // afterwards and shape puts something else in its place.
    struct Case {
        const char *name;
        std::string counter;
        // Puts something other than a file in the counter's place.
        void (*shape)(const TestSandbox &sandbox, const std::string &path) = nullptr;
    };
    // Each shape also makes the file elsewhere, holding "kept", so that one check at the end
    // serves all of them. Here it is the link's target and would be the file damaged by writing
    // through the link.
    auto aLink = [](const TestSandbox &sandbox, const std::string &path) {
        sandbox.MakeFile("elsewhere", "kept\n");
        ASSERT_EQ(symlink((sandbox.root + "/elsewhere").c_str(), path.c_str()), 0);
    };
    // The target does not exist, so opening the link in a mode that creates files would make a new
    // file at the far end.
    auto aDanglingLink = [](const TestSandbox &sandbox, const std::string &path) {
        sandbox.MakeFile("elsewhere", "kept\n");
        ASSERT_EQ(symlink((sandbox.root + "/nowhere").c_str(), path.c_str()), 0);
    };
    auto aDirectory = [](const TestSandbox &sandbox, const std::string &path) {
        sandbox.MakeFile("elsewhere", "kept\n");
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    };
    // Opening a pipe normally waits for the other end, and nobody opens it here, so a plain open
    // of the counter could hang the test.
    auto aPipe = [](const TestSandbox &sandbox, const std::string &path) {
        sandbox.MakeFile("elsewhere", "kept\n");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    };
    // Some of these would give a plausible but wrong number if read loosely: "12abc" begins with
    // 12. "1" is well formed but too low, because two servers have already taken serials and the
    // next number up would collide.
    const Case cases[] = {
        {"a link to another file", "", aLink},
        {"a dangling link", "", aDanglingLink},
        {"a directory", "", aDirectory},
        {"a pipe", "", aPipe},
        {"empty", ""},
        {"not a number", "garbage\n"},
        {"a number and more", "12abc\n"},
        {"negative", "-5\n"},
        {"beyond 32 bits", "99999999999999999999\n"},
        {"zero bytes", std::string(8, '\0')},
        {"behind the entries", "1\n"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TestSandbox sandbox;
        std::string directory = sandbox.runtimeDir + "/quarvel";
        OVServer *first = nullptr;
        ASSERT_EQ(OVServerCreate('frst', &first), noErr);
        LeaveDeadEntry('dead');  // its serial is the highest name in the directory
        uint32_t highest = 0;
        for (const std::string &name : NamesWithPrefix(directory, "process-")) {
            // "process-" is 8 characters long, so the number starts at offset 8. Base 10 is given
            // outright so that leading zeros do not turn it into octal.
            highest = std::max(highest, (uint32_t)strtoul(name.c_str() + 8, nullptr, 10));
        }
        FILE *counter = fopen((directory + "/serial").c_str(), "w");
        ASSERT_NE(counter, nullptr);
        fwrite(test.counter.data(), 1, test.counter.size(), counter);
        fclose(counter);
        if (test.shape != nullptr) {
            // symlink, mkdir and mkfifo all fail when the name is taken, so the file just written
            // has to go first.
            ASSERT_EQ(unlink((directory + "/serial").c_str()), 0);
            test.shape(sandbox, directory + "/serial");
        }

        uint32_t serial = 0;
        ASSERT_EQ(RuntimeDirectoryNextSerial(directory, &serial), noErr);
        // The names in the directory decide, not the counter. If the two entries hold 1 and 2,
        // this call gives 3 and the next gives 4.
        EXPECT_EQ(serial, highest + 1);
        uint32_t next = 0;
        ASSERT_EQ(RuntimeDirectoryNextSerial(directory, &next), noErr);
        EXPECT_EQ(next, serial + 1);  // the counter is whole again
        char expected[16];
        // Ten digits are enough for any 32-bit serial, so the file always holds 11 bytes with the
        // newline; a next of 4 is written as "0000000004".
        snprintf(expected, sizeof expected, "%010u\n", (unsigned)next);
        std::ifstream written(directory + "/serial");
        std::string held((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
        // An exact comparison also catches a leftover tail: the text beyond 32 bits was 21 bytes
        // long, and overwriting only its first 11 would leave the rest.
        EXPECT_EQ(held, expected);  // nothing of the old counter left behind
        struct stat status = {};
        // lstat rather than stat, so that a link left in place shows up as a link and not as the
        // file it points to.
        EXPECT_EQ(lstat((directory + "/serial").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        if (test.shape != nullptr) {
            std::ifstream kept(sandbox.root + "/elsewhere");
            std::string line;
            EXPECT_TRUE(std::getline(kept, line) && line == "kept");  // never written through
        }
        OVServer *second = nullptr;
        // Registering a server draws on the same counter and must work again after the repair.
        EXPECT_EQ(OVServerCreate('scnd', &second), noErr);
        OVServerDispose(second);
        OVServerDispose(first);
    }
}

TEST(ProcessTable, AnswersNoSuchProcessForSerialsThatNameNone) {
    TestSandbox sandbox;
    OVServer *server = nullptr;
    ASSERT_EQ(OVServerCreate('one ', &server), noErr);
    ProcessSerialNumber own = {};
    OVServerGetSerialNumber(server, &own);
    // In turn: the value that starts a walk and names no process, the right low half with a wrong
    // high half, the serial just past the only one in use, and the largest low half.
    const ProcessSerialNumber cases[] = {
        {0, 0}, {1, own.lowLongOfPSN}, {0, own.lowLongOfPSN + 1}, {0, 0xFFFFFFFFu}};
    for (const ProcessSerialNumber &psn : cases) {
        ProcessInfoRec info = {};
        EXPECT_EQ(GetProcessInformation(&psn, &info), kStatusNoSuchProcess)
            << psn.highLongOfPSN << "/" << psn.lowLongOfPSN;
    }
    // Starting from the only entry, the walk has nowhere to go and must leave the serial as it
    // was.
    ProcessSerialNumber last = own;
    EXPECT_EQ(GetNextProcess(&last), kStatusNoSuchProcess);
    EXPECT_EQ(last.lowLongOfPSN, own.lowLongOfPSN);  // untouched on failure
    EXPECT_EQ(GetNextProcess(nullptr), kStatusParamError);
    EXPECT_EQ(GetProcessInformation(&own, nullptr), kStatusParamError);
    OVServerDispose(server);
}

TEST(ProcessTable, OneServingProcessPerSignature) {
    TestSandbox sandbox;
    OVServer *first = nullptr;
    // A marker that is never dereferenced. A null here could not show whether the failed call had
    // stored null or nothing at all.
    OVServer *second = (OVServer *)0x1;
    ASSERT_EQ(OVServerCreate('tolv', &first), noErr);
    EXPECT_EQ(OVServerCreate('tolv', &second), kStatusAlreadyRunning);
    EXPECT_EQ(second, (OVServer *)0x1);  // untouched on failure
    OVServer *other = nullptr;
    EXPECT_EQ(OVServerCreate('othr', &other), noErr);
    OVServerDispose(other);
    OVServerDispose(first);
    // Disposing of the first server frees its signature at once, so the same call now succeeds and
    // replaces the marker.
    ASSERT_EQ(OVServerCreate('tolv', &second), noErr);
    OVServerDispose(second);
}

// The child's exit code within five seconds, or -1 (then it is killed).
int ExitCodeWithin5Seconds(pid_t child) {
    int status = 0;
    for (int attempt = 0; attempt < 500; attempt++) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// A process whose program file was replaced (as a package upgrade does: a new file
// renamed over it) or removed is still in the table, marked so, and can be
// stopped; an intact one is not marked.
TEST(ProcessTable, MarksAProcessWhoseProgramWasReplacedAndStopsIt) {
    struct Case {
        const char *name;
        void (*change)(const std::string &program);
        bool replaced;
    };
    const Case cases[] = {
        {"intact", [](const std::string &) {}, false},
        {"replaced",
         [](const std::string &program) {
             CopyResponderProgram(program + ".new");
             ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
         },
         true},
        {"removed",
         [](const std::string &program) { ASSERT_EQ(unlink(program.c_str()), 0); }, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TestSandbox sandbox;
        std::string program = sandbox.root + "/responder";
        CopyResponderProgram(program);
        sandbox.RegisterApplication("responder", 'tolv', program);
        ProcessSerialNumber psn = {0, 0};
        ASSERT_EQ(LaunchResponder(&psn), noErr);
        test.change(program);

        FSRef untouched = {};
        memset(&untouched, 0x5a, sizeof untouched);
        FSRef appSpec = untouched;
        ProcessInfoRec info = {};
        info.processAppSpec = &appSpec;
        ASSERT_EQ(GetProcessInformation(&psn, &info), noErr);
        EXPECT_EQ(info.processSignature, (OSType)'tolv');
        EXPECT_EQ((bool)info.processProgramReplaced, test.replaced);
        EXPECT_EQ(memcmp(&appSpec, &untouched, sizeof appSpec) == 0, test.replaced);
        ProcessEntry entry;
        ASSERT_EQ(ProcessTableLookupInRuntimeDirectory(psn.lowLongOfPSN, &entry), noErr);
        char *expected = realpath(sandbox.root.c_str(), nullptr);
        EXPECT_EQ(entry.executable, std::string(expected) + "/responder");
        free(expected);

        pid_t process = info.processIdentifier;
        EXPECT_EQ(StopProcessAndWait(&psn), noErr);
        EXPECT_EQ(waitpid(process, nullptr, 0), process);  // ended
        EXPECT_TRUE(WalkTable().empty());
        EXPECT_FALSE(SignatureLockIsHeld(sandbox.runtimeDir + "/quarvel", 'tolv'));
        EXPECT_EQ(StopProcessAndWait(&psn), kStatusNoSuchProcess);
    }
}

// A serving process whose own names leave the directory can be reached by no
// client: it stops at once, whichever name went.
TEST(ProcessTable, AServerWhoseNamesWentStopsServing) {
    struct Case {
        const char *name;
        void (*take)(const std::string &directory, const std::string &base);
    };
    const Case cases[] = {
        {"the directory removed and made again",
         [](const std::string &, const std::string &base) {
             RemoveTree(base);
             ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
         }},
        {"the directory moved away",
         [](const std::string &directory, const std::string &base) {
             ASSERT_EQ(rename(directory.c_str(), (base + "/moved").c_str()), 0);
         }},
        {"its entry removed",
         [](const std::string &directory, const std::string &) {
             ASSERT_EQ(unlink(ProcessEntryPath(directory, 1).c_str()), 0);
         }},
        {"its socket removed",
         [](const std::string &directory, const std::string &) {
             ASSERT_EQ(unlink(ProcessSocketPath(directory, 1).c_str()), 0);
         }},
        {"its signature lock removed",
         [](const std::string &directory, const std::string &) {
             ASSERT_EQ(unlink(SignatureLockPath(directory, 'srvd').c_str()), 0);
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TestSandbox sandbox;
        std::string directory = sandbox.runtimeDir + "/quarvel";
        int ready = -1;
        pid_t child = ForkReporting(&ready, [](int writeEnd) {
            OVServer *server = nullptr;
            OSStatus err = OVServerCreate('srvd', &server);
            char result = err == noErr ? 'y' : 'n';
            ssize_t written = write(writeEnd, &result, 1);
            (void)written;
            if (err == noErr) {
                err = OVServerRun(server);
            }
            OVServerDispose(server);
            return err == kStatusRendezvousLost ? 0 : 1;
        });
        ASSERT_GE(child, 0);
        char result = 0;
        ASSERT_EQ(read(ready, &result, 1), 1);
        close(ready);
        ASSERT_EQ(result, 'y');
        // Another serving process is left alone.
        OVServer *other = nullptr;
        ASSERT_EQ(OVServerCreate('othr', &other), noErr);
        test.take(directory, sandbox.runtimeDir);
        EXPECT_EQ(ExitCodeWithin5Seconds(child), 0);
        OVServerDispose(other);
    }
}

// After the directory was removed and made again, a new process may hold the
// serial and the names of an old one that still runs: the old one, ending,
// removes none of them.
TEST(ProcessTable, AServerRemovesOnlyNamesThatAreStillItsOwn) {
    TestSandbox sandbox;
    std::string directory = sandbox.runtimeDir + "/quarvel";
    OVServer *old = nullptr;
    ASSERT_EQ(OVServerCreate('tolv', &old), noErr);
    RemoveTree(sandbox.runtimeDir);
    ASSERT_EQ(mkdir(sandbox.runtimeDir.c_str(), 0700), 0);
    OVServer *current = nullptr;
    ASSERT_EQ(OVServerCreate('tolv', &current), noErr);
    ProcessSerialNumber oldSerial = {}, currentSerial = {};
    OVServerGetSerialNumber(old, &oldSerial);
    OVServerGetSerialNumber(current, &currentSerial);
    EXPECT_EQ(currentSerial.lowLongOfPSN, oldSerial.lowLongOfPSN);  // the same names

    OVServerDispose(old);
    std::vector<ProcessSerialNumber> walked = WalkTable();
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].lowLongOfPSN, currentSerial.lowLongOfPSN);
    struct stat status = {};
    EXPECT_EQ(lstat(ProcessSocketPath(directory, currentSerial.lowLongOfPSN).c_str(), &status), 0);
    EXPECT_TRUE(SignatureLockIsHeld(directory, 'tolv'));
    OVServer *another = nullptr;
    EXPECT_EQ(OVServerCreate('tolv', &another), kStatusAlreadyRunning);
    OVServerDispose(current);
}

// ---- the rendezvous directory ------------------------------------------------------

struct UnsafeCase {
    const char *name;
    // Runs in a new sandbox before any server exists, so it shapes what the first access will
    // find.
    std::function<void(TestSandbox &)> arrange;
    // Set for the case that calls chown, which needs root to give a directory away.
    bool needsRoot;
};

const UnsafeCase kUnsafeCases[] = {
    {"base is a symlink",
     [](TestSandbox &sandbox) {
         std::string link = sandbox.root + "/runtime-link";
         // The link leads to the sandbox's own runtime directory, so it is the link itself that
         // has to be refused.
         ASSERT_EQ(symlink(sandbox.runtimeDir.c_str(), link.c_str()), 0);
         setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
     },
     false},
    {"base writable by others",
     [](TestSandbox &sandbox) { chmod(sandbox.runtimeDir.c_str(), 0733); }, false},
    {"base relative", [](TestSandbox &) { setenv("XDG_RUNTIME_DIR", "runtime", 1); }, false},
    {"own directory is a symlink",
     [](TestSandbox &sandbox) {
         std::string elsewhere = sandbox.root + "/elsewhere";
         // Made with mode 0700, so that nothing but the link can be the reason for the refusal.
         // ExpectRefused later looks in here for stray files.
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), (sandbox.runtimeDir + "/quarvel").c_str()), 0);
     },
     false},
    {"own directory open to the group",
     [](TestSandbox &sandbox) {
         std::string own = sandbox.runtimeDir + "/quarvel";
         ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
         // chmod sets the bits exactly; a mode passed to mkdir would be cut down by the umask.
         ASSERT_EQ(chmod(own.c_str(), 0750), 0);
     },
     false},
    {"own directory is a file",
     [](TestSandbox &sandbox) {
         FILE *file = fopen((sandbox.runtimeDir + "/quarvel").c_str(), "w");
         ASSERT_NE(file, nullptr);
         fclose(file);
     },
     false},
    {"own directory owned by another user",
     [](TestSandbox &sandbox) {
         std::string own = sandbox.runtimeDir + "/quarvel";
         ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
         ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
     },
     true},
};

// Arranges the case in a fresh sandbox; the server and the walk both refuse the
// directory, and nothing is written through a link.
void ExpectRefused(const UnsafeCase &unsafe) {
    SCOPED_TRACE(unsafe.name);
    TestSandbox sandbox;
    unsafe.arrange(sandbox);
    OVServer *server = nullptr;
    // Creating a server and walking the table are tried separately, because either may be the
    // first to touch the directory. A refused server must also leave the pointer null.
    EXPECT_EQ(OVServerCreate('tolv', &server), kStatusRuntimeDirUnsafe);
    EXPECT_EQ(server, nullptr);
    ProcessSerialNumber psn = {0, 0};
    EXPECT_EQ(GetNextProcess(&psn), kStatusRuntimeDirUnsafe);
    // Only the symlink case makes this directory; for the others the listing is empty because
    // there is nothing to open. The empty prefix lists everything, so "." and ".." are taken out
    // next.
    std::vector<std::string> written = NamesWithPrefix(sandbox.root + "/elsewhere", "");
    std::erase_if(written, [](const std::string &name) { return name == "." || name == ".."; });
    EXPECT_EQ(written, std::vector<std::string>{});
    if (unsafe.needsRoot) {
        // Ownership goes back to root before the sandbox is torn down at the end of this function.
        chown((sandbox.runtimeDir + "/quarvel").c_str(), 0, 0);
    }
}

// This test and the next share one table and split it by needsRoot, so a new case is picked up by
// exactly one of them.
TEST(RuntimeDirectory, RefusesDirectoriesThatOthersCouldReach) {
    for (const UnsafeCase &unsafe : kUnsafeCases) {
        if (!unsafe.needsRoot) {
            ExpectRefused(unsafe);
        }
    }
}

TEST(RuntimeDirectory, RefusesItsOwnDirectoryOwnedByAnotherUser) {
    // Skipped rather than passed for other users, so the report shows that the case was not tried.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory to another user";
    }
    for (const UnsafeCase &unsafe : kUnsafeCases) {
        if (unsafe.needsRoot) {
            ExpectRefused(unsafe);
        }
    }
}

// Without $XDG_RUNTIME_DIR: whatever another user put at quarvel-<uid> in the
// temporary directory (here a private one, as $TMPDIR), the user's processes
// still meet in one safe directory of their own, and nothing is followed.
TEST(RuntimeDirectory, WithoutTheVariableNoOtherUserCanDenyIt) {
    struct Case {
        const char *name;
        void (*block)(const std::string &path, const std::string &elsewhere);
        bool needsRoot;
    };
    const Case cases[] = {
        {"nothing there", nullptr, false},
        {"a link to a directory of ours",
         [](const std::string &path, const std::string &elsewhere) {
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false},
        {"a file",
         [](const std::string &path, const std::string &) {
             FILE *file = fopen(path.c_str(), "w");
             ASSERT_NE(file, nullptr);
             fclose(file);
         },
         false},
        {"a directory open to all",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(chmod(path.c_str(), 0777), 0);
         },
         false},
        {"another user's directory",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         true},
    };
    const char *savedTemporary = getenv("TMPDIR");
    std::string saved = savedTemporary != nullptr ? savedTemporary : "";
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        if (test.needsRoot && geteuid() != 0) {
            continue;  // only root can give a directory to another user
        }
        struct RestoreTemporary {
            bool wasSet;
            std::string value;
            ~RestoreTemporary() {
                wasSet ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR");
            }
        } restore{savedTemporary != nullptr, saved};
        TestSandbox sandbox;
        std::string temporary = sandbox.MakeDirectory("tmp");
        ASSERT_EQ(chmod(temporary.c_str(), 01777), 0);
        std::string elsewhere = sandbox.MakeDirectory("elsewhere");
        setenv("TMPDIR", temporary.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        std::string blocked = temporary + "/quarvel-" + std::to_string(geteuid());
        if (test.block != nullptr) {
            test.block(blocked, elsewhere);
        }
        struct stat before = {};
        lstat(blocked.c_str(), &before);

        // Launches at the same moment converge on one serving process.
        std::vector<pid_t> children;
        std::vector<int> reports;
        for (int index = 0; index < 4; index++) {
            int report = -1;
            pid_t child = ForkReporting(&report, [](int writeEnd) {
                OVServer *server = nullptr;
                OSStatus err = OVServerCreate('tolv', &server);
                char result = err == noErr ? 'y' : err == kStatusAlreadyRunning ? 'a' : 'e';
                ssize_t written = write(writeEnd, &result, 1);
                (void)written;
                pause();
                return 0;
            });
            ASSERT_GE(child, 0);
            children.push_back(child);
            reports.push_back(report);
        }
        std::string results;
        for (int report : reports) {
            char result = 0;
            EXPECT_EQ(read(report, &result, 1), 1);
            results += result;
            close(report);
        }
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, "aaay");

        std::string directory;
        ASSERT_EQ(RuntimeDirectoryGet(&directory), noErr);
        EXPECT_EQ(WalkTable().size(), 1u);
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        struct stat status = {};
        ASSERT_EQ(lstat(directory.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(status.st_uid, geteuid());
        if (test.block == nullptr) {
            EXPECT_EQ(directory, blocked);
            continue;
        }
        EXPECT_EQ(directory.compare(0, blocked.size() + 1, blocked + "-"), 0) << directory;
        struct stat after = {};
        ASSERT_EQ(lstat(blocked.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // left as it was
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(NamesWithPrefix(elsewhere, "quarvel").empty());
        EXPECT_TRUE(NamesWithPrefix(elsewhere, "serial").empty());

        // It stays there, also once the name is free again; made again when
        // removed; and a new name when someone else took it after seeing it.
        RemoveTree(blocked);
        unlink(blocked.c_str());
        std::string again;
        EXPECT_EQ(RuntimeDirectoryGet(&again), noErr);
        EXPECT_EQ(again, directory);
        RemoveTree(directory);
        EXPECT_EQ(RuntimeDirectoryGet(&again), noErr);
        EXPECT_EQ(again, directory);
        RemoveTree(directory);
        ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
        ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
        EXPECT_EQ(RuntimeDirectoryGet(&again), noErr);
        EXPECT_NE(again, directory);
        EXPECT_EQ(again.compare(0, blocked.size() + 1, blocked + "-"), 0) << again;
    }
}

TEST(RuntimeDirectory, IsMadePrivateWhenMissing) {
    TestSandbox sandbox;
    OVServer *server = nullptr;
    // The sandbox starts without the quarvel directory; creating the first server has to make it.
    ASSERT_EQ(OVServerCreate('tolv', &server), noErr);
    struct stat status = {};
    std::string own = sandbox.runtimeDir + "/quarvel";
    ASSERT_EQ(lstat(own.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    std::vector<std::string> sockets = NamesWithPrefix(own, "socket-");
    // Fatal, because sockets[0] is used to build the path below.
    ASSERT_EQ(sockets.size(), 1u);
    ASSERT_EQ(lstat((own + "/" + sockets[0]).c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    OVServerDispose(server);
    // Disposal removes both the socket and the process entry but leaves the directory itself,
    // which is listed here again.
    EXPECT_TRUE(NamesWithPrefix(own, "socket-").empty());
    EXPECT_TRUE(NamesWithPrefix(own, "process-").empty());
}

}  // namespace
