// The real agent process, reached through the locator, the launcher and the
// transport, in a private sandbox.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "AgentProcessFixture.h"
#include "RawClient.h"
#include "platform/process/Process.h"

namespace {

TEST_F(AgentProcessTest, ListsAddsRemovesAndSeesOutsideChanges) {
    std::vector<ListedItem> items = {{"stale", false, ""}};
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_TRUE(items.empty());

    std::string document = MakeObject("Résumé 2024 $(final).pdf");
    std::string folder = objects + "/a folder";
    MakeDirectory(folder);
    OVDesc reply = kOVNull;
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVCreateElement,
                          {{keyOVObjectClass, MakeType('logi')},
                           {keyOVPropData, MakeProperties(document, true)},
                           {keyOVInsertHere, MakeLocation(kOVEnd)}},
                          &reply),
              noErr);
    OVDesc created = kOVNull;
    EXPECT_EQ(OVGetParamDesc(&reply, keyOVDirectObject, typeOVWildCard, &created), noErr);
    EXPECT_EQ(created.descriptorType, (DescType)typeOVObjectSpecifier);
    OVDisposeDesc(&created);
    OVDisposeDesc(&reply);
    ASSERT_EQ(client.Add(folder, false), noErr);

    ASSERT_EQ(client.List(&items), noErr);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, document);
    EXPECT_TRUE(items[0].hidden);
    EXPECT_EQ(items[1].path, folder);
    EXPECT_FALSE(items[1].hidden);
    std::string messages;
    EXPECT_TRUE(ValidateDesktopFile(CurrentEnvironment(), items[0].file, &messages)) << messages;

    // Another tool adds an entry; the very next request sees it, at the end.
    WriteTextFile(UserDirectory() + "/outside.desktop",
                  std::string(kEntryHead) + "Name=Outside\nExec=/usr/bin/outside\n");
    ASSERT_EQ(client.Remove(1), noErr);
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_EQ(PathsOf(items), (std::vector<std::string>{folder, "/usr/bin/outside"}));
    EXPECT_FALSE(FileExists(UserDirectory() + "/" + document.substr(objects.size() + 1)));
    // An entry edited in place between two listings: the second shows the edit.
    WriteTextFile(UserDirectory() + "/outside.desktop",
                  std::string(kEntryHead) + "Name=Outside\nExec=/usr/bin/edited\n");
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_EQ(PathsOf(items), (std::vector<std::string>{folder, "/usr/bin/edited"}));
}

TEST_F(AgentProcessTest, BigForeignEntriesNeverMakeTheListingFail) {
    // Seventy names of a million bytes each would make a reply over the frame
    // limit; each item's name is cut instead.
    MakeDirectory(UserDirectory());
    for (int index = 0; index < 70; index++) {
        char name[32];
        snprintf(name, sizeof(name), "/big-%02d.desktop", index);
        WriteTextFile(UserDirectory() + name, std::string(kEntryHead) + "Name=" +
                                                  std::string(1000000, 'x') +
                                                  "\nExec=/usr/bin/big" + std::to_string(index) +
                                                  "\n");
    }
    std::vector<ListedItem> items;
    // Reading 70 MB of entries takes a sanitizer build seconds on a busy machine;
    // what is checked here is the answer, not how soon it comes.
    client.timeoutTicks = 60 * 60;
    ASSERT_EQ(client.List(&items), noErr);
    ASSERT_EQ(items.size(), 70u);
    EXPECT_EQ(items[69].path, "/usr/bin/big69");
}

