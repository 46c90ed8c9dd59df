// The quarvel command, run as a separate process in a private sandbox.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Responder.h"
#include "Sandbox.h"

namespace {

struct Result {
    // Stays -1 unless the child exits by itself, so a failed fork or a tool killed by a signal
    // matches none of the codes expected here.
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Runs quarvel with arguments in directory, its output captured in files.
Result RunTool(const TestSandbox &sandbox, const std::vector<std::string> &arguments,
               const std::string &directory = "") {
    // Both files have fixed names in the sandbox and are truncated by each run, so calls must not
    // overlap within one sandbox; concurrent clients use RunToolLimited, which writes no files.
    Result result;
    std::string outPath = sandbox.root + "/tool-out";
    std::string errPath = sandbox.root + "/tool-err";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(QUARVEL_TOOL_PATH));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // The directory changes in the child alone, so the test process stays where it was. 127
        // sets a failed setup or exec apart from the codes the tests expect, 0 to 3.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(in, 0) < 0 || (!directory.empty() && chdir(directory.c_str()) != 0)) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Tool, HelpAndVersion) {
    TestSandbox sandbox;
    struct {
        std::vector<std::string> arguments;
        const char *mentions;
    } cases[] = {
        {{"--help"}, "Positions count from 0"},
        {{"-h"}, "agent status|stop"},
        {{"help"}, "remove POSITION|PATH"},
        {{"--version"}, "quarvel 0."},
        {{"list", "--help"}, "This shape is stable"},
        {{"add", "--help"}, "--again"},
        {{"remove", "-h"}, "from the highest position down"},
        {{"disable", "--help"}, "keeps its place"},
        {{"help", "enable"}, "Usage: quarvel enable"},
        {{"agent", "--help"}, "SIGTERM"},
        {{"help", "add"}, "Usage: quarvel add"},
        {{"help", "agent"}, "--force"},
        {{"help", "help"}, "help [COMMAND]"},
    };
    for (const auto &c : cases) {
        Result result = RunTool(sandbox, c.arguments);
        EXPECT_EQ(result.exitCode, 0) << c.arguments[0];
        EXPECT_TRUE(Contains(result.out, c.mentions)) << result.out;
        EXPECT_EQ(result.err, "");
    }
    // Nothing was asked of an agent.
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
}

// One line that says what is wrong, with the command meant when one is close, and
// where the help is; nothing on standard output, no agent asked.
TEST(Tool, WrongCommandLinesAreRefusedInOneLine) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    struct {
        std::vector<std::string> arguments;
        const char *message;
        const char *help;
    } cases[] = {
        {{}, "no command given", ""},
        {{"lsit"}, "unknown command 'lsit'; did you mean 'list'?", ""},
        {{"rmove"}, "unknown command 'rmove'; did you mean 'remove'?", ""},
        {{"ag"}, "unknown command 'ag'; did you mean 'agent'?", ""},
        {{"xyz"}, "unknown command 'xyz'", ""},
        {{"a"}, "unknown command 'a'", ""},
        {{"--versoin"}, "unknown option '--versoin'; did you mean '--version'?", ""},
        {{"help", "lsit"}, "help: no command 'lsit'; did you mean 'list'?", ""},
        {{"help", "add", "remove"}, "help: unexpected argument 'remove'", ""},
        {{"list", "extra"}, "list: unexpected argument 'extra'", " list"},
        {{"list", "--jsno"}, "list: unknown option '--jsno'; did you mean '--json'?", " list"},
        {{"list", "--json", "-z"}, "list: give --json or -z, not both", " list"},
        {{"add"}, "add: no PATH given", " add"},
        {{"add", "--hidden", "-q"}, "add: no PATH given", " add"},
        {{"add", "--hiden", "x"}, "add: unknown option '--hiden'; did you mean '--hidden'?", " add"},
        {{"add", "--line\nbreak"}, "add: unknown option '--line\\x0abreak'", " add"},
        {{"remove"}, "remove: give a POSITION or a PATH", " remove"},
        {{"remove", "--all"}, "remove: unknown option '--all'", " remove"},
        {{"remove", "-1"}, "remove: '-1' is not a position (a whole number from 0)", " remove"},
        {{"remove", "0", "2147483648"}, "remove: '2147483648' is not a position", " remove"},
        {{"agent"}, "agent: give status or stop", " agent"},
        {{"agent", "restart"}, "agent: unknown action 'restart'", " agent"},
        {{"agent", "stpo"}, "agent: unknown action 'stpo'; did you mean 'stop'?", " agent"},
        {{"agent", "stop", "now"}, "agent: unexpected argument 'now'", " agent"},
        {{"agent", "status", "--force"}, "agent: --force goes with stop", " agent"},
        {{"agent", "stop", "--froce"}, "agent: unknown option '--froce'; did you mean '--force'?",
         " agent"},
    };
    for (const auto &c : cases) {
        Result result = RunTool(sandbox, c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        std::vector<std::string> lines = Lines(result.err);
        ASSERT_EQ(lines.size(), 2u) << result.err;
        EXPECT_EQ(lines[0].rfind(std::string("quarvel: ") + c.message, 0), 0u) << lines[0];
        EXPECT_EQ(Contains(lines[0], "did you mean"), Contains(c.message, "did you mean"))
            << lines[0];
        EXPECT_EQ(lines[1], std::string("Try 'quarvel") + c.help + " --help'.");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
}

TEST(Tool, AgentThatCannotBeStartedIsReported) {
    TestSandbox sandbox;  // no agent registered
    Result result = RunTool(sandbox, {"list"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(Contains(result.err, "status -26203")) << result.err;
    EXPECT_TRUE(Contains(result.err, "cannot be started")) << result.err;
}

// A sandbox with an agent and a work directory of files to add.
struct ToolWithAgent : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so no test sees another's items or agent.
    // UseAgent only makes the agent available: it starts with the first request, which
    // AgentStatusAndStop relies on.
    TestSandbox sandbox;
    std::string directory;

    void SetUp() override {
        sandbox.UseAgent();
        directory = sandbox.root + "/work";
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    }
    std::string MakeFile(const std::string &name) { return sandbox.MakeFile("work/" + name, "x"); }
    // Also starts the agent when none is running. A failure is recorded without stopping the test,
    // and whatever was printed is returned.
    std::string List() {
        Result result = RunTool(sandbox, {"list"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
};

TEST_F(ToolWithAgent, AddListAndRemoveSpeakInPaths) {
    EXPECT_EQ(List(), "");
    Result result = RunTool(sandbox, {"list", "--json"});
    EXPECT_EQ(result.out, "[]\n");

    std::string plain = MakeFile("notes.txt");
    // Quotes, a backslash and characters outside ASCII in a name.
    std::string odd = MakeFile("say \"hi\" \\ \xC3\xBC.txt");
    ASSERT_EQ(mkdir((directory + "/folder").c_str(), 0700), 0);

    // A relative path is taken from the current directory; "." and "//" and a
    // folder's trailing slash are tidied away.
    result = RunTool(sandbox, {"add", "notes.txt", ".//folder/"}, directory);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "added 0 " + plain + "\nadded 1 " + directory + "/folder\n");
    EXPECT_EQ(result.err, "");
    // --hidden applies to the path before it too. After -- the word -q is a path, and since no
    // such file exists the command ends with 1; the item added before it stays, so add is not all
    // or nothing.
    result = RunTool(sandbox, {"add", odd, "--hidden", "--", "-q"}, directory);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "added 2 " + odd + " (hidden)\n");
    EXPECT_TRUE(Contains(result.err, directory + "/-q: no such file or folder (status -43"))
        << result.err;

    // Aligned columns: the position as wide as the last one.
    for (int i = 0; i < 8; i++) {
        MakeFile("f" + std::to_string(i));
        result = RunTool(sandbox, {"add", "-q", "f" + std::to_string(i)}, directory);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
    }
    std::vector<std::string> lines = Lines(List());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], " 0  no   " + plain);
    EXPECT_EQ(lines[1], " 1  no   " + directory + "/folder");
    EXPECT_EQ(lines[2], " 2  yes  " + odd);
    EXPECT_EQ(lines[10], "10  no   " + directory + "/f7");

    result = RunTool(sandbox, {"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    lines = Lines(result.out);
    // 11 items between the lines of the opening and closing bracket make 13, so the item at
    // position p is on lines[p + 1].
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[1], "  {\"position\": 0, \"url\": \"file://" + plain + "\", \"path\": \"" +
                            plain + "\", \"hidden\": false},");
    EXPECT_EQ(lines[2], "  {\"position\": 1, \"url\": \"file://" + directory +
                            "/folder/\", \"path\": \"" + directory + "/folder\", \"hidden\": false},");
    std::string oddPath = directory + "/say \\\"hi\\\" \\\\ \xC3\xBC.txt";
    EXPECT_TRUE(Contains(lines[3], "{\"position\": 2, \"url\": \"file://")) << lines[3];
    EXPECT_TRUE(Contains(lines[3], "\"path\": \"" + oddPath + "\", \"hidden\": true},")) << lines[3];

    // Removing by position, by path (relative, absolute, a file URL) in one go:
    // each resolved against the list as it was, removed from the highest down.
    result = RunTool(sandbox, {"remove", "10", "notes.txt", "file://" + directory + "/f0", "10"},
                     directory);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "removed 10 " + directory + "/f7\nremoved 3 " + directory +
                              "/f0\nremoved 0 " + plain + "\n");
    lines = Lines(List());
    // 11 less 3 leaves 8. f6 was at 9 with two removed items before it, so it is now at 7; with
    // one-digit positions the padding is gone.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "0  no   " + directory + "/folder");
    EXPECT_EQ(lines[7], "7  no   " + directory + "/f6");

    result = RunTool(sandbox, {"remove", "-q", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Lines(List()).size(), 7u);
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
}

TEST_F(ToolWithAgent, AddOfAnItemAlreadyThereSaysWhereItIs) {
    std::string notes = MakeFile("notes.txt");
    std::string other = MakeFile("other.txt");
    Result result = RunTool(sandbox, {"add", "--hidden", notes});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    // Already there, named in another way, or twice on one command line: nothing
    // is added, the line says where it is, and the exit status is 0.
    result = RunTool(sandbox, {"add", "../work/./notes.txt", other, "file://" + other}, directory);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "already 0 " + notes + " (hidden)\nadded 1 " + other + "\nalready 1 " +
                              other + "\n");
    EXPECT_EQ(Lines(List()).size(), 2u);

    // --again adds anyway.
    result = RunTool(sandbox, {"add", "--again", notes, notes});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "added 2 " + notes + "\nadded 3 " + notes + "\n");

    // By path, every item with that path goes.
    result = RunTool(sandbox, {"remove", notes});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "removed 3 " + notes + "\nremoved 2 " + notes + "\nremoved 0 " + notes + "\n");
    EXPECT_EQ(List(), "0  no   " + other + "\n");
}

