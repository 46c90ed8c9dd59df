// Helpers of the agent's tests: a private XDG tree for the store, files, and
// running a program with that tree's environment.
#pragma once

#include <string>
#include <vector>

#include "AutostartStore.h"
#include "TemporaryDirectory.h"

// A private directory laid out as the store's XDG tree.
struct TemporaryTree : TemporaryDirectory {
    TemporaryTree();

    // user: root/config/autostart; system: root/system1/autostart and
    // root/system2/autostart; state: root/state/tolvane.
    AutostartLocations locations;
    // The environment for a program started in this tree: private XDG variables
    // (the runtime directory made with mode 0700), HOME and PATH.
    std::vector<std::string> Environment() const;
};

// Collects the lines the store tells of the entries it leaves out in *lines, each
// as "name: reason"; lines must outlive the store.
void CollectSkipLines(AutostartStore *store, std::vector<std::string> *lines);

void WriteTextFile(const std::string &path, const std::string &contents);
std::string ReadTextFile(const std::string &path);
bool FileExists(const std::string &path);
void MakeDirectory(const std::string &path);
// File names in directory, sorted.
std::vector<std::string> ListDirectory(const std::string &directory);

// Runs argv with environment and waits; answers the exit status (or -1) and
// collects standard output and error in *output.
int RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
               std::string *output);
// Like RunProgram, but *output receives standard output only.
int RunProgramForOutput(const std::vector<std::string> &argv,
                        const std::vector<std::string> &environment, std::string *output);

// What the readers that sessions use make of the tree's autostart entries
// (tests/agent/readers/readers.py, run with the system's python3): one row of
// fields per line it printed. arguments are the script's, e.g. {"generator"}.
std::vector<std::vector<std::string>> RunReaders(const std::vector<std::string> &arguments,
                                                 const std::vector<std::string> &environment);

// Object names that need every kind of care in an entry: quoting, escapes,
// field codes, non-ASCII, names that look like options or directories.
const std::vector<std::string> &AwkwardNames();

// desktop-file-validate on path, run with environment; *messages receives what it
// printed. True when it reported neither errors nor warnings.
bool ValidateDesktopFile(const std::vector<std::string> &environment, const std::string &path,
                         std::string *messages);
