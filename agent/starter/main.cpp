// quarvel-start NAME: runs the login item of one of the agent's autostart
// entries, exactly as it was added. NAME is the entry's file name ("item.desktop")
// in the user's autostart directory, never a path. Entries written before the
// file name was given name themselves by their order stamp (digits) or by the
// file name without ".desktop"; both still work. The arguments are the entry's
// X-Tolvane-Exec, an Exec value of literal arguments, run with execvp: no shell,
// no field codes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/DesktopEntry.h"
#include "platform/files/FileIO.h"
#include "platform/Status.h"

static const char kEntrySuffix[] = ".desktop";

static bool HasEntrySuffix(const std::string &name) {
    size_t suffix = sizeof(kEntrySuffix) - 1;
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kEntrySuffix) == 0;
}

static bool IsDigits(const char *text) {
    bool digits = text[0] != '\0';
    for (const char *character = text; digits && *character != '\0'; character++) {
        digits = *character >= '0' && *character <= '9';
    }
    return digits;
}

// A file name (or stem) that names a file in the directory and nothing else: no
// slash, no leading dot.
static bool IsPlainName(const char *text) {
    bool plain = text[0] != '\0' && text[0] != '.' && strlen(text) < 200;
    for (const char *character = text; plain && *character != '\0'; character++) {
        plain = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-",
                       *character) != nullptr;
    }
    return plain;
}

static std::string AutostartDirectory() {
    const char *config = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    std::string base = config != nullptr && config[0] == '/' ? config
                       : home != nullptr && home[0] == '/' ? std::string(home) + "/.config"
                                                           : std::string();
    return base.empty() ? base : base + "/autostart";
}

// The arguments of the entry file name in directory, when it is the entry asked
// for (any entry of that name; with a stamp, the one that carries it).
static bool ReadArguments(const std::string &directory, const std::string &name,
                          const char *stamp, std::vector<std::string> *literals) {
    std::string contents;
    std::string order;
    std::string exec;
    std::vector<std::string> arguments;
    std::vector<std::string> result;
    DesktopEntry entry;
    bool found = ReadSmallFile(AT_FDCWD, (directory + "/" + name).c_str(), &contents) == noErr &&
                 DesktopEntryParse(contents.data(), contents.size(), &entry) == noErr;

    if (found && stamp != nullptr) {
        found = DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "X-Tolvane-Order", &order) ==
                    noErr &&
                order == stamp;
    }
    found = found &&
            DesktopEntryGetString(&entry, kDesktopEntryGroup, "X-Tolvane-Exec", &exec) == noErr &&
            DesktopExecParse(exec, &arguments) == noErr;
    for (size_t index = 0; found && index < arguments.size(); index++) {
        std::string literal;
        found = DesktopExecToLiteral(arguments[index], &literal) == noErr;
        result.push_back(literal);
    }
    if (found) {
        *literals = std::move(result);
    }
    return found;
}

int main(int argc, char **argv) {
    std::string directory = AutostartDirectory();
    std::vector<std::string> literals;
    bool found = false;

    if (argc != 2 || !(IsDigits(argv[1]) || IsPlainName(argv[1]))) {
        fprintf(stderr, "Usage: quarvel-start NAME\n"
                        "Runs the login item of the autostart entry NAME (its file name in the\n"
                        "user's autostart directory) as it was added.\n");
        return 2;
    }
    if (directory.empty()) {
        fprintf(stderr, "quarvel-start: neither XDG_CONFIG_HOME nor HOME is an absolute path\n");
        return 1;
    }
    if (IsDigits(argv[1])) {
        DIR *stream = opendir(directory.c_str());
        struct dirent *item = nullptr;
        while (!found && stream != nullptr && (item = readdir(stream)) != nullptr) {
            std::string name = item->d_name;
            if (HasEntrySuffix(name)) {
                found = ReadArguments(directory, name, argv[1], &literals);
            }
        }
        if (stream != nullptr) {
            closedir(stream);
        }
    }
    if (!found && IsPlainName(argv[1])) {
        std::string name = argv[1];
        // The file name; else, as earlier entries gave it, the name without suffix.
        found = HasEntrySuffix(name) && ReadArguments(directory, name, nullptr, &literals);
        found = found || ReadArguments(directory, name + kEntrySuffix, nullptr, &literals);
    }
    if (!found || literals.empty()) {
        fprintf(stderr, "quarvel-start: no login item '%s' in %s\n", argv[1], directory.c_str());
        return 1;
    }

    std::vector<char *> arguments;
    for (std::string &literal : literals) {
        arguments.push_back(literal.data());
    }
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    fprintf(stderr, "quarvel-start: cannot run %s: %s\n", arguments[0], strerror(errno));
    return 127;
}