TEST_F(AgentProcessTest, AnswersEveryBadRequestWithAnErrorNumber) {
    std::string existing = MakeObject("exists");
    ASSERT_EQ(client.Add(existing, false), noErr);
    DescType all = kOVAll;
    OVDesc everyItem = kOVNull;
    {
        OVDesc every = kOVNull;
        OVDesc container = kOVNull;
        OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every);
        CreateObjSpecifier('logi', &container, kOVFormIndex, &every, true, &everyItem);
    }
    OVDesc propertiesOnly = kOVNull;
    OVCreateList(nullptr, 0, true, &propertiesOnly);
    OVPutParamPtr(&propertiesOnly, 'ppth', typeOVUTF8Text, existing.data(), (Size)existing.size());
    OVDesc numericPath = kOVNull;
    int32_t number = 7;
    Boolean flag = 0;
    OVCreateList(nullptr, 0, true, &numericPath);
    OVPutParamPtr(&numericPath, 'ppth', typeOVSInt32, &number, sizeof(number));
    OVPutParamPtr(&numericPath, 'hidn', typeOVBoolean, &flag, 1);
    int32_t longValue = 1;
    OVDesc notSpecifier = kOVNull;
    OVCreateDesc(typeOVSInt32, &longValue, sizeof(longValue), &notSpecifier);

    auto create = [&](OVDesc elementClass, OVDesc properties, OVDesc location) {
        return client.Send(kOVCoreSuite, kOVCreateElement,
                           {{keyOVObjectClass, elementClass},
                            {keyOVPropData, properties},
                            {keyOVInsertHere, location}});
    };
    auto copy = [](const OVDesc &desc) {
        OVDesc result = kOVNull;
        OVDuplicateDesc(&desc, &result);
        return result;
    };
    struct Case {
        const char *what;
        OSStatus status;
        OSStatus actual;
    };
    const Case cases[] = {
        {"unknown event", kAgentErrUnknownEvent, client.Send(kOVCoreSuite, 'xxxx', {})},
        {"delete position 0", kAgentErrNoSuchItem, client.Remove(0)},
        {"delete past the end", kAgentErrNoSuchItem, client.Remove(2)},
        {"delete every item", kAgentErrBadObject,
         client.Send(kOVCoreSuite, kOVDelete, {{keyOVDirectObject, copy(everyItem)}})},
        {"delete without object", kAgentErrBadObject, client.Send(kOVCoreSuite, kOVDelete, {})},
        {"get data of a number", kAgentErrBadObject,
         client.Send(kOVCoreSuite, kOVGetData, {{keyOVDirectObject, copy(notSpecifier)}})},
        {"get data of items, not properties", kAgentErrBadObject,
         client.Send(kOVCoreSuite, kOVGetData, {{keyOVDirectObject, copy(everyItem)}})},
        {"get data without object", kAgentErrBadObject, client.Send(kOVCoreSuite, kOVGetData, {})},
        {"another class", kAgentErrWrongClass,
         create(MakeType('docu'), MakeProperties(existing, false), MakeLocation(kOVEnd))},
        {"another place", kAgentErrWrongLocation,
         create(MakeType('logi'), MakeProperties(existing, false), MakeLocation(kOVBeginning))},
        {"no place", kAgentErrWrongLocation,
         create(MakeType('logi'), MakeProperties(existing, false), kOVNull)},
        {"no properties", kAgentErrBadProperties,
         create(MakeType('logi'), kOVNull, MakeLocation(kOVEnd))},
        {"no hidden flag", kAgentErrBadProperties,
         create(MakeType('logi'), copy(propertiesOnly), MakeLocation(kOVEnd))},
        {"path not text", kAgentErrBadProperties,
         create(MakeType('logi'), copy(numericPath), MakeLocation(kOVEnd))},
        {"relative path", kAgentErrPathNotAbsolute,
         create(MakeType('logi'), MakeProperties("objects/exists", false), MakeLocation(kOVEnd))},
        {"missing object", kAgentErrPathNotFound,
         create(MakeType('logi'), MakeProperties(objects + "/none", false), MakeLocation(kOVEnd))},
        {"control character", kAgentErrPathNotWritable,
         create(MakeType('logi'), MakeProperties(MakeObject("a\x1b[2Jb"), false),
                MakeLocation(kOVEnd))},
    };
    for (const Case &item : cases) {
        EXPECT_EQ(item.actual, item.status) << item.what;
    }
    std::vector<ListedItem> items;
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_EQ(PathsOf(items), std::vector<std::string>{existing});
    EXPECT_EQ(ListDirectory(UserDirectory()).size(), 1u);
    for (OVDesc *desc : {&everyItem, &propertiesOnly, &numericPath, &notSpecifier}) {
        OVDisposeDesc(desc);
    }
}

