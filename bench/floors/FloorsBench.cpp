// Each cost of the login items set against its floor, or against a peer program
// doing the same work, measured side by side in the same run:
//
//   - QVCopyLoginItems from a warm agent, against one stat per item and one
//     Unix-socket round trip that carries as many bytes as the agent's reply;
//   - the first listing after the agent starts (whole processes: `quarvel list`
//     starting the agent) against `quarvel list` from the running agent;
//   - the agent's resident memory per item, against the entries' size on disk;
//   - the peak memory of `quarvel list`, against a listing with GLib's key-file
//     reader (the one GNOME's session reads autostart entries with);
//   - adding an item through the library, against one durable write of an entry
//     in the same directory (write, fsync, rename, fsync of the directory);
//   - `quarvel list` as a whole process, against `dex -a -d -e GNOME` on the same
//     entries;
//   - decoding and disposing of a listing reply of 10,000 records, against a
//     memcpy of its bytes.
//
// Every item is an entry of about 80 bytes whose Exec names a program of its
// own in the private tree (a hard link to a copy of /usr/bin/true). Each figure is the
// median of alternating runs of the two sides. At the end, every cost that grows
// with the items is checked for growing no faster than the items (10x the items,
// at most 11x) from 1,000 items up; 10, 50 and 200 items have their warm listing
// and their whole-process listings, cold and warm.
//
//   bench_floors [--quick]    --quick stops at 10,000 items and runs fewer rounds
//   bench_floors --repeat-listing COUNT ROUNDS    only lists, for a profiler
//   bench_floors --parts COUNT    where the time of a warm listing goes
//   bench_floors --listing COUNT...    only the warm listing and the peak of
//                                      `quarvel list`, at each count
//   bench_floors --add COUNT ROUNDS    only adds (to COUNT items), for a profiler
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryWatch.h"
#include "QuarvelPrivate.h"
#include "Sandbox.h"

extern char **environ;

namespace {

enum : OSType { kAgentSignature = 'tolv' };

double NowSeconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

[[noreturn]] void Fail(const std::string &what) {
    fprintf(stderr, "bench_floors: %s\n", what.c_str());
    exit(1);
}

std::string ProgramDirectory() {
    char path[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        Fail("cannot find its own program");
    }
    std::string text(path, (size_t)length);
    return text.substr(0, text.rfind('/'));
}

bool IsExecutable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

void WriteWhole(const std::string &path, const std::string &contents) {
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0 ||
        write(descriptor, contents.data(), contents.size()) != (ssize_t)contents.size()) {
        Fail("cannot write " + path + ": " + strerror(errno));
    }
    close(descriptor);
}

// ---- the items ---------------------------------------------------------------------

struct Items {
    size_t count = 0;
    std::vector<std::string> programs;  // what each item opens: its Exec
    size_t bytesOnDisk = 0;             // the entries' contents
};

std::string Numbered(const char *prefix, size_t number) {
    char text[32];
    snprintf(text, sizeof text, "%s%06zu", prefix, number);
    return text;
}

// Makes directory/NUMBER, an executable program of its own: a hard link to a copy of
// /usr/bin/true in the same directory, one copy for each kProgramsPerCopy numbers.
// Not a symbolic link to one program: looking a path up that ends in the same file
// for every item has every look-up take and drop a reference on that one file's
// entry, which look-ups on several threads then contend for (on 8 threads, a
// quarter slower at 1,000 items and half at 10,000 than distinct names); a
// session's login items name programs of their own. Nor a file of its own for each: a hundred thousand more inodes, freed when a
// tree is removed, slow down making files in the same block group for minutes.
enum : size_t { kProgramsPerCopy = 1000 };
std::string MakeProgram(const std::string &directory, size_t number) {
    std::string copy = directory + "/" + Numbered("true-", number / kProgramsPerCopy);
    if (access(copy.c_str(), X_OK) != 0) {
        int source = open("/usr/bin/true", O_RDONLY | O_CLOEXEC);
        int target = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        char buffer[64 * 1024];
        ssize_t count = 0;
        bool isCopied = source >= 0 && target >= 0;
        while (isCopied && (count = read(source, buffer, sizeof buffer)) > 0) {
            isCopied = write(target, buffer, (size_t)count) == count;
        }
        isCopied = isCopied && count == 0;
        if (source >= 0) {
            close(source);
        }
        if (target >= 0) {
            close(target);
        }
        if (!isCopied) {
            Fail("cannot copy /usr/bin/true to " + copy + ": " + strerror(errno));
        }
    }
    std::string program = directory + "/" + Numbered("", number);
    if (link(copy.c_str(), program.c_str()) != 0) {
        Fail("cannot make " + program + ": " + strerror(errno));
    }
    return program;
}

// count entries in the sandbox's user autostart directory, each naming a program
// of its own.
Items MakeItems(const TestSandbox &sandbox, size_t count) {
    Items items;
    std::string programs = sandbox.root + "/p";
    std::string autostart = sandbox.configHome + "/autostart";
    if (mkdir(programs.c_str(), 0700) != 0 || mkdir(autostart.c_str(), 0700) != 0) {
        Fail("cannot make the item directories");
    }
    items.count = count;
    items.programs.reserve(count);
    for (size_t index = 0; index < count; index++) {
        std::string program = MakeProgram(programs, index);
        std::string name = Numbered("i", index);
        std::string entry =
            "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program + "\n";
        WriteWhole(autostart + "/" + name + ".desktop", entry);
        items.bytesOnDisk += entry.size();
        items.programs.push_back(std::move(program));
    }
    return items;
}

