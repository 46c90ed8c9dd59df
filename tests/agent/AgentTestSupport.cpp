#include "AgentTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

// Parents come before children in the list because MakeDirectory creates one level at a time. The
// user's autostart directory and the state directory are only named here, not created.
TemporaryTree::TemporaryTree() {
    locations.userDirectory = root + "/config/autostart";
    locations.systemDirectories = {root + "/system1/autostart", root + "/system2/autostart"};
    locations.stateDirectory = root + "/state/tolvane";
    for (const char *directory : {"/system1", "/system1/autostart", "/system2",
                                  "/system2/autostart", "/data", "/datadirs", "/runtime"}) {
        ::MakeDirectory(root + directory);
    }
    // MakeDirectory asks for 0755, but the XDG rules want a runtime directory that its owner alone
    // can access.
    chmod((root + "/runtime").c_str(), 0700);
}

// PATH is the one value taken from the test's own environment, so a child given this list sees
// none of the real user's XDG settings.
std::vector<std::string> TemporaryTree::Environment() const {
    const char *path = getenv("PATH");
    return {
        "HOME=" + root,
        "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
        "XDG_CONFIG_HOME=" + root + "/config",
        "XDG_CONFIG_DIRS=" + root + "/system1:" + root + "/system2",
        "XDG_DATA_HOME=" + root + "/data",
        "XDG_DATA_DIRS=" + root + "/datadirs",
        "XDG_STATE_HOME=" + root + "/state",
        "XDG_RUNTIME_DIR=" + root + "/runtime",
    };
}

void CollectSkipLines(AutostartStore *store, std::vector<std::string> *lines) {
    // The lambda captures nothing; the vector reaches it through refcon.
    AutostartStoreSetSkipObserver(
        store,
        [](const std::string &name, const std::string &reason, void *refcon) {
            static_cast<std::vector<std::string> *>(refcon)->push_back(name + ": " + reason);
        },
        lines);
}

void WriteTextFile(const std::string &path, const std::string &contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
    if (!stream) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

// A file that cannot be opened reads as an empty string, with no failure recorded.
std::string ReadTextFile(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

bool FileExists(const std::string &path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

void MakeDirectory(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot make " << path;
    }
}

// A directory that cannot be opened gives an empty list. Sorting is needed because readdir
// promises no order.
std::vector<std::string> ListDirectory(const std::string &directory) {
    std::vector<std::string> names;
    DIR *stream = opendir(directory.c_str());
    while (stream != nullptr) {
        struct dirent *item = readdir(stream);
        if (item == nullptr) {
            break;
        }
        std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (stream != nullptr) {
        closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Answers the child's exit status, or -1 if the pipe or spawn fails or a signal ends the child.
// The pointer arrays borrow the strings in argv and environment, and argv must not be empty.
static int Run(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
               bool withErrors, std::string *output) {
    int pipeDescriptors[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    std::vector<char *> arguments;
    std::vector<char *> variables;
    pid_t child = -1;
    int status = -1;

    for (const std::string &argument : argv) {
        arguments.push_back(const_cast<char *>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    for (const std::string &variable : environment) {
        variables.push_back(const_cast<char *>(variable.c_str()));
    }
    variables.push_back(nullptr);
    // Close-on-exec keeps the pipe's original descriptors out of the started program; the dup2
    // copies on 1 and 2 lack the flag and stay open.
    if (pipe2(pipeDescriptors, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeDescriptors[1], 1);
    if (withErrors) {
        posix_spawn_file_actions_adddup2(&actions, pipeDescriptors[1], 2);
    }
    int spawned =
        posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading, or read would never report end of file.
    close(pipeDescriptors[1]);
    output->clear();
    char buffer[4096];
    ssize_t count;
    // Draining comes before waitpid because a child that fills the pipe blocks until someone
    // reads.
    while ((count = read(pipeDescriptors[0], buffer, sizeof(buffer))) > 0) {
        output->append(buffer, (size_t)count);
    }
    close(pipeDescriptors[0]);
    if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return -1;
}

int RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
               std::string *output) {
    return Run(argv, environment, true, output);
}

int RunProgramForOutput(const std::vector<std::string> &argv,
                        const std::vector<std::string> &environment, std::string *output) {
    return Run(argv, environment, false, output);
}

std::vector<std::vector<std::string>> RunReaders(const std::vector<std::string> &arguments,
                                                 const std::vector<std::string> &environment) {
    std::vector<std::string> argv = {"/usr/bin/python3", READERS_SCRIPT};
    std::string output;
    std::vector<std::vector<std::string>> rows;

    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Standard output alone is parsed, so text on standard error cannot turn into rows. A nonzero
    // status fails the test, yet whatever was printed is still parsed.
    int status = RunProgramForOutput(argv, environment, &output);
    EXPECT_EQ(status, 0) << "the readers' script failed: " << output;
    std::vector<std::string> row;
    std::string field;
    // Unescaped tabs end fields and newlines end rows, while a backslash makes the next character
    // literal, except that t and n mean tab and newline. So a\tb, a real tab, c and a newline give
    // one row of two fields, the first holding a tab. Text after the last newline is dropped, and
    // an empty line gives a row with one empty field.
    for (size_t index = 0; index < output.size(); index++) {
        char character = output[index];
        if (character == '\\' && index + 1 < output.size()) {
            char next = output[++index];
            field += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else if (character == '\t' || character == '\n') {
            row.push_back(std::move(field));
            field.clear();
            if (character == '\n') {
                rows.push_back(std::move(row));
                row.clear();
            }
        } else {
            field += character;
        }
    }
    return rows;
}

const std::vector<std::string> &AwkwardNames() {
    static const std::vector<std::string> names = {
        "with space",    "double\"quote", "single'quote", "dollar$HOME", "back`tick`",
        "percent%U%%",   "back\\slash",   "semi;colon",   "equals=sign", "nön-äscii-日本",
        "-leading-dash", "star*?~|&<>",   "hash#(paren)", "trailing ",   "..",
    };
    return names;
}

bool ValidateDesktopFile(const std::vector<std::string> &environment, const std::string &path,
                         std::string *messages) {
    // Both streams are captured, so a complaint is found whichever one it was printed on, even
    // when the exit status is 0.
    int status = RunProgram({DESKTOP_FILE_VALIDATE, path}, environment, messages);
    // Hints are not faults; errors and warnings are.
    return status == 0 && messages->find("error:") == std::string::npos &&
           messages->find("warning:") == std::string::npos;
}