// --help and --version answer on standard output and exit 0 without serving; an
// unknown argument is refused with the help.
TEST_F(AgentProcessTest, HelpVersionAndWrongArguments) {
    struct {
        const char *argument;
        int exitCode;
        const char *mentions;
    } cases[] = {
        {"--help", 0, "Usage: tolvane [--foreground]"},
        {"-h", 0, "quarvel agent stop"},
        {"--version", 0, "tolvane 0."},
        {"--bogus", 2, "unknown argument '--bogus'"},
    };
    for (const auto &c : cases) {
        std::string output;
        EXPECT_EQ(RunProgram({TOLVANE_PATH, c.argument}, CurrentEnvironment(), &output),
                  c.exitCode)
            << c.argument;
        EXPECT_NE(output.find(c.mentions), std::string::npos) << output;
    }
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);  // the fixture's own
}

// Under a descriptor limit too low to start with, the message names the limit and
// not only the step that could not open its file.
TEST_F(AgentProcessTest, SaysWhenTheDescriptorLimitIsTooLowToStart) {
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();
    for (int limit : {8, 6}) {
        SCOPED_TRACE(limit);
        std::string bound = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
        std::string output;
        EXPECT_EQ(RunProgram({"/usr/bin/prlimit", bound, TOLVANE_PATH, "--foreground"},
                             CurrentEnvironment(), &output),
                  1);
        EXPECT_NE(output.find("too many open files under a descriptor limit of " +
                              std::to_string(limit) + "\n"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 0u);
}

// With every inotify instance of the user in use (here: none allowed, in a user
// namespace of its own), the message says so and blames no directory or limit of
// descriptors.
TEST_F(AgentProcessTest, SaysWhenNoInotifyInstanceIsLeft) {
    std::string probe;
    if (RunProgram({"/usr/bin/unshare", "-Ur", "/bin/true"}, CurrentEnvironment(), &probe) != 0) {
        GTEST_SKIP() << "no user namespace for this user: " << probe;
    }
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();
    std::string output;
    EXPECT_EQ(RunProgram({"/usr/bin/unshare", "-Ur", "/bin/sh", "-c",
                          "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$0\" "
                          "--foreground",
                          TOLVANE_PATH},
                         CurrentEnvironment(), &output),
              1);
    EXPECT_EQ(output, "tolvane: " + std::string(StatusDescription(kStatusNoWatchLeft)) + " (" +
                          std::to_string(kStatusNoWatchLeft) + ")\n");
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 0u);
}

// The runtime directory removed and made again under a running agent (a logout
// and a login): the next request is served at once by an agent that it starts,
// the old one ends by itself, and what it leaves behind removes nothing of the
// new one's. Three times over.
TEST_F(AgentProcessTest, ARuntimeDirectoryMadeAgainLeavesOneAgentThatAnswersAtOnce) {
    std::vector<std::string> paths = {MakeObject("kept")};
    ASSERT_EQ(client.Add(paths[0], false), noErr);
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    struct StopLeftovers {
        std::vector<pid_t> *agents;
        ~StopLeftovers() {
            for (pid_t agent : *agents) {
                if (waitpid(agent, nullptr, WNOHANG) == 0) {
                    kill(agent, SIGKILL);
                    waitpid(agent, nullptr, 0);
                }
            }
        }
    } stopLeftovers{&agents};
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        RemoveTree(sandbox.runtimeDir);
        ASSERT_EQ(mkdir(sandbox.runtimeDir.c_str(), 0700), 0);
        ASSERT_EQ(client.Launch(), noErr);
        std::vector<ListedItem> items;
        ASSERT_EQ(client.List(&items), noErr);
        EXPECT_EQ(PathsOf(items), paths);
        std::vector<pid_t> serving = sandbox.ServingProcesses('tolv');
        ASSERT_EQ(serving.size(), 1u);
        EXPECT_EQ(std::find(agents.begin(), agents.end(), serving[0]), agents.end());
        agents.push_back(serving[0]);
    }
    // Every agent but the last ends by itself.
    size_t ended = 0;
    for (size_t index = 0; index + 1 < agents.size(); index++) {
        for (int attempt = 0; attempt < 500 && waitpid(agents[index], nullptr, WNOHANG) == 0;
             attempt++) {
            SleepMilliseconds(10);
        }
        ended += kill(agents[index], 0) != 0 ? 1 : 0;
    }
    EXPECT_EQ(ended, agents.size() - 1);
    EXPECT_EQ(sandbox.ServingProcesses('tolv'), std::vector<pid_t>{agents.back()});
    std::vector<ListedItem> items;
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_EQ(PathsOf(items), paths);
}