// ---- requests and the floor of a listing --------------------------------------------

size_t ListItems() {
    PLArrayRef items = nullptr;
    if (QVCopyLoginItems(&items) != noErr) {
        Fail("QVCopyLoginItems failed");
    }
    size_t count = (size_t)PLArrayGetCount(items);
    PLRelease(items);
    return count;
}

// The agent's listing reply as it travels: the encoded reply event.
std::vector<UInt8> CopyListingReplyBytes() {
    static const DescType kEvery = kOVAll;
    static const DescType kProperties = kOVAllProperties;
    OVDesc every = kOVNull, everyItem = kOVNull, properties = kOVNull, specifier = kOVNull;
    OVDesc container = kOVNull, reply = kOVNull;
    OSStatus err = OVCreateDesc(typeOVAbsoluteOrdinal, &kEvery, sizeof kEvery, &every);
    if (err == noErr) {
        err = CreateObjSpecifier('logi', &container, kOVFormIndex, &every, false, &everyItem);
    }
    if (err == noErr) {
        err = OVCreateDesc(typeOVType, &kProperties, sizeof kProperties, &properties);
    }
    if (err == noErr) {
        err = CreateObjSpecifier(kOVClassProperty, &everyItem, kOVFormPropertyID, &properties,
                                 false, &specifier);
    }
    if (err == noErr) {
        err = SendEventToTolvaneWithParameters(kOVCoreSuite, kOVGetData, &reply, keyOVDirectObject,
                                               &specifier, 0);
    }
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    if (err == noErr) {
        err = OVWireEncode(&reply, &buffer, &size, &capacity);
    }
    if (err != noErr) {
        Fail("cannot get the listing reply: " + std::to_string(err));
    }
    std::vector<UInt8> bytes(buffer, buffer + size);
    free(buffer);
    OVDisposeDesc(&every);
    OVDisposeDesc(&everyItem);
    OVDisposeDesc(&properties);
    OVDisposeDesc(&specifier);
    OVDisposeDesc(&reply);
    return bytes;
}

enum { kRequestBytes = 256 };

// A process that answers every connection's request of kRequestBytes with
// replySize bytes, as the agent answers one request per connection.
struct EchoServer {
    pid_t process = -1;
    std::string socketPath;

    EchoServer(const std::string &path, size_t replySize) : socketPath(path) {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
            listen(listener, 16) != 0) {
            Fail("cannot listen at " + path);
        }
        process = fork();
        if (process == 0) {
            std::vector<UInt8> reply(replySize, 0x5a);
            std::vector<UInt8> request(kRequestBytes);
            for (;;) {
                int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    continue;
                }
                size_t got = 0;
                while (got < request.size()) {
                    ssize_t count = read(client, request.data() + got, request.size() - got);
                    if (count <= 0) {
                        break;
                    }
                    got += (size_t)count;
                }
                size_t sent = 0;
                while (sent < reply.size()) {
                    ssize_t count = write(client, reply.data() + sent, reply.size() - sent);
                    if (count <= 0) {
                        break;
                    }
                    sent += (size_t)count;
                }
                close(client);
            }
        }
        close(listener);
    }
    ~EchoServer() {
        if (process > 0) {
            kill(process, SIGKILL);
            waitpid(process, nullptr, 0);
        }
        unlink(socketPath.c_str());
    }

    // One request and its whole reply, received into memory of its own.
    void RoundTrip(size_t replySize) const {
        int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (descriptor < 0 ||
            connect(descriptor, (struct sockaddr *)&address, sizeof address) != 0) {
            Fail("cannot connect to the round-trip server");
        }
        UInt8 request[kRequestBytes] = {};
        if (write(descriptor, request, sizeof request) != (ssize_t)sizeof request) {
            Fail("cannot send the round-trip request");
        }
        UInt8 *reply = (UInt8 *)malloc(replySize);
        size_t got = 0;
        while (reply != nullptr && got < replySize) {
            ssize_t count = read(descriptor, reply + got, replySize - got);
            if (count <= 0) {
                break;
            }
            got += (size_t)count;
        }
        if (got != replySize) {
            Fail("short round trip");
        }
        free(reply);
        close(descriptor);
    }
};

void StatEveryItem(const Items &items) {
    struct stat information;
    for (const std::string &program : items.programs) {
        if (stat(program.c_str(), &information) != 0) {
            Fail("an item's program is gone");
        }
    }
}

// ---- whole processes ----------------------------------------------------------------

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM").
size_t ReadStatusBytes(pid_t process, const char *field) {
    std::string path = "/proc/" + std::to_string(process) + "/status";
    FILE *file = fopen(path.c_str(), "r");
    char line[256];
    size_t kilobytes = 0;
    size_t fieldLength = strlen(field);
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, field, fieldLength) == 0 && line[fieldLength] == ':') {
            kilobytes = strtoull(line + fieldLength + 1, nullptr, 10);
        }
    }
    if (file != nullptr) {
        fclose(file);
    }
    return kilobytes * 1024;
}

// Runs arguments with standard output on /dev/null; answers the seconds until it
// ended.
double RunProcess(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    double start = NowSeconds();
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        Fail("cannot start " + arguments[0]);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail(arguments[0] + " failed");
    }
    double seconds = NowSeconds() - start;
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

