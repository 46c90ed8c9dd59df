// quarvel: list, add and remove the current user's login items from a terminal or
// a script, and see or stop the Tolvane agent. This file holds the table of
// commands and picks one; each command reads its own arguments.

#include "Tool.h"

#include <stdio.h>
#include <string.h>

#ifndef QUARVEL_VERSION
// The build can define this, and it has to be a string literal, because main joins it to the
// literals around it at compile time.
#define QUARVEL_VERSION "unknown"
#endif

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *help;
};

static const Command kCommands[] = {
    {"list", ListCommand, kListHelp},
    {"add", AddCommand, kAddHelp},
    {"remove", RemoveCommand, kRemoveHelp},
    {"disable", DisableCommand, kDisableHelp},
    {"enable", EnableCommand, kEnableHelp},
    {"agent", AgentCommand, kAgentHelp},
};

static const Command *FindCommand(const char *name) {
    for (const Command &command : kCommands) {
        if (strcmp(command.name, name) == 0) {
            return &command;
        }
    }
    return nullptr;
}

static std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const Command &command : kCommands) {
        names.push_back(command.name);
    }
    names.push_back("help");
    return names;
}

// `quarvel help [COMMAND]`.
static int HelpCommand(int argc, char **argv) {
    const Command *command = nullptr;

    if (argc == 0) {
        return ShowHelp(kMainHelp);
    }
    if (argc > 1) {
        return Usage(nullptr, std::string("help: unexpected argument '") + DisplayPath(argv[1]) +
                                  "'");
    }
    if ((strcmp(argv[0], "help") == 0) || IsHelp(argv[0])) {
        return ShowHelp(kMainHelp);
    }
    command = FindCommand(argv[0]);
    if (command == nullptr) {
        return UsageUnknown(nullptr, "help: no command", argv[0], CommandNames());
    }
    return ShowHelp(command->help);
}

int main(int argc, char **argv) {
    const Command *command = nullptr;

    if (argc < 2) {
        return Usage(nullptr, "no command given");
    }
    const char *name = argv[1];
    if (IsHelp(name)) {
        return ShowHelp(kMainHelp);
    } else if (strcmp(name, "help") == 0) {
        return HelpCommand(argc - 2, argv + 2);
    } else if (strcmp(name, "--version") == 0) {
        fputs("quarvel " QUARVEL_VERSION "\n", stdout);
        return FinishOutput(kExitSuccess);
    } else if (name[0] == '-') {
        return UsageUnknown(nullptr, "unknown option", name, {"--help", "--version"});
    }
    command = FindCommand(name);
    if (command == nullptr) {
        return UsageUnknown(nullptr, "unknown command", name, CommandNames());
    }
    return command->run(argc - 2, argv + 2);
}