TEST_F(AgentProcessTest, QuitStopsItAndARestartKeepsTheOrder) {
    std::vector<std::string> paths = {MakeObject("c"), MakeObject("a"), MakeObject("b")};
    for (const std::string &path : paths) {
        ASSERT_EQ(client.Add(path, path == paths[1]), noErr);
    }
    // A second copy finds the first one serving and steps aside at once.
    std::string output;
    EXPECT_EQ(RunProgram({TOLVANE_PATH}, CurrentEnvironment(), &output), 0) << output;
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);

    EXPECT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();
    ASSERT_EQ(client.Launch(), noErr);
    std::vector<ListedItem> items;
    ASSERT_EQ(client.List(&items), noErr);
    EXPECT_EQ(PathsOf(items), paths);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[1].hidden);
    EXPECT_FALSE(items[2].hidden);
}

// A start reads every directory: the user's items in the journal's order, past
// which the system's entries follow (one shadowed by a user file of its name, one
// switched off by a user file with Hidden=true), all of them, in order, at a size
// that is a multiple of nothing in particular, and again after a restart. The
// agent does all of it on its one thread: it asks for no other.
TEST_F(AgentProcessTest, AStartReadsEveryDirectoryInOrderOnOneThread) {
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();
    std::vector<std::string> expected;
    for (int number = 0; number < 5001; number++) {
        char name[32];
        snprintf(name, sizeof name, "item-%05d", number);
        expected.push_back(objects + "/" + name);
        WriteTextFile(UserDirectory() + "/" + name + ".desktop",
                      std::string(kEntryHead) + "Name=" + name + "\nExec=" + expected.back() + "\n");
    }
    // The journal names them in another order than their files'.
    std::string journal = "tolvane order 1\n";
    std::reverse(expected.begin(), expected.end());
    for (const std::string &path : expected) {
        journal += "+" + path.substr(objects.size() + 1) + ".desktop\n";
    }
    WriteTextFile(sandbox.stateHome + "/tolvane/order", journal);
    const std::string system = sandbox.configDirs + "/autostart";
    MakeDirectory(system);
    WriteTextFile(system + "/item-00007.desktop",
                  std::string(kEntryHead) + "Name=shadowed\nExec=/usr/bin/shadowed\n");
    WriteTextFile(system + "/off.desktop", std::string(kEntryHead) + "Name=off\nExec=/usr/bin/off\n");
    WriteTextFile(UserDirectory() + "/off.desktop", "[Desktop Entry]\nHidden=true\n");
    WriteTextFile(system + "/system.desktop",
                  std::string(kEntryHead) + "Name=system\nExec=/usr/bin/system\n");
    expected.push_back("/usr/bin/system");

    const std::string refusals = sandbox.root + "/refused-threads";
    const char *options = getenv("ASAN_OPTIONS");
    const std::string asanOptions = options != nullptr ? options : "";
    struct Restore {
        std::string asanOptions;
        bool hadOptions;
        ~Restore() {
            unsetenv("LD_PRELOAD");
            unsetenv("REFUSED_THREADS_LOG");
            if (hadOptions) {
                setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
            } else {
                unsetenv("ASAN_OPTIONS");
            }
        }
    } restore{asanOptions, options != nullptr};
    // Preloaded ahead of the sanitizer's own runtime, which then must not insist on
    // coming first.
    setenv("ASAN_OPTIONS", (asanOptions + ":verify_asan_link_order=0").c_str(), 1);
    setenv("REFUSED_THREADS_LOG", refusals.c_str(), 1);
    setenv("LD_PRELOAD", REFUSE_THREADS_PATH, 1);
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(client.Launch(), noErr);
        std::vector<ListedItem> items;
        ASSERT_EQ(client.List(&items), noErr);
        EXPECT_TRUE(PathsOf(items) == expected) << items.size();
        ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
        WaitUntilNoAgent();
    }
    EXPECT_FALSE(FileExists(refusals));  // no thread was asked for
}