// The peak resident set (VmHWM) of the program arguments runs, read from its
// /proc/PID/status as it exits: the child is traced only to stop it at its exit.
// (The ru_maxrss of wait4 will not do: a child started from this process counts
// this process's own peak as well.)
size_t RunProcessForPeak(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (output < 0 || dup2(output, 1) != 1 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0) {
        Fail("cannot start " + arguments[0]);
    }
    size_t peak = 0;
    bool isOptionSet = false;
    int status = 0;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        int signal = WSTOPSIG(status);
        if (!isOptionSet && signal == SIGTRAP) {  // after its exec
            ptrace(PTRACE_SETOPTIONS, child, nullptr, (void *)(long)PTRACE_O_TRACEEXIT);
            isOptionSet = true;
            signal = 0;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = ReadStatusBytes(child, "VmHWM");
            signal = 0;
        }
        ptrace(PTRACE_CONT, child, nullptr, (void *)(long)signal);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak == 0) {
        Fail(arguments[0] + " failed");
    }
    return peak;
}

pid_t AgentProcess(TestSandbox &sandbox) {
    std::vector<pid_t> processes = sandbox.ServingProcesses(kAgentSignature);
    if (processes.size() != 1) {
        Fail("expected one running agent");
    }
    return processes[0];
}

// The GLib reader's listing: every entry of the user's autostart directory loaded
// as a key file, the effective ones kept with their Exec, then printed.
const char kGLibListing[] = R"(import os, sys
from gi.repository import GLib
directory = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")
items = []
for name in sorted(os.listdir(directory)):
    if not name.endswith(".desktop"):
        continue
    keys = GLib.KeyFile()
    keys.load_from_file(os.path.join(directory, name), GLib.KeyFileFlags.NONE)
    def flag(key):
        try:
            return keys.get_boolean("Desktop Entry", key)
        except GLib.Error:
            return False
    if flag("Hidden") or flag("NoDisplay"):
        continue
    items.append((keys.get_string("Desktop Entry", "Exec"), flag("X-Tolvane-Hidden")))
for index, (path, hidden) in enumerate(items):
    print(index, "yes" if hidden else "no", path, sep="\t")
)";

// ---- the table ------------------------------------------------------------------------

struct Row {
    std::string measurement;
    std::string ours, theirs;  // figures as text
    double ratio = 0;
    std::string aim;  // "<= 1.25"
    double aimValue = 0;
    bool isPerItem = false;  // the ratio column holds bytes per item
};

std::vector<Row> gRows;
std::vector<std::string> gNotes;

std::string Milliseconds(double seconds) {
    char text[32];
    double milliseconds = seconds * 1e3;
    snprintf(text, sizeof text, milliseconds < 10 ? "%.3f ms" : "%.1f ms", milliseconds);
    return text;
}

std::string Microseconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

std::string Mebibytes(size_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB", (double)bytes / (1024.0 * 1024.0));
    return text;
}

std::string Thousands(size_t count) {
    std::string digits = std::to_string(count);
    std::string text;
    for (size_t place = 0; place < digits.size(); place++) {
        if (place > 0 && (digits.size() - place) % 3 == 0) {
            text.push_back(',');
        }
        text.push_back(digits[place]);
    }
    return text;
}

void AddRow(const std::string &measurement, const std::string &ours, const std::string &theirs,
            double ratio, double aim, bool isPerItem = false) {
    char aimText[32];
    snprintf(aimText, sizeof aimText, isPerItem ? "<= %.0f B/item" : "<= %.3g", aim);
    gRows.push_back({measurement, ours, theirs, ratio, aimText, aim, isPerItem});
    fprintf(stderr, "  %s: %s vs %s\n", measurement.c_str(), ours.c_str(), theirs.c_str());
}

// Costs that grow with the items, by item count.
struct Growth {
    std::string measurement;
    std::vector<std::pair<size_t, double>> figures;
    std::string unit;
};
std::vector<Growth> gGrowth;

// Growth is checked from kGrowthFrom items up: below, fixed costs outweigh the items'.
enum : size_t { kGrowthFrom = 1000 };

void AddGrowth(const std::string &measurement, size_t count, double value, const char *unit) {
    if (count < kGrowthFrom) {
        return;
    }
    for (Growth &growth : gGrowth) {
        if (growth.measurement == measurement) {
            growth.figures.push_back({count, value});
            return;
        }
    }
    gGrowth.push_back({measurement, {{count, value}}, unit});
}

