// The quarvel command, run as a separate process in a private sandbox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Responder.h"
#include "Sandbox.h"

namespace {

struct Result {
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

TEST(Tool, HelpForEachCommand) {
    TestSandbox sandbox;
    struct {
        std::vector<std::string> arguments;
        const char *mentions;
    } cases[] = {
        {{"--help"}, "Positions count from 0"},
        {{"help"}, "remove POSITION"},
        {{"list", "--help"}, "--json"},
        {{"add", "--help"}, "--hidden"},
        {{"remove", "--help"}, "0 is the first item"},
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

TEST(Tool, WrongCommandLinesAreRefusedWithUsage) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{}, "no command given"},
        {{"lsit"}, "unknown command 'lsit'"},
        {{"list", "extra"}, "unexpected argument 'extra'"},
        {{"add"}, "no PATH given"},
        {{"add", "--hidden"}, "no PATH given"},
        {{"add", "--hiden", "x"}, "unknown option '--hiden'"},
        {{"remove"}, "exactly one POSITION"},
        {{"remove", "1", "2"}, "exactly one POSITION"},
        {{"remove", "-1"}, "'-1' is not a position"},
        {{"remove", "+1"}, "'+1' is not a position"},
        {{"remove", "1x"}, "'1x' is not a position"},
        {{"remove", " 1"}, "' 1' is not a position"},
        {{"remove", ""}, "'' is not a position"},
        {{"remove", "2147483648"}, "'2147483648' is not a position"},
    };
    for (const auto &c : cases) {
        Result result = RunTool(sandbox, c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        EXPECT_TRUE(Contains(result.err, "Usage: quarvel")) << result.err;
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

TEST(Tool, AddListAndRemoveThroughTheAgent) {
    TestSandbox sandbox;
    sandbox.UseAgent();

    Result result = RunTool(sandbox, {"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    result = RunTool(sandbox, {"list", "--json"});
    EXPECT_EQ(result.out, "[]\n");

    // A relative path is taken from the current directory.
    std::string directory = sandbox.root + "/work";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string plain = directory + "/notes.txt";
    std::ofstream(plain) << "x";
    // Quotes, a backslash and characters outside ASCII in a name.
    std::string odd = directory + "/say \"hi\" \\ \xC3\xBC.txt";
    std::ofstream(odd) << "x";

    result = RunTool(sandbox, {"add", "notes.txt"}, directory);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    result = RunTool(sandbox, {"add", "--hidden", "--", odd});
    EXPECT_EQ(result.exitCode, 0) << result.err;

    result = RunTool(sandbox, {"list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0].substr(0, 5), "0\tno\t");
    EXPECT_EQ(lines[1].substr(0, 6), "1\tyes\t");
    std::string plainURL = lines[0].substr(5);
    std::string oddURL = lines[1].substr(6);
    EXPECT_EQ(plainURL, "file://" + plain);

    result = RunTool(sandbox, {"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string oddPath = directory + "/say \\\"hi\\\" \\\\ \xC3\xBC.txt";
    EXPECT_EQ(result.out, "[\n  {\"url\": \"" + plainURL + "\", \"path\": \"" + plain +
                              "\", \"hidden\": false},\n  {\"url\": \"" + oddURL +
                              "\", \"path\": \"" + oddPath + "\", \"hidden\": true}\n]\n");

    // Failures name the status and what it means.
    result = RunTool(sandbox, {"add", plain, directory + "/missing", plain});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "missing: no such file or folder (status -43")) << result.err;
    result = RunTool(sandbox, {"remove", "5"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "no login item at position 5 (status -26251")) << result.err;
    result = RunTool(sandbox, {"remove", "2147483647"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "no login item at position 2147483647")) << result.err;

    // The good paths around the missing one were added.
    result = RunTool(sandbox, {"list"});
    EXPECT_EQ(Lines(result.out).size(), 4u) << result.out;
    for (const char *position : {"3", "0", "0"}) {
        result = RunTool(sandbox, {"remove", position});
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    result = RunTool(sandbox, {"list"});
    ASSERT_EQ(Lines(result.out).size(), 1u);
    EXPECT_EQ(Lines(result.out)[0], "0\tno\t" + plainURL);
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
}

TEST(Tool, JsonIsValidForEveryPath) {
    TestSandbox sandbox;
    const char *paths[] = {"/a\"b\\c", "/tab\there", "/bad\xFF\xFEname\xE2\x82", "/ctl\x01\x7F"};
    const char *escaped[] = {"/a\\\"b\\\\c", "/tab\\there",
                             "/bad\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD\xEF\xBF\xBD",
                             "/ctl\\u0001\\u007f"};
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
        std::string prefix = std::to_string(i) + "\tno\t";
        ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix);
        expected += i == 0 ? "\n" : ",\n";
        expected += "  {\"url\": \"" + lines[i].substr(prefix.size()) + "\", \"path\": \"" +
                    escaped[i] + "\", \"hidden\": false}";
    }
    expected += "\n]\n";
    result = RunTool(sandbox, {"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

}  // namespace