// Items switched off leave the list and come back in their place, named by
// position, by what they open or by their entry file, the user's or the system's.
TEST_F(ToolWithAgent, DisableAndEnableKeepTheItemAndItsPlace) {
    std::string systemDirectory = sandbox.configDirs + "/autostart";
    std::string systemFile = systemDirectory + "/sys.desktop";
    ASSERT_EQ(mkdir(systemDirectory.c_str(), 0700), 0);
    sandbox.MakeFile(systemFile.substr(sandbox.root.size() + 1),
                     "[Desktop Entry]\nType=Application\nName=S\nExec=/usr/bin/true\n");
    std::string notes = MakeFile("notes.txt");
    std::string other = MakeFile("other.txt");
    std::string notesFile = sandbox.configHome + "/autostart/notes.txt.desktop";
    ASSERT_EQ(RunTool(sandbox, {"add", notes, other}).exitCode, 0);
    ASSERT_EQ(List(), "0  no   /usr/bin/true\n1  no   " + notes + "\n2  no   " + other + "\n");

    struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
        std::string listed;
        std::string message;
    } steps[] = {
        {{"disable", "1"}, 0, "disabled 1 " + notes + "\n",
         "0  no   /usr/bin/true\n1  no   " + other + "\n", ""},
        {{"disable", systemFile}, 0, "disabled 0 /usr/bin/true\n", "0  no   " + other + "\n", ""},
        {{"enable", notes, "nowhere"}, 1, "", "0  no   " + other + "\n",
         "no login item that is off has the path or entry file " + directory + "/nowhere\n"
         "quarvel: nothing was enabled\n"},
        {{"enable", "-q", notesFile}, 0, "", "0  no   " + notes + "\n1  no   " + other + "\n", ""},
        {{"enable", systemFile}, 0, "enabled /usr/bin/true\n",
         "0  no   /usr/bin/true\n1  no   " + notes + "\n2  no   " + other + "\n", ""},
        {{"disable", "3"}, 1, "",
         "0  no   /usr/bin/true\n1  no   " + notes + "\n2  no   " + other + "\n",
         "there is no login item at position 3 (positions go from 0 to 2)\n"
         "quarvel: nothing was disabled\n"},
        {{"remove", notesFile, systemFile}, 0, "removed 1 " + notes + "\nremoved 0 /usr/bin/true\n",
         "0  no   " + other + "\n", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.arguments[0] + " " + step.arguments[1]);
        Result result = RunTool(sandbox, step.arguments, directory);
        EXPECT_EQ(result.exitCode, step.exitCode);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.message.empty() ? "" : "quarvel: " + step.message);
        EXPECT_EQ(List(), step.listed);
    }
}