// --foreground logs one line per request to standard error, in words (the request
// and its answer, control characters of a path escaped), and one line for each
// entry the list leaves out, at start and when the directories change; nothing
// else: in a sanitizer build, a fault or a leak at exit would show there too.
TEST_F(AgentProcessTest, ForegroundLogsOneLinePerRequest) {
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();

    std::string logPath = sandbox.root + "/agent.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char program[] = TOLVANE_PATH;
    char option[] = "--foreground";
    char *arguments[] = {program, option, nullptr};
    std::vector<char *> environment;
    char desktop[] = "XDG_CURRENT_DESKTOP=GNOME";
    for (char **variable = environ; *variable != nullptr; variable++) {
        if (strncmp(*variable, "XDG_CURRENT_DESKTOP=", 20) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(desktop);
    environment.push_back(nullptr);
    const std::string entryHead = "[Desktop Entry]\nType=Application\nName=E\nExec=/bin/true\n";
    MakeDirectory(UserDirectory());
    WriteTextFile(UserDirectory() + "/kde.desktop", entryHead + "OnlyShowIn=KDE;\n");
    pid_t agent = -1;
    ASSERT_EQ(posix_spawn(&agent, program, &actions, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    client.psn = {0, 0};
    bool found = false;
    for (int attempt = 0; attempt < 500 && !found; attempt++) {
        ProcessSerialNumber psn = {0, 0};
        while (!found && GetNextProcess(&psn) == noErr) {
            ProcessInfoRec info = {};
            if (GetProcessInformation(&psn, &info) == noErr && info.processIdentifier == agent) {
                client.psn = psn;
                found = true;
            }
        }
        if (!found) {
            SleepMilliseconds(10);
        }
    }
    ASSERT_TRUE(found);
    std::string item = sandbox.root + "/notes two.txt";
    WriteTextFile(item, "notes");
    std::string tabbed = sandbox.root + "/tab\there";
    WriteTextFile(tabbed, "tab");
    std::vector<ListedItem> items;
    EXPECT_EQ(client.List(&items), noErr);
    EXPECT_EQ(client.Add(item, true), noErr);
    EXPECT_EQ(client.Add(tabbed, false), kAgentErrPathNotWritable);
    // Put in place whole, as an editor saves: one change, one line.
    WriteTextFile(UserDirectory() + "/off.partial", entryHead + "X-GNOME-Autostart-enabled=false\n");
    ASSERT_EQ(rename((UserDirectory() + "/off.partial").c_str(),
                     (UserDirectory() + "/off.desktop").c_str()),
              0);
    EXPECT_EQ(client.List(&items), noErr);
    EXPECT_EQ(client.Remove(1), noErr);
    EXPECT_EQ(client.Remove(1), kAgentErrNoSuchItem);
    EXPECT_EQ(client.Send('abcd', 'efgh', {}), kAgentErrUnknownEvent);
    EXPECT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    int status = -1;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string log = ReadTextFile(logPath);
    std::vector<std::string> lines;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end - start));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    std::vector<std::string> expected = {
        "tolvane: skipped kde.desktop: OnlyShowIn=KDE, this session is GNOME",
        "tolvane: list: 0 items",
        "tolvane: add " + item + " hidden: position 0",
        "tolvane: add " + sandbox.root + "/tab\\x09here: " +
            std::string(StatusDescription(kAgentErrPathNotWritable)) + " (-26256)",
        "tolvane: skipped off.desktop: X-GNOME-Autostart-enabled=false, this session is GNOME",
        "tolvane: list: 1 item",
        "tolvane: remove 0: removed " + item,
        "tolvane: remove 0: " + std::string(StatusDescription(kAgentErrNoSuchItem)) + " (-26251)",
        "tolvane: event 'abcd' 'efgh': " + std::string(StatusDescription(kAgentErrUnknownEvent)) +
            " (-26250)",
        "tolvane: quit: stopping",
    };
    EXPECT_EQ(lines, expected) << log;
}

// A line of /proc/PID/FILE that starts with key, or "".
std::string ProcessLine(pid_t process, const char *file, const std::string &key) {
    std::ifstream input("/proc/" + std::to_string(process) + "/" + file);
    std::string line;
    while (std::getline(input, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return line;
        }
    }
    return "";
}

TEST_F(AgentProcessTest, TakesTheWholeDescriptorLimitThatItIsAllowed) {
    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 100) {
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    }
    ASSERT_EQ(client.Send(kOVCoreSuite, kOVQuitApplication, {}), noErr);
    WaitUntilNoAgent();
    struct rlimit low = {100, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    OSStatus launched = client.Launch();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(launched, noErr);
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    std::istringstream line(ProcessLine(agents[0], "limits", "Max open files").substr(14));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
}

// A client that sends a thousand listings on one connection and reads none of the
// replies, while one entry holds a name of a megabyte: the agent holds one reply
// for it, not a thousand, and drops it once it stalls.
TEST_F(AgentProcessTest, HoldsLittleForAClientThatNeverReadsItsReplies) {
    WriteTextFile(UserDirectory() + "/large.desktop", std::string(kEntryHead) + "Name=" +
                                                          std::string(1000000, 'n') +
                                                          "\nExec=/usr/bin/large\n");
    std::vector<ListedItem> items;
    ASSERT_EQ(client.List(&items), noErr);
    ASSERT_EQ(items.size(), 1u);
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);

    OVDesc address = kOVNull;
    OVDesc event = kOVNull;
    OVDesc every = MakeEveryItemProperties();
    ASSERT_EQ(OVCreateDesc(typeOVProcessSerialNumber, &client.psn, sizeof client.psn, &address),
              noErr);
    ASSERT_EQ(OVCreateOstrelEvent(kOVCoreSuite, kOVGetData, &address, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event),
              noErr);
    ASSERT_EQ(OVPutParamDesc(&event, keyOVDirectObject, &every), noErr);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&every);
    OVDisposeDesc(&event);
    OVDisposeDesc(&address);
    std::string requests;
    for (int index = 0; index < 1000; index++) {
        requests += frame;
    }

    int descriptor = ConnectRaw(SocketPathOf(client.psn));
    ASSERT_GE(descriptor, 0);
    size_t sent = 0;
    long largest = 0;
    bool closed = false;
    for (int round = 0; round < 500 && !closed; round++) {  // at most 10 s
        ssize_t count = sent < requests.size()
                            ? send(descriptor, requests.data() + sent, requests.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT)
                            : 0;
        if (count > 0) {
            sent += (size_t)count;
        } else if (count < 0 && errno != EAGAIN) {
            closed = true;  // the agent has dropped the connection
        }
        struct pollfd hangUp = {descriptor, 0, 0};
        closed = closed || (poll(&hangUp, 1, 0) == 1 && (hangUp.revents & POLLHUP) != 0);
        std::string resident = ProcessLine(agents[0], "status", "VmRSS:");
        largest = std::max(largest, resident.empty() ? 0 : atol(resident.c_str() + 6));
        SleepMilliseconds(20);
    }
    close(descriptor);
    EXPECT_TRUE(closed);  // dropped once it stalled past the idle limit
    EXPECT_GT(largest, 0);
    EXPECT_LT(largest, 64 * 1024) << "largest resident set, kB";
    RecordProperty("largest_resident_kB", (int)largest);
    EXPECT_EQ(client.List(&items), noErr);  // and it serves on
}

}  // namespace