void PrintTable() {
    printf("\n| measurement | quarvel | floor or peer (same run) | ratio | aim | |\n");
    printf("|---|---|---|---|---|---|\n");
    for (const Row &row : gRows) {
        char ratio[32];
        snprintf(ratio, sizeof ratio, row.isPerItem ? "%.0f B/item" : "%.3f", row.ratio);
        printf("| %s | %s | %s | %s | %s | %s |\n", row.measurement.c_str(), row.ours.c_str(),
               row.theirs.c_str(), ratio, row.aim.c_str(),
               row.ratio <= row.aimValue ? "met" : "over");
    }
    printf("\nGrowth (each step 10x the items; linear allows at most 11x):\n\n");
    printf("| measurement | figures | steps |\n|---|---|---|\n");
    for (const Growth &growth : gGrowth) {
        std::string figures, steps;
        for (size_t index = 0; index < growth.figures.size(); index++) {
            char text[64];
            snprintf(text, sizeof text, "%s%s: %.3g %s", index == 0 ? "" : ", ",
                     Thousands(growth.figures[index].first).c_str(), growth.figures[index].second,
                     growth.unit.c_str());
            figures += text;
            if (index > 0) {
                double factor = growth.figures[index].second / growth.figures[index - 1].second;
                double items =
                    (double)growth.figures[index].first / (double)growth.figures[index - 1].first;
                snprintf(text, sizeof text, "%sx%.2f (%s)", steps.empty() ? "" : ", ", factor,
                         factor <= items * 1.1 ? "linear" : "faster than the items");
                steps += text;
            }
        }
        printf("| %s | %s | %s |\n", growth.measurement.c_str(), figures.c_str(), steps.c_str());
    }
    for (const std::string &note : gNotes) {
        printf("\n%s\n", note.c_str());
    }
}

// ---- the measurements ------------------------------------------------------------------

struct Settings {
    bool isQuick = false;
    std::string tool;  // the quarvel program of this build
};

int Rounds(const Settings &settings, size_t count, int few, int many) {
    int rounds = count >= 100000 ? few : many;
    return settings.isQuick ? std::max(3, rounds / 3) : rounds;
}

void MeasureWarmListing(const Settings &settings, TestSandbox &sandbox, const Items &items) {
    std::vector<UInt8> reply = CopyListingReplyBytes();
    EchoServer server(sandbox.root + "/floor.sock", reply.size());
    std::vector<double> ours, floor;
    int rounds = Rounds(settings, items.count, 9, 31);
    for (int round = 0; round < rounds; round++) {
        double start = NowSeconds();
        if (ListItems() != items.count) {
            Fail("the listing lost items");
        }
        ours.push_back(NowSeconds() - start);
        start = NowSeconds();
        StatEveryItem(items);
        server.RoundTrip(reply.size());
        floor.push_back(NowSeconds() - start);
    }
    double oursMedian = Median(ours), floorMedian = Median(floor);
    AddRow("QVCopyLoginItems, warm agent, " + Thousands(items.count) + " items",
           Milliseconds(oursMedian),
           Milliseconds(floorMedian) + " (stat per item + round trip of " +
               Thousands(reply.size()) + " B)",
           oursMedian / floorMedian, 1.25);
    AddGrowth("QVCopyLoginItems, warm", items.count, oursMedian * 1e3, "ms");
    AddGrowth("its floor (stats + round trip)", items.count, floorMedian * 1e3, "ms");
}

// The floor of a cold start, each part measured alone on the same entries with no
// agent running: a process of the agent's program started and reaped
// (`tolvane --version`), the inotify watch that the agent puts on the user's
// directory before it looks at any file, and a read of every entry file once
// (open, read, close, on one thread, as the agent's start reads them). Seconds,
// medians of rounds. Each round finds the caches as a cold listing does: after a
// warm listing, with its agent stopped.
struct ColdFloor {
    double launch = 0;
    double watch = 0;
    double reads = 0;
};

