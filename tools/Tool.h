// What the files of the quarvel tool share: exit codes, the commands, their help,
// the command-line helpers, the forms output takes and the paths it reads.
#pragma once

#include "Quarvel.h"

#include <string>
#include <vector>

enum {
    kExitSuccess = 0,
    kExitFailure = 1,     // an operation failed
    kExitUsage = 2,       // the command line is wrong
    kExitNotRunning = 3,  // `agent status`: no agent runs
};

// ---- the listing (ItemCommands.cpp) -----------------------------------------------------
struct ListedItem {
    std::string path;  // tidied
    bool hidden;
};
// The login items as paths and flags, in the agent's order.
OSStatus CopyListedItems(std::vector<ListedItem> *listed);
// Whether text is a POSITION (digits only); *valid tells whether it is in range.
bool IsPosition(const char *text, PLIndex *position, bool *valid);

// ---- the agent's own requests (ListAll.cpp) ----------------------------------------------
// The agent that serves, started when none does: the library's listing starts it (and
// ends one whose program an upgrade replaced).
OSStatus ReachAgent(ProcessSerialNumber *psn);

// ---- the commands (ItemCommands.cpp, SwitchCommands.cpp, AgentCommands.cpp) --------------------------------
// Each takes the arguments after its name and answers the exit code.
int ListCommand(int argc, char **argv);
// `list --all`: every entry of the session, its state and why (ListAll.cpp).
int ListAllCommand(bool json);
int AddCommand(int argc, char **argv);
int RemoveCommand(int argc, char **argv);   // SwitchCommands.cpp
int DisableCommand(int argc, char **argv);
int EnableCommand(int argc, char **argv);
int AgentCommand(int argc, char **argv);

// ---- help (HelpTexts.cpp) --------------------------------------------------------------
extern const char kMainHelp[];
extern const char kListHelp[];
extern const char kAddHelp[];
extern const char kRemoveHelp[];
extern const char kDisableHelp[];
extern const char kEnableHelp[];
extern const char kAgentHelp[];

// ---- the command line (CommandLine.cpp) ------------------------------------------------
bool IsHelp(const char *argument);
bool IsQuiet(const char *argument);

// Of candidates, the one that a mistyped word was most likely meant to be: within a
// small edit distance, or the only one it begins; empty when none or more than one
// is as close.
std::string NearMiss(const std::string &word, const std::vector<std::string> &candidates);

// A wrong command line: "quarvel: MESSAGE" and "Try 'quarvel [COMMAND] --help'." on
// standard error; answers kExitUsage. command is null for the tool as a whole.
int Usage(const char *command, const std::string &message);
// The same for an unknown word, with "; did you mean 'X'?" when one candidate is
// close: what is "unknown option" or "unknown command", say.
int UsageUnknown(const char *command, const char *what, const std::string &word,
                 const std::vector<std::string> &candidates);

// ---- output (Output.cpp) ---------------------------------------------------------------
// Standard output must have reached its file: a full disk is a failure.
int FinishOutput(int status);
int ShowHelp(const char *help);

// "quarvel: WHAT: MEANING (status N)", and what to do next when the agent could not
// be started or did not answer.
void ReportFailure(const std::string &what, OSStatus status);

// A path for a person: control characters (a newline would start a false line) as
// \xHH, every other byte as it is.
void AppendDisplayBytes(std::string *out, const unsigned char *bytes, size_t count);
void AppendDisplayPath(std::string *out, const std::string &path);
std::string DisplayPath(const std::string &path);
// The same, with the bytes that are not UTF-8 as \xHH too: for a message about them.
std::string DisplayPathShowingBytes(const std::string &path);

// The length of the valid UTF-8 sequence at bytes[0] (count > 0), or 0 when it is
// not one.
size_t Utf8SequenceLength(const unsigned char *bytes, size_t count);
// Appends bytes as a JSON string: quotes, backslashes and control characters
// escaped, each byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string *out, const unsigned char *bytes, size_t count);

// ---- paths (Paths.cpp) -----------------------------------------------------------------
enum : size_t { kLongestItemPath = 1023 };  // the library's bytes for a path

// The path without empty and "." components: "/a//b/./c/" is "/a/b/c".
std::string TidyPath(const std::string &path);
// The absolute, tidied path that a PATH argument (or file:// URL) names; false
// with *problem set when it names none.
bool ResolvePathArgument(const char *argument, std::string *path, std::string *problem);
// Whether a login item can hold path; false with *problem set, in words, when not.
bool CheckAddablePath(const std::string &path, std::string *problem);