#ifdef QUARVEL_TEST_AGENT_PATH
// An agent whose program an upgrade replaced still runs the old one: status says
// so, with the path it was started from, and stop ends it.
TEST_F(ToolWithAgent, StatusAndStopSeeAnAgentWhoseProgramWasReplaced) {
    std::string program = sandbox.root + "/tolvane";
    std::string copy = "cp '" + std::string(QUARVEL_TEST_AGENT_PATH) + "' '" + program + "'";
    ASSERT_EQ(system(copy.c_str()), 0);
    sandbox.RegisterApplication("quarvel-tolvane", 'tolv', program);
    ASSERT_EQ(List(), "");
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    ASSERT_EQ(system(("cp '" + program + "' '" + program + ".new' && mv '" + program + ".new' '" +
                      program + "'")
                         .c_str()),
              0);

    Result result = RunTool(sandbox, {"agent", "status"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "tolvane is running: pid " + std::to_string(agents[0]) +
                                         ", serial "))
        << result.out;
    EXPECT_TRUE(Contains(result.out, ", program replaced: " + program + "\n")) << result.out;

    result = RunTool(sandbox, {"agent", "stop"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stopped tolvane (pid " + std::to_string(agents[0]) + ")\n");
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
}
#endif

TEST_F(ToolWithAgent, RemoveOfWhatIsNotThereRemovesNothing) {
    std::string notes = MakeFile("notes.txt");
    ASSERT_EQ(RunTool(sandbox, {"add", notes}).exitCode, 0);
    std::string before = List();

    // Each command has an argument that matches nothing, and the whole command is refused, even
    // where position 0 or notes alone would match. 1x is not a number, so it is taken as a path in
    // the current directory.
    struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"remove", "0", "1"}, "no login item at position 1 (there is one, at 0)"},
        {{"remove", "2147483647"}, "no login item at position 2147483647"},
        {{"remove", notes, "missing.txt"}, "no login item has the path "},
        {{"remove", "1x"}, "/work/1x"},
        {{"remove", ""}, "an empty PATH names nothing"},
        {{"remove", "file://elsewhere/x"}, "'file://elsewhere/x' is not a file URL"},
    };
    for (const auto &c : cases) {
        Result result = RunTool(sandbox, c.arguments, directory);
        EXPECT_EQ(result.exitCode, 1) << c.message;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(List(), before);
    }
    Result result = RunTool(sandbox, {"remove", "-q", "0"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    result = RunTool(sandbox, {"remove", "0"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "no login item at position 0 (there are none)")) << result.err;
}

// What a login item cannot hold is refused in words before anything is sent; the
// other paths of the same command are still added. A name that names nothing is
// "no such file" whatever its bytes.
TEST_F(ToolWithAgent, AddRefusesWhatAnEntryCannotHold) {
    // Nested folders, so that the file's path is over 1023 bytes while every
    // component fits the file system's 255.
    std::string longPath = directory;
    while (longPath.size() < 1024) {
        longPath += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(longPath.c_str(), 0700), 0);
    }
    longPath += "/file";
    ASSERT_EQ(close(open(longPath.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    std::string good = MakeFile("good.txt");
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {MakeFile("bad\xFFname"), directory + "/bad\\xffname: the name is not UTF-8 text"},
        {MakeFile("new\nline"), directory + "/new\\x0aline: the path holds a control character "
                                              "(\\x0a)"},
        {MakeFile("tab\there"), "(\\x09), which a login item's entry cannot hold"},
        {longPath, ": the path is " + std::to_string(longPath.size()) +
                       " bytes long, and a login item's path holds at most 1023 bytes"},
        {directory + "/missing\xFF", "/missing\xFF: no such file or folder"},
    };
    for (const auto &c : cases) {
        Result result = RunTool(sandbox, {"add", c.path, good});
        EXPECT_EQ(result.exitCode, 1) << c.message;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(List(), "0  no   " + good + "\n");
        ASSERT_EQ(RunTool(sandbox, {"remove", "-q", "0"}).exitCode, 0);
    }
}

TEST_F(ToolWithAgent, AgentStatusAndStop) {
    // Status 3 sets "not running" apart from failure, and asking does not start the agent: stop
    // finds it still absent. Stopping an absent agent counts as success.
    Result result = RunTool(sandbox, {"agent", "status"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "tolvane is not running\n");
    result = RunTool(sandbox, {"agent", "stop"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "tolvane is not running\n");

    List();  // starts it
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    std::string pid = std::to_string(agents[0]);
    result = RunTool(sandbox, {"agent", "status"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("tolvane is running: pid " + pid + ", serial ", 0), 0u)
        << result.out;
    EXPECT_TRUE(Contains(result.out, "/libexec/quarvel/tolvane\n")) << result.out;

    result = RunTool(sandbox, {"agent", "stop"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stopped tolvane (pid " + pid + ")\n");
    // The agent must be gone by the time stop returns, since nothing here waits for it.
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());

    // The next request starts it again.
    EXPECT_EQ(List(), "");
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
    result = RunTool(sandbox, {"agent", "stop", "-q"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

// Runs quarvel with arguments, output to /dev/null, with at most descriptorLimit
// descriptors (soft and hard, so that an agent it starts cannot take more); the
// exit code, or -1.
int RunToolLimited(const std::vector<std::string> &arguments, rlim_t descriptorLimit) {
    // argv is built before fork because this runs on several threads: another thread may hold the
    // heap's lock at the moment of the fork, so the child must not allocate before execv.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(QUARVEL_TOOL_PATH));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    struct rlimit limit = {descriptorLimit, descriptorLimit};
    int status = 0;
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // child > 0 is tested first, since waitpid(-1) would take the exit of any child, including one
    // another thread is waiting for.
    bool ended = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
    return ended ? WEXITSTATUS(status) : -1;
}

long long NowNanoseconds() {
    // The monotonic clock is the same for all threads and unaffected by changes to the time of
    // day, so stamps from different clients can be compared.
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// An agent that hangs (here: stopped, so that SIGTERM waits too): a request says
// that it did not answer and what to do; `agent stop` gives up on it and says so;
// `agent stop --force` ends it with SIGKILL, and the next request starts a new one.
TEST_F(ToolWithAgent, HungAgentIsReportedAndStoppedByForce) {
    List();  // starts it
    std::vector<pid_t> agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    std::string pid = std::to_string(agents[0]);
    ASSERT_EQ(kill(agents[0], SIGSTOP), 0);

    Result result = RunTool(sandbox, {"list"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "quarvel: cannot list the login items: the Tolvane agent did not answer in 5 s "
              "(status -26150)\n"
              "quarvel: 'quarvel agent stop --force' ends it; the next command starts it again\n");

    result = RunTool(sandbox, {"agent", "stop"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quarvel: tolvane (pid " + pid +
                              ") did not end within 5 s of SIGTERM; 'quarvel agent stop --force' "
                              "ends it\n");
    EXPECT_EQ(sandbox.ServingProcesses('tolv'), agents);

    long long started = NowNanoseconds();
    result = RunTool(sandbox, {"agent", "stop", "--force"});
    long long waited = NowNanoseconds() - started;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stopped tolvane (pid " + pid +
                              ") with SIGKILL: it did not end within 2 s of SIGTERM\n");
    EXPECT_EQ(result.err, "");
    EXPECT_GE(waited, 2000000000LL);
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
    EXPECT_EQ(List(), "");

    // An agent that ends on SIGTERM is not killed.
    agents = sandbox.ServingProcesses('tolv');
    ASSERT_EQ(agents.size(), 1u);
    result = RunTool(sandbox, {"agent", "stop", "--force"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stopped tolvane (pid " + std::to_string(agents[0]) + ")\n");
}

// Four clients add in a loop against an agent held to few descriptors. Four
// clients that each wait for their answer never fill the agent (it holds up to
// half its descriptors as clients, 12 of 24), so every add is acknowledged, and
// listed in the order the adds happened: each client's in its own order, and an
// add acknowledged before another began comes first; the same after the agent is
// restarted.
TEST(Tool, FourClientsAddingUnderALowDescriptorLimitAreAllServedInOrder) {
    const rlim_t descriptorLimits[] = {100, 24};
    const int kClients = 4;
    const int kAddsPerClient = 200;
    // started and ended enclose the whole run of the tool, so an acknowledged add took place
    // somewhere between them. Each client thread writes only its own entries.
    struct Add {
        std::string path;
        long long started, ended;
        bool acknowledged;
    };
    for (rlim_t descriptorLimit : descriptorLimits) {
        SCOPED_TRACE("descriptor limit " + std::to_string(descriptorLimit));
        TestSandbox sandbox;
        sandbox.UseAgent();
        ASSERT_EQ(mkdir((sandbox.root + "/work").c_str(), 0700), 0);
        std::vector<std::vector<Add>> adds(kClients);
        for (int client = 0; client < kClients; client++) {
            // All files and entries exist before the threads start, so no vector grows while a
            // thread holds a reference into it, and no lock is needed. 4 clients with 200 adds
            // each make 800 for each limit.
            for (int index = 0; index < kAddsPerClient; index++) {
                std::string name = "c" + std::to_string(client) + "-" + std::to_string(index);
                adds[client].push_back({sandbox.MakeFile("work/" + name, "x"), 0, 0, false});
            }
        }
        // Starts the agent, with the limit.
        ASSERT_EQ(RunToolLimited({"list"}, descriptorLimit), 0);
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; client++) {
            // client is captured by value because the loop goes on changing it while the threads
            // run.
            clients.emplace_back([&adds, descriptorLimit, client] {
                for (Add &add : adds[client]) {
                    add.started = NowNanoseconds();
                    add.acknowledged =
                        RunToolLimited({"add", "-q", add.path}, descriptorLimit) == 0;
                    add.ended = NowNanoseconds();
                }
            });
        }
        for (std::thread &thread : clients) {
            thread.join();
        }
        std::vector<const Add *> acknowledged;
        for (const std::vector<Add> &client : adds) {
            for (const Add &add : client) {
                if (add.acknowledged) {
                    acknowledged.push_back(&add);
                }
            }
        }
        auto check = [&](const char *when) {
            SCOPED_TRACE(when);
            Result result = RunTool(sandbox, {"list"});
            ASSERT_EQ(result.exitCode, 0) << result.err;
            std::map<std::string, size_t> position;
            for (const std::string &line : Lines(result.out)) {
                // The position and the yes or no column contain no slash, so the first one begins
                // the absolute path.
                size_t path = line.find('/');
                ASSERT_NE(path, std::string::npos) << line;
                // The right side is evaluated first, so size() does not yet count the new path:
                // the first line gets 0 and the second 1, as in the tool's own numbering.
                position[line.substr(path)] = position.size();
            }
            size_t listed = 0;
            size_t outOfOrder = 0;
            for (const Add *add : acknowledged) {
                listed += position.count(add->path);
            }
            for (const Add *first : acknowledged) {
                for (const Add *then : acknowledged) {
                    // Only adds that did not overlap have a required order: ended 50 and started
                    // 60 with positions 7 and 5 counts as an error, while started 40 would allow
                    // either order. count comes before [] because [] would insert a missing path
                    // and spoil the size compared below.
                    if (first->ended < then->started && position.count(first->path) > 0 &&
                        position.count(then->path) > 0 &&
                        position[first->path] > position[then->path]) {
                        outOfOrder++;
                    }
                }
            }
            printf("descriptor limit %d, %s: %zu of %zu acknowledged adds listed, %zu pairs out "
                   "of order; %zu of %d adds acknowledged\n",
                   (int)descriptorLimit, when, listed, acknowledged.size(), outOfOrder,
                   acknowledged.size(), kClients * kAddsPerClient);
            EXPECT_EQ(listed, acknowledged.size());
            EXPECT_EQ(outOfOrder, 0u);
            // With all acknowledged paths found, equal sizes mean that no path is listed whose add
            // was reported as failed.
            EXPECT_EQ(position.size(), acknowledged.size());
        };
        EXPECT_EQ(acknowledged.size(), (size_t)(kClients * kAddsPerClient));
        check("before a restart");
        // The list command in the second check starts a new agent, this time without the lowered
        // limit, so the items must have outlived the first process.
        ASSERT_EQ(RunTool(sandbox, {"agent", "stop", "-q"}).exitCode, 0);
        ASSERT_TRUE(sandbox.ServingProcesses('tolv').empty());
        check("after a restart");
    }
}

TEST(Tool, ColumnsAndJsonForEveryPath) {
    TestSandbox sandbox;
    const char *paths[] = {"/a\"b\\c", "/tab\there", "/bad\xFF\xFEname\xE2\x82", "/ctl\x01\x7F"};
    const char *escaped[] = {"/a\\\"b\\\\c", "/tab\\there",
                             "/bad\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD\xEF\xBF\xBD",
                             "/ctl\\u0001\\u007f"};
    const char *encoded[] = {"/a%22b%5Cc", "/tab%09here", "/bad%FF%FEname%E2%82", "/ctl%01%7F"};
    // For a person, control characters show as \xHH, all else as it is.
    const char *shown[] = {"/a\"b\\c", "/tab\\x09here", "/bad\xFF\xFEname\xE2\x82",
                           "/ctl\\x01\\x7f"};
    OVDescList list = kOVNull;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    for (const char *path : paths) {
        OVRecord record = kOVNull;
        ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
        ASSERT_EQ(OVPutParamPtr(&record, 'ppth', typeOVUTF8Text, path, (Size)strlen(path)), noErr);
        ASSERT_EQ(OVPutDesc(&list, 0, &record), noErr);
        OVDisposeDesc(&record);
    }
    ResponderStep step{ResponderStep::Reply};
    step.directObject = list;
    sandbox.UseResponder(WriteResponderScript(sandbox, {step}));
    OVDisposeDesc(&list);

    Result result = RunTool(sandbox, {"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;

    std::string expected = "[";
    for (size_t i = 0; i < 4; i++) {
        std::string url = "file://" + std::string(encoded[i]);
        ASSERT_EQ(lines[i], std::to_string(i) + "  no   " + shown[i]);
        expected += i == 0 ? "\n" : ",\n";
        expected += "  {\"position\": " + std::to_string(i) + ", \"url\": \"" + url +
                    "\", \"path\": \"" + escaped[i] + "\", \"hidden\": false}";
    }
    expected += "\n]\n";
    result = RunTool(sandbox, {"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);

    // -z: the exact bytes, each item ended by NUL.
    expected.clear();
    for (size_t i = 0; i < 4; i++) {
        expected += std::to_string(i) + "\tno\t" + paths[i] + std::string(1, '\0');
    }
    result = RunTool(sandbox, {"list", "-z"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

}  // namespace

// One agent answers each client for its own desktop, whichever launched it, and
// `list --all` tells what the session leaves out and why.
TEST_F(ToolWithAgent, EachClientIsAnsweredForItsDesktop) {
    const char *saved = getenv("XDG_CURRENT_DESKTOP");
    std::string savedValue = saved != nullptr ? saved : "";
    std::string system = sandbox.configDirs.substr(0, sandbox.configDirs.find(':')) + "/autostart";
    std::string user = sandbox.configHome + "/autostart";
    const std::string head = "[Desktop Entry]\nType=Application\nName=N\nExec=/bin/true\n";
    ASSERT_EQ(system.find(sandbox.root), 0u);
    ASSERT_EQ(mkdir(system.c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(user.c_str(), 0700) == 0 || errno == EEXIST, true);
    sandbox.MakeFile(system.substr(sandbox.root.size() + 1) + "/kde.desktop",
                     "[Desktop Entry]\nType=Application\nName=K\nExec=/bin/false\n"
                     "OnlyShowIn=KDE;\n");
    sandbox.MakeFile(system.substr(sandbox.root.size() + 1) + "/system.desktop", head);
    // gnome-session cannot load this and starts the system entry; the others read it.
    sandbox.MakeFile(user.substr(sandbox.root.size() + 1) + "/system.desktop",
                     "[Desktop Entry]\nHidden=true\n");

    struct Case {
        const char *desktop;
        const char *listed;  // what the list shows
    };
    const std::vector<Case> cases = {
        {"GNOME", "0  no   /bin/true\n"},
        {"KDE", "0  no   /bin/false\n"},
        {"GNOME", "0  no   /bin/true\n"},
    };
    for (const Case &c : cases) {
        setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        Result result = RunTool(sandbox, {"list"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.listed) << c.desktop;
    }
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);

    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    Result all = RunTool(sandbox, {"list", "--all", "--json"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_TRUE(Contains(all.out, "{\"file\": \"kde.desktop\", \"directory\": \"" + system +
                                      "\", \"path\": \"/bin/false\", \"state\": "
                                      "\"not-for-this-desktop\", \"reason\": \"OnlyShowIn=KDE, "
                                      "this session is GNOME\"}"))
        << all.out;
    EXPECT_TRUE(Contains(all.out, "\"file\": \"system.desktop\", \"directory\": \"" + system))
        << all.out;
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    all = RunTool(sandbox, {"list", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_TRUE(Contains(all.out, "switched off          " + user + "/system.desktop")) << all.out;
    EXPECT_TRUE(Contains(all.out, "login item            " + system + "/kde.desktop")) << all.out;
    EXPECT_EQ(RunTool(sandbox, {"list", "--all", "-z"}).exitCode, 2);

    if (saved != nullptr) {
        setenv("XDG_CURRENT_DESKTOP", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_CURRENT_DESKTOP");
    }
}

// An item switched off for one desktop is off for every desktop, keeps its place in
// each, and shows as off in `list --all`; positions count what each desktop lists.
TEST_F(ToolWithAgent, SwitchedOffItemsAreOffForEveryDesktop) {
    const char *saved = getenv("XDG_CURRENT_DESKTOP");
    std::string savedValue = saved != nullptr ? saved : "";
    std::string system = sandbox.configDirs.substr(0, sandbox.configDirs.find(':')) + "/autostart";
    std::string user = sandbox.configHome + "/autostart";
    ASSERT_EQ(system.find(sandbox.root), 0u);
    ASSERT_EQ(mkdir(system.c_str(), 0700) == 0 || errno == EEXIST, true);
    std::string systemPart = system.substr(sandbox.root.size() + 1);
    sandbox.MakeFile(systemPart + "/a.desktop",
                     "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n");
    sandbox.MakeFile(systemPart + "/k.desktop",
                     "[Desktop Entry]\nType=Application\nName=K\nExec=/bin/false\n"
                     "OnlyShowIn=KDE;\n");
    sandbox.MakeFile(systemPart + "/z.desktop",
                     "[Desktop Entry]\nType=Application\nName=Z\nExec=/bin/sh\n");
    auto listFor = [this](const char *desktop) {
        setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        Result result = RunTool(sandbox, {"list"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    };
    const std::string all = "0  no   /bin/true\n1  no   /bin/false\n2  no   /bin/sh\n";
    ASSERT_EQ(listFor("KDE"), all);

    struct {
        const char *desktop;
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
        std::string gnome;  // what each desktop lists afterwards
        std::string kde;
    } steps[] = {
        // Position 1 is /bin/sh for GNOME, /bin/false for KDE.
        {"GNOME", {"disable", "1"}, 0, "disabled 1 /bin/sh\n", "0  no   /bin/true\n",
         "0  no   /bin/true\n1  no   /bin/false\n"},
        // GNOME lists no such item, so nothing changes.
        {"GNOME", {"disable", "/bin/false"}, 1, "", "0  no   /bin/true\n",
         "0  no   /bin/true\n1  no   /bin/false\n"},
        {"GNOME", {"remove", "1"}, 1, "", "0  no   /bin/true\n",
         "0  no   /bin/true\n1  no   /bin/false\n"},
        {"KDE", {"disable", system + "/k.desktop"}, 0, "disabled 1 /bin/false\n",
         "0  no   /bin/true\n", "0  no   /bin/true\n"},
        {"KDE", {"enable", "/bin/sh"}, 0, "enabled /bin/sh\n", "0  no   /bin/true\n1  no   /bin/sh\n",
         "0  no   /bin/true\n1  no   /bin/sh\n"},
        {"GNOME", {"enable", user + "/k.desktop"}, 0, "enabled /bin/false\n",
         "0  no   /bin/true\n1  no   /bin/sh\n", all},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.desktop) + " " + step.arguments[0] + " " +
                     step.arguments[1]);
        setenv("XDG_CURRENT_DESKTOP", step.desktop, 1);
        Result result = RunTool(sandbox, step.arguments);
        EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(listFor("GNOME"), step.gnome);
        EXPECT_EQ(listFor("KDE"), step.kde);
        if (step.arguments[0] == "disable" && step.exitCode == 0) {
            // Off under either desktop, with the reason and the user's file.
            for (const char *desktop : {"GNOME", "KDE"}) {
                setenv("XDG_CURRENT_DESKTOP", desktop, 1);
                Result entries = RunTool(sandbox, {"list", "--all", "--json"});
                EXPECT_EQ(entries.exitCode, 0) << entries.err;
                std::string file = step.out.find("/bin/sh") != std::string::npos ? "z" : "k";
                EXPECT_TRUE(Contains(entries.out,
                                     "{\"file\": \"" + file + ".desktop\", \"directory\": \"" +
                                         user + "\", \"path\": \"" +
                                         (file == "z" ? "/bin/sh" : "/bin/false") +
                                         "\", \"state\": \"off\", \"reason\": \"switched off "
                                         "with quarvel disable\"}"))
                    << desktop << "\n" << entries.out;
            }
        }
    }

    if (saved != nullptr) {
        setenv("XDG_CURRENT_DESKTOP", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_CURRENT_DESKTOP");
    }
}