ColdFloor MeasureColdFloor(const Settings &settings, TestSandbox &sandbox, int rounds) {
    std::string autostart = sandbox.configHome + "/autostart";
    std::string agent = ProgramDirectory() + "/../libexec/quarvel/tolvane";
    std::vector<std::string> names;
    DIR *listing = opendir(autostart.c_str());
    if (listing == nullptr) {
        Fail("cannot list " + autostart);
    }
    while (struct dirent *entry = readdir(listing)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    int directory = open(autostart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        Fail("cannot open " + autostart);
    }
    ColdFloor floor;
    std::vector<double> launches, watches, reads;
    char bytes[4096];
    for (int round = 0; round < rounds; round++) {
        RunProcess({settings.tool, "list"});  // an agent, serving
        RunProcess({settings.tool, "list"});  // what a cold listing follows
        sandbox.KillServing(kAgentSignature);  // its watch would leave nothing to mark
        launches.push_back(RunProcess({agent, "--version"}));
        int watcher = -1;
        if (DirectoryWatchOpen(&watcher) != noErr) {
            Fail("cannot open an inotify instance");
        }
        double start = NowSeconds();
        if (DirectoryWatchAdd(watcher, autostart) < 0) {
            Fail("cannot watch " + autostart);
        }
        watches.push_back(NowSeconds() - start);
        close(watcher);
        start = NowSeconds();
        for (const std::string &name : names) {
            int file = openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (file >= 0) {
                while (read(file, bytes, sizeof bytes) > 0) {
                }
                close(file);
            }
        }
        reads.push_back(NowSeconds() - start);
    }
    close(directory);
    floor.launch = Median(launches);
    floor.watch = Median(watches);
    floor.reads = Median(reads);
    return floor;
}

// Whole processes: `quarvel list` that starts the agent, against `quarvel list`
// from the agent it started. At 10,000 items and more, the cold listing is set
// against its floor: the time to read every entry file once, plus a warm listing.
void MeasureColdListing(const Settings &settings, TestSandbox &sandbox, const Items &items) {
    std::vector<double> cold, warm;
    int rounds = Rounds(settings, items.count, 5, 11);
    sandbox.KillServing(kAgentSignature);
    RunProcess({settings.tool, "list"});
    for (int round = 0; round < rounds; round++) {
        sandbox.KillServing(kAgentSignature);
        cold.push_back(RunProcess({settings.tool, "list"}));
        warm.push_back(RunProcess({settings.tool, "list"}));
    }
    double coldMedian = Median(cold), warmMedian = Median(warm);
    if (items.count >= 10000) {
        ColdFloor floor = MeasureColdFloor(settings, sandbox, rounds);
        RunProcess({settings.tool, "list"});  // the agent again, for what follows
        double floorTime = floor.reads + warmMedian;
        AddRow("first listing after the agent starts (cold), " + Thousands(items.count) +
                   " items, whole processes",
               Milliseconds(coldMedian),
               Milliseconds(floorTime) + " (every entry file read once + a warm `quarvel list`)",
               coldMedian / floorTime, 2.0);
        gNotes.push_back(
            "The kernel's part of a cold start, " + Thousands(items.count) +
            " items, each measured alone: the agent's program started and reaped " +
            Milliseconds(floor.launch) + ", the watch of the autostart directory " +
            Milliseconds(floor.watch) + ", a read of every entry file on one thread " +
            Milliseconds(floor.reads) + "; the warm `quarvel list` " + Milliseconds(warmMedian) +
            ".");
        fprintf(stderr, "  cold start's floor: %s\n", Milliseconds(floorTime).c_str());
    }
    if (items.count < kGrowthFrom) {
        gNotes.push_back("`quarvel list`, " + Thousands(items.count) + " items, whole processes: " +
                         Milliseconds(coldMedian) + " when it starts the agent (cold), " +
                         Milliseconds(warmMedian) + " from the running agent (warm).");
    }
    AddGrowth("`quarvel list`, cold agent", items.count, coldMedian * 1e3, "ms");
    AddGrowth("`quarvel list`, warm agent", items.count, warmMedian * 1e3, "ms");
}

void MeasureAgentMemory(TestSandbox &sandbox, const Items &items) {
    ListItems();
    pid_t agent = AgentProcess(sandbox);
    size_t resident = ReadStatusBytes(agent, "VmRSS");
    size_t peak = ReadStatusBytes(agent, "VmHWM");
    if (items.count >= 100000) {
        AddRow("agent resident memory (VmRSS), " + Thousands(items.count) + " items",
               Mebibytes(resident) + ", peak " + Mebibytes(peak),
               Mebibytes(items.bytesOnDisk) + " of entries on disk (" +
                   std::to_string(items.bytesOnDisk / items.count) + " B/item)",
               (double)resident / (double)items.count, 800, true);
    }
    AddGrowth("agent VmRSS", items.count, (double)resident / (1024.0 * 1024.0), "MiB");
}

void MeasureListMemory(const Settings &settings, const TestSandbox &sandbox, const Items &items) {
    ListItems();  // the agent is running
    size_t ours = RunProcessForPeak({settings.tool, "list"});
    AddGrowth("`quarvel list` VmHWM", items.count, (double)ours / (1024.0 * 1024.0), "MiB");
    if (items.count < 100000) {
        return;
    }
    std::string python = "/usr/bin/python3";
    std::string script = sandbox.root + "/glib-listing.py";
    WriteWhole(script, kGLibListing);
    size_t theirs = RunProcessForPeak({python, script});
    AddRow("`quarvel list` peak memory (VmHWM), " + Thousands(items.count) + " items",
           Mebibytes(ours),
           "GLib KeyFile listing in Python: " + Mebibytes(theirs) + " (ratio " +
               std::to_string((double)ours / (double)theirs).substr(0, 4) + ")",
           (double)ours / (double)items.count, 400, true);
}

// Lets every thread of process (for the agent, those a start left running as well)
// run only on processors.
void SetProcessAffinity(pid_t process, const cpu_set_t &processors) {
    std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR *listing = opendir(tasks.c_str());
    for (struct dirent *item = listing != nullptr ? readdir(listing) : nullptr; item != nullptr;
         item = readdir(listing)) {
        pid_t thread = (pid_t)atoi(item->d_name);
        if (thread > 0) {
            sched_setaffinity(thread, sizeof processors, &processors);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
}

// Idle and I/O-wait time of each processor since boot, in clock ticks, by number.
std::vector<unsigned long long> ProcessorIdleTicks() {
    std::vector<unsigned long long> idle;
    FILE *file = fopen("/proc/stat", "re");
    char line[512];
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr) {
        unsigned number = 0;
        unsigned long long user, nice, system, idleTicks, ioWait;
        if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu", &number, &user, &nice, &system,
                   &idleTicks, &ioWait) == 6) {
            if (idle.size() <= number) {
                idle.resize(number + 1);
            }
            idle[number] = idleTicks + ioWait;
        }
    }
    if (file != nullptr) {
        fclose(file);
    }
    return idle;
}

// The processor of allowed that was idle longest over a moment, or -1. Both sides
// of the add share one processor: another program that runs there delays every
// one of the request's wake-ups (several per add, against the write's one), so
// the quietest is taken.
int IdlestProcessor(const cpu_set_t &allowed) {
    std::vector<unsigned long long> before = ProcessorIdleTicks();
    usleep(300000);
    std::vector<unsigned long long> after = ProcessorIdleTicks();
    int best = -1;
    unsigned long long bestIdle = 0;
    for (size_t number = 0; number < after.size() && number < before.size(); number++) {
        unsigned long long idle = after[number] - before[number];
        if (CPU_ISSET(number, &allowed) && (best < 0 || idle > bestIdle)) {
            best = (int)number;
            bestIdle = idle;
        }
    }
    return best;
}

struct AddMedians {
    double ours;
    double floor;
};

// rounds adds through the library and as many durable writes of an entry of the
// same size in the same directory, in turn; the objects and files are numbered
// from first on.
AddMedians MeasureAddRounds(TestSandbox &sandbox, int rounds, int first) {
    std::string objects = sandbox.root + "/added";
    // In the user's autostart directory itself, under names that are no entries:
    // what a new file costs depends on its directory. Its inode is taken in the
    // directory's block group, and on a file system without a journal taking one
    // passes over every inode of the group freed in the last minutes (a group
    // near a mass deletion, by anyone, costs up to a millisecond more per file);
    // and a directory of a thousand entries takes a name more slowly than a small
    // one. A directory beside it lands in another group.
    std::string writes = sandbox.configHome + "/autostart";
    if (mkdir(objects.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail("cannot make the directory for adding");
    }
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=added-000000\nExec=" + objects + "/000000\n";
    std::vector<double> ours, floor;
    for (int round = 0; round < rounds; round++) {
        size_t number = (size_t)(first + round);
        std::string object = MakeProgram(objects, number);
        auto addThroughLibrary = [&] {
            PLURLRef url = PLURLCreateFromFileSystemRepresentation(
                nullptr, (const UInt8 *)object.data(), (PLIndex)object.size(), false);
            double start = NowSeconds();
            OSStatus err = QVAddURLAtEnd(url, false);
            ours.push_back(NowSeconds() - start);
            PLRelease(url);
            if (err != noErr) {
                Fail("QVAddURLAtEnd failed: " + std::to_string(err));
            }
        };
        auto writeDurably = [&] {
            std::string temporary = writes + "/.tmp-" + std::to_string(number);
            std::string final = writes + "/" + Numbered("added-", number) + ".written";
            double start = NowSeconds();
            int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            bool isDone = descriptor >= 0 &&
                          write(descriptor, entry.data(), entry.size()) == (ssize_t)entry.size() &&
                          fsync(descriptor) == 0;
            if (descriptor >= 0) {
                close(descriptor);
            }
            isDone = isDone && rename(temporary.c_str(), final.c_str()) == 0;
            int directory = open(writes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            isDone = isDone && directory >= 0 && fsync(directory) == 0;
            if (directory >= 0) {
                close(directory);
            }
            floor.push_back(NowSeconds() - start);
            if (!isDone) {
                Fail("the durable write failed");
            }
        };
        // One of them a round, in turn: a sync that follows another at once waits
        // for what the other left on its way to the disk, so each is measured
        // after the same steps (the other's write, then making an object).
        if (round % 2 == 0) {
            addThroughLibrary();
        } else {
            writeDurably();
        }
    }
    return {Median(ours), Median(floor)};
}

// Adds through the library from an agent holding the items, against one durable
// write of an entry of the same size in the same directory. A sync's time
// depends much on the processor that waits for it (a disk's completions are
// served on one processor, and reach the others later), so the row has this
// thread and the agent on the same processor, the quietest one, where each pays
// the same; the figures as the scheduler places them follow in a note.
AddMedians MeasureAddPinned(TestSandbox &sandbox, int rounds, int first, bool *pinned) {
    pid_t agent = AgentProcess(sandbox);
    cpu_set_t own, agentOwn, one;
    CPU_ZERO(&one);
    *pinned = sched_getaffinity(0, sizeof own, &own) == 0 &&
              sched_getaffinity(agent, sizeof agentOwn, &agentOwn) == 0;
    if (*pinned) {
        int processor = IdlestProcessor(own);
        CPU_SET(processor >= 0 ? processor : 0, &one);
        *pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    if (*pinned) {
        SetProcessAffinity(agent, one);
    }
    AddMedians together = MeasureAddRounds(sandbox, rounds, first);
    if (*pinned) {
        sched_setaffinity(0, sizeof own, &own);
        SetProcessAffinity(agent, agentOwn);
    }
    return together;
}

void MeasureAdd(const Settings &settings, TestSandbox &sandbox) {
    int rounds = settings.isQuick ? 9 : 61;  // syncs vary much from one to the next
    bool pinned = false;
    AddMedians together = MeasureAddPinned(sandbox, 2 * rounds, 0, &pinned);
    AddMedians apart = MeasureAddRounds(sandbox, 2 * rounds, 2 * rounds);
    AddRow("add through the library (QVAddURLAtEnd)", Milliseconds(together.ours),
           Milliseconds(together.floor) + " (write, fsync, rename, fsync of the directory, in it" +
               (pinned ? "; both on one processor)" : ")"),
           together.ours / together.floor, 1.15);
    gNotes.push_back("Adds with the agent and this program where the scheduler puts them: " +
                     Milliseconds(apart.ours) + " against a durable write of " +
                     Milliseconds(apart.floor) + " (ratio " +
                     std::to_string(apart.ours / apart.floor).substr(0, 5) + ").");
}

// For profiles: rounds adds to count items (and as many durable writes), both
// sides on one processor; prints the medians.
void RepeatAdd(size_t count, int rounds) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    MakeItems(sandbox, count);
    ListItems();
    bool pinned = false;
    AddMedians medians = MeasureAddPinned(sandbox, 2 * rounds, 0, &pinned);
    printf("%s items, %d adds%s: add %s, durable write %s, ratio %.3f\n",
           Thousands(count).c_str(), rounds, pinned ? " (one processor)" : "",
           Milliseconds(medians.ours).c_str(), Milliseconds(medians.floor).c_str(),
           medians.ours / medians.floor);
}

void MeasureAgainstDex(const Settings &settings, const Items &items) {
    std::string dex;
    for (const char *candidate : {"/usr/bin/dex", "/usr/local/bin/dex"}) {
        if (dex.empty() && IsExecutable(candidate)) {
            dex = candidate;
        }
    }
    if (dex.empty()) {
        gNotes.push_back(
            "The comparison with dex is skipped: dex is not installed "
            "(Debian package dex).");
        return;
    }
    ListItems();
    std::vector<double> ours, theirs;
    int rounds = settings.isQuick ? 5 : 15;
    for (int round = 0; round < rounds; round++) {
        ours.push_back(RunProcess({settings.tool, "list"}));
        theirs.push_back(RunProcess({dex, "-a", "-d", "-e", "GNOME"}));
    }
    double oursMedian = Median(ours), theirsMedian = Median(theirs);
    AddRow("whole-process `quarvel list`, " + Thousands(items.count) + " items",
           Milliseconds(oursMedian), Milliseconds(theirsMedian) + " (`dex -a -d -e GNOME`)",
           oursMedian / theirsMedian, 0.025);
}

// The listing reply of the items, decoded and disposed of, against a memcpy of the
// same bytes into memory already touched.
void MeasureWire(const Settings &settings, const Items &items) {
    std::vector<UInt8> bytes = CopyListingReplyBytes();
    std::vector<UInt8> copy(bytes.size());
    int batches = settings.isQuick ? 5 : 21;
    int perBatch = 20;
    std::vector<double> ours, floor;
    for (int batch = 0; batch < batches; batch++) {
        double start = NowSeconds();
        for (int index = 0; index < perBatch; index++) {
            OVDesc decoded = kOVNull;
            if (OVWireDecode(bytes.data(), bytes.size(), &decoded) != noErr) {
                Fail("the reply does not decode");
            }
            OVDisposeDesc(&decoded);
        }
        ours.push_back((NowSeconds() - start) / perBatch);
        start = NowSeconds();
        for (int index = 0; index < perBatch; index++) {
            memcpy(copy.data(), bytes.data(), bytes.size());
            __asm__ volatile("" : : "r"(copy.data()) : "memory");
        }
        floor.push_back((NowSeconds() - start) / perBatch);
    }
    double oursMedian = Median(ours), floorMedian = Median(floor);
    AddRow("wire decode and dispose of " + Thousands(items.count) + " records",
           Microseconds(oursMedian),
           Microseconds(floorMedian) + " (memcpy of the " + Thousands(bytes.size()) + " B)",
           oursMedian / floorMedian, 8);
}

void MeasureCount(const Settings &settings, size_t count) {
    fprintf(stderr, "bench_floors: %s items\n", Thousands(count).c_str());
    TestSandbox sandbox;
    sandbox.UseAgent();
    Items items = MakeItems(sandbox, count);
    if (ListItems() != count) {  // starts the agent
        Fail("the first listing did not list every item");
    }
    MeasureWarmListing(settings, sandbox, items);
    if (count < kGrowthFrom) {
        MeasureColdListing(settings, sandbox, items);
        return;
    }
    if (count == 10000) {
        MeasureWire(settings, items);
    }
    MeasureAgentMemory(sandbox, items);
    MeasureListMemory(settings, sandbox, items);
    if (count == 1000) {
        MeasureAgainstDex(settings, items);
    }
    MeasureColdListing(settings, sandbox, items);
    if (count == 1000) {
        MeasureAdd(settings, sandbox);  // last: it adds items
    }
}

// The library's rows alone, at each of counts: a warm listing against its floor,
// and the peak memory of `quarvel list`.
void MeasureListings(const Settings &settings, const std::vector<size_t> &counts) {
    for (size_t count : counts) {
        fprintf(stderr, "bench_floors: %s items\n", Thousands(count).c_str());
        TestSandbox sandbox;
        sandbox.UseAgent();
        Items items = MakeItems(sandbox, count);
        if (ListItems() != count) {  // starts the agent
            Fail("the first listing did not list every item");
        }
        MeasureWarmListing(settings, sandbox, items);
        MeasureListMemory(settings, sandbox, items);
    }
    PrintTable();
}

// For profiles: count items listed rounds times from a warm agent.
void RepeatListing(size_t count, int rounds) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    MakeItems(sandbox, count);
    for (int round = 0; round <= rounds; round++) {
        ListItems();
    }
}

// For profiles: the wire row alone, rounds times over a listing reply of count items.
void RepeatWire(size_t count, int rounds) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    Items items = MakeItems(sandbox, count);
    ListItems();
    std::vector<UInt8> bytes = CopyListingReplyBytes();
    std::vector<UInt8> copy(bytes.size());
    std::vector<double> ours, disposal, floor;
    for (int round = 0; round < rounds; round++) {
        double start = NowSeconds();
        OVDesc decoded = kOVNull;
        if (OVWireDecode(bytes.data(), bytes.size(), &decoded) != noErr) {
            Fail("the reply does not decode");
        }
        double decodedAt = NowSeconds();
        OVDisposeDesc(&decoded);
        ours.push_back(NowSeconds() - start);
        disposal.push_back(NowSeconds() - decodedAt);
        start = NowSeconds();
        memcpy(copy.data(), bytes.data(), bytes.size());
        __asm__ volatile("" : : "r"(copy.data()) : "memory");
        floor.push_back(NowSeconds() - start);
    }
    printf("wire decode and dispose of %s records: %s (disposing %s), memcpy of %s B %s, "
           "ratio %.2f\n",
           Thousands(count).c_str(), Microseconds(Median(ours)).c_str(),
           Microseconds(Median(disposal)).c_str(),
           Thousands(bytes.size()).c_str(), Microseconds(Median(floor)).c_str(),
           Median(ours) / Median(floor));
}

// Where a warm listing's time goes: the whole listing; its floor's stats and round
// trip; decoding and disposing of the reply; converting it (the stats included).
void PrintListingParts(size_t count) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    Items items = MakeItems(sandbox, count);
    ListItems();
    std::vector<UInt8> reply = CopyListingReplyBytes();
    EchoServer server(sandbox.root + "/floor.sock", reply.size());
    std::vector<double> list, stats, trip, decode, dispose, convert, release;
    for (int round = 0; round < 31; round++) {
        double t0 = NowSeconds();
        ListItems();
        double t1 = NowSeconds();
        StatEveryItem(items);
        double t2 = NowSeconds();
        server.RoundTrip(reply.size());
        double t3 = NowSeconds();
        OVDesc decoded = kOVNull, results = kOVNull;
        PLArrayRef array = nullptr;
        OSStatus err = OVWireDecode(reply.data(), reply.size(), &decoded);
        double t4 = NowSeconds();
        if (err == noErr) {
            err = OVGetParamDesc(&decoded, keyOVDirectObject, typeOVList, &results);
        }
        if (err == noErr) {
            err = CreatePLArrayFromOVDescList(&results, &array);
        }
        if (err != noErr) {
            Fail("the reply does not convert");
        }
        double t45 = NowSeconds();
        PLRelease(array);
        release.push_back(NowSeconds() - t45);
        OVDisposeDesc(&results);
        double t5 = NowSeconds();
        OVDisposeDesc(&decoded);
        double t6 = NowSeconds();
        list.push_back(t1 - t0);
        stats.push_back(t2 - t1);
        trip.push_back(t3 - t2);
        decode.push_back(t4 - t3);
        convert.push_back(t5 - t4 - release.back());
        dispose.push_back(t6 - t5);
    }
    printf("%s items, medians: listing %s; floor: stats %s, round trip of %s B %s; "
           "reply decode %s, dispose %s; conversion (its stats included) %s, its release %s\n",
           Thousands(count).c_str(), Milliseconds(Median(list)).c_str(),
           Milliseconds(Median(stats)).c_str(), Thousands(reply.size()).c_str(),
           Milliseconds(Median(trip)).c_str(), Milliseconds(Median(decode)).c_str(),
           Milliseconds(Median(dispose)).c_str(), Milliseconds(Median(convert)).c_str(),
           Milliseconds(Median(release)).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    std::vector<size_t> listed;  // --listing's counts
    for (int index = 1; index < argc && listed.empty(); index++) {
        std::string argument = argv[index];
        if (argument == "--listing" && index + 1 < argc) {
            while (++index < argc) {
                listed.push_back(strtoull(argv[index], nullptr, 10));
            }
        } else if (argument == "--quick") {
            settings.isQuick = true;
        } else if (argument == "--repeat-listing" && index + 2 < argc) {
            RepeatListing(strtoull(argv[index + 1], nullptr, 10), atoi(argv[index + 2]));
            return 0;
        } else if (argument == "--add" && index + 2 < argc) {
            RepeatAdd(strtoull(argv[index + 1], nullptr, 10), atoi(argv[index + 2]));
            return 0;
        } else if (argument == "--repeat-wire" && index + 2 < argc) {
            RepeatWire(strtoull(argv[index + 1], nullptr, 10), atoi(argv[index + 2]));
            return 0;
        } else if (argument == "--parts" && index + 1 < argc) {
            PrintListingParts(strtoull(argv[index + 1], nullptr, 10));
            return 0;
        } else if (argument.rfind("--benchmark", 0) != 0) {  // run.sh's flags for the others
            fprintf(stderr, "usage: bench_floors [--quick | --repeat-listing COUNT ROUNDS | --repeat-wire COUNT ROUNDS | --parts COUNT | --add COUNT ROUNDS | --listing COUNT...]\n");
            return 2;
        }
    }
    settings.tool = ProgramDirectory() + "/quarvel";
    if (!IsExecutable(settings.tool)) {
        Fail("no quarvel program next to this one");
    }
    signal(SIGPIPE, SIG_IGN);
    if (!listed.empty()) {
        MeasureListings(settings, listed);
        return 0;
    }
    std::vector<size_t> counts = {10, 50, 200, 1000, 10000};
    if (!settings.isQuick) {
        counts.push_back(100000);
    }
    for (size_t count : counts) {
        MeasureCount(settings, count);
    }
    PrintTable();
    return 0;
}
