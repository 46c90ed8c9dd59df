// quarvel: list, add and remove the current user's login items from a terminal or
// a script. Built only on the library's four functions; the platform's property
// lists are used to read the list, StatusDescription to explain a failure.

#include "Quarvel.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

enum {
    kExitSuccess = 0,
    kExitFailure = 1,  // an operation failed
    kExitUsage = 2,    // the command line is wrong
};

static const char kMainHelp[] =
    "Usage: quarvel COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Read and edit the current user's login items: the programs, documents and\n"
    "folders that open by themselves at login. The Tolvane agent keeps them and is\n"
    "started when it is not running.\n"
    "\n"
    "Commands:\n"
    "  list [--json]            show the login items with their positions\n"
    "  add [--hidden] PATH...   add each PATH at the end of the login items\n"
    "  remove POSITION          remove the login item at POSITION\n"
    "\n"
    "Positions count from 0, as 'quarvel list' shows them.\n"
    "Run 'quarvel COMMAND --help' for the details of a command.\n";

static const char kListHelp[] =
    "Usage: quarvel list [--json]\n"
    "\n"
    "Shows the login items in the agent's order, one a line: the position (from 0),\n"
    "a tab, \"yes\" or \"no\" for hidden at login, a tab, and the item's file URL.\n"
    "\n"
    "  --json   print a JSON array of objects with \"url\" (the file URL), \"path\"\n"
    "           (the path; bytes that are not UTF-8 show as U+FFFD, the URL keeps\n"
    "           them exactly) and \"hidden\" (true or false)\n";

static const char kAddHelp[] =
    "Usage: quarvel add [--hidden] PATH...\n"
    "\n"
    "Adds each PATH at the end of the login items, in the order given. A relative\n"
    "PATH is taken from the current directory. Every PATH must name an existing\n"
    "file or folder. When one fails, the others are still added and the exit\n"
    "status is nonzero.\n"
    "\n"
    "  --hidden   the new items start hidden at login\n"
    "  --         end of options: every argument after it is a PATH\n";

static const char kRemoveHelp[] =
    "Usage: quarvel remove POSITION\n"
    "\n"
    "Removes the login item at POSITION: a whole number from 0, as the first column\n"
    "of 'quarvel list' shows it (0 is the first item).\n";

// ---- reporting -----------------------------------------------------------------------

static bool IsAgentStartFailure(OSStatus status) {
    return (status == kStatusApplicationNotFound) || (status == kStatusLaunchFailed) ||
           (status == kStatusLaunchTimeout) || (status == kStatusLaunchExited);
}

// "quarvel: WHAT: status N (its meaning)", with a hint when the agent did not start.
static void ReportFailure(const char *what, OSStatus status) {
    fprintf(stderr, "quarvel: %s: status %d (%s)\n", what, (int)status, StatusDescription(status));
    if (IsAgentStartFailure(status)) {
        fprintf(stderr,
                "quarvel: the Tolvane agent cannot be started; is Quarvel installed "
                "completely?\n");
    }
}

static int Usage(const char *message, const char *help) {
    fprintf(stderr, "quarvel: %s\n\n%s", message, help);
    return kExitUsage;
}

// Standard output must have reached its file: a full disk is a failure.
static int FinishOutput(int status) {
    if ((fflush(stdout) != 0) || ferror(stdout)) {
        fprintf(stderr, "quarvel: cannot write the output: %s\n", strerror(errno));
        if (status == kExitSuccess) {
            status = kExitFailure;
        }
    }
    return status;
}

static bool IsHelp(const char *argument) {
    return (strcmp(argument, "--help") == 0) || (strcmp(argument, "-h") == 0);
}

// ---- JSON ----------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at bytes[0], or 0 when it is not one.
static size_t Utf8SequenceLength(const unsigned char *bytes, size_t count) {
    size_t length = 0;
    uint32_t codePoint = 0;
    unsigned char first = bytes[0];

    if (first < 0x80) {
        return 1;
    } else if ((first >= 0xC2) && (first <= 0xDF)) {
        length = 2;
        codePoint = first & 0x1F;
    } else if ((first >= 0xE0) && (first <= 0xEF)) {
        length = 3;
        codePoint = first & 0x0F;
    } else if ((first >= 0xF0) && (first <= 0xF4)) {
        length = 4;
        codePoint = first & 0x07;
    } else {
        return 0;
    }
    if (length > count) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (((length == 3) && (codePoint < 0x800)) || ((length == 4) && (codePoint < 0x10000)) ||
        ((codePoint >= 0xD800) && (codePoint <= 0xDFFF)) || (codePoint > 0x10FFFF)) {
        return 0;
    }
    return length;
}

// Appends bytes as a JSON string: quotes, backslashes and control characters
// escaped, each byte that is not part of valid UTF-8 replaced by U+FFFD.
static void AppendJsonString(std::string *out, const unsigned char *bytes, size_t count) {
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;

    out->push_back('"');
    while (at < count) {
        unsigned char byte = bytes[at];
        size_t length = Utf8SequenceLength(bytes + at, count - at);
        if (length == 0) {
            out->append("\xEF\xBF\xBD");
            at += 1;
        } else if (length > 1) {
            out->append((const char *)bytes + at, length);
            at += length;
        } else {
            if (byte == '"') {
                out->append("\\\"");
            } else if (byte == '\\') {
                out->append("\\\\");
            } else if (byte == '\n') {
                out->append("\\n");
            } else if (byte == '\r') {
                out->append("\\r");
            } else if (byte == '\t') {
                out->append("\\t");
            } else if ((byte < 0x20) || (byte == 0x7F)) {
                out->append("\\u00");
                out->push_back(kHex[byte >> 4]);
                out->push_back(kHex[byte & 0x0F]);
            } else {
                out->push_back((char)byte);
            }
            at += 1;
        }
    }
    out->push_back('"');
}

// ---- the commands --------------------------------------------------------------------

static int ListCommand(int argc, char **argv) {
    bool json = false;
    PLArrayRef items = nullptr;
    OSStatus err;
    int status = kExitSuccess;

    for (int i = 0; i < argc; i++) {
        if (IsHelp(argv[i])) {
            fputs(kListHelp, stdout);
            return FinishOutput(kExitSuccess);
        } else if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            std::string message = std::string("list: unexpected argument '") + argv[i] + "'";
            return Usage(message.c_str(), kListHelp);
        }
    }

    err = QVCopyLoginItems(&items);
    if (err != noErr) {
        ReportFailure("cannot list the login items", err);
        return kExitFailure;
    }

    std::string out;
    PLIndex count = PLArrayGetCount(items);
    if (json) {
        out.push_back('[');
    }
    for (PLIndex i = 0; i < count; i++) {
        PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(items, i);
        PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
        PLBooleanRef hidden = (PLBooleanRef)PLDictionaryGetValue(item, kQVItemHiddenKey);
        bool isHidden = (hidden != nullptr) && PLBooleanGetValue(hidden);
        PLStringRef urlText = PLURLGetString(url);
        const char *urlBytes = PLStringGetCStringPtr(urlText);
        size_t urlLength = (size_t)PLStringGetLength(urlText);

        if (json) {
            PLIndex pathLength = 0;
            const UInt8 *pathBytes = PLURLGetFileSystemBytes(url, &pathLength);
            out.append(i == 0 ? "\n  {\"url\": " : ",\n  {\"url\": ");
            AppendJsonString(&out, (const unsigned char *)urlBytes, urlLength);
            out.append(", \"path\": ");
            AppendJsonString(&out, pathBytes, (size_t)pathLength);
            out.append(", \"hidden\": ");
            out.append(isHidden ? "true}" : "false}");
        } else {
            out.append(std::to_string(i));
            out.append(isHidden ? "\tyes\t" : "\tno\t");
            out.append(urlBytes, urlLength);
            out.push_back('\n');
        }
    }
    if (json) {
        out.append(count > 0 ? "\n]\n" : "]\n");
    }
    PLRelease(items);

    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(status);
}

static int AddCommand(int argc, char **argv) {
    Boolean hideIt = false;
    int first = 0;
    int status = kExitSuccess;
    std::string directory;

    while (first < argc) {
        const char *argument = argv[first];
        if (IsHelp(argument)) {
            fputs(kAddHelp, stdout);
            return FinishOutput(kExitSuccess);
        } else if (strcmp(argument, "--hidden") == 0) {
            hideIt = true;
            first++;
        } else if (strcmp(argument, "--") == 0) {
            first++;
            break;
        } else if ((argument[0] == '-') && (argument[1] != 0)) {
            std::string message = std::string("add: unknown option '") + argument + "'";
            return Usage(message.c_str(), kAddHelp);
        } else {
            break;
        }
    }
    if (first >= argc) {
        return Usage("add: no PATH given", kAddHelp);
    }

    for (int i = first; i < argc; i++) {
        std::string path = argv[i];
        if (path.empty()) {
            fprintf(stderr, "quarvel: an empty PATH names nothing\n");
            status = kExitFailure;
            continue;
        }
        if (path[0] != '/') {
            if (directory.empty()) {
                char *current = getcwd(nullptr, 0);
                if (current == nullptr) {
                    fprintf(stderr, "quarvel: %s: cannot read the current directory: %s\n", argv[i],
                            strerror(errno));
                    status = kExitFailure;
                    continue;
                }
                directory = current;
                free(current);
            }
            path = directory + "/" + path;
        }

        PLURLRef url = PLURLCreateFromFileSystemRepresentation(
            kPLAllocatorDefault, (const UInt8 *)path.data(), (PLIndex)path.size(), false);
        OSStatus err = kStatusPropertyListFailed;
        if (url != nullptr) {
            err = QVAddURLAtEnd(url, hideIt);
            PLRelease(url);
        }
        if (err == kStatusFileNotFound) {
            fprintf(stderr, "quarvel: %s: no such file or folder (status %d: %s)\n", argv[i],
                    (int)err, StatusDescription(err));
            status = kExitFailure;
        } else if (err != noErr) {
            std::string what = std::string("cannot add ") + argv[i];
            ReportFailure(what.c_str(), err);
            status = kExitFailure;
        }
    }

    return status;
}

// A position: decimal digits only, no sign, no spaces, at most INT32_MAX.
static bool ParsePosition(const char *text, PLIndex *position) {
    int64_t value = 0;

    if (text[0] == 0) {
        return false;
    }
    for (const char *at = text; *at != 0; at++) {
        if ((*at < '0') || (*at > '9')) {
            return false;
        }
        value = value * 10 + (*at - '0');
        if (value > INT32_MAX) {
            return false;
        }
    }
    *position = (PLIndex)value;
    return true;
}

static int RemoveCommand(int argc, char **argv) {
    PLIndex position = 0;
    OSStatus err;

    for (int i = 0; i < argc; i++) {
        if (IsHelp(argv[i])) {
            fputs(kRemoveHelp, stdout);
            return FinishOutput(kExitSuccess);
        }
    }
    if (argc != 1) {
        return Usage("remove: give exactly one POSITION", kRemoveHelp);
    }
    if (!ParsePosition(argv[0], &position)) {
        std::string message =
            std::string("remove: '") + argv[0] + "' is not a position (a whole number from 0)";
        return Usage(message.c_str(), kRemoveHelp);
    }

    err = QVRemove(position);
    if ((err == kAgentErrNoSuchItem) || (err == kStatusParamError)) {
        fprintf(stderr, "quarvel: there is no login item at position %s (status %d: %s)\n", argv[0],
                (int)err, StatusDescription(err));
        return kExitFailure;
    } else if (err != noErr) {
        std::string what = std::string("cannot remove the login item at position ") + argv[0];
        ReportFailure(what.c_str(), err);
        return kExitFailure;
    }
    return kExitSuccess;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        return Usage("no command given", kMainHelp);
    }

    const char *command = argv[1];
    if (IsHelp(command) || (strcmp(command, "help") == 0)) {
        fputs(kMainHelp, stdout);
        return FinishOutput(kExitSuccess);
    } else if (strcmp(command, "list") == 0) {
        return ListCommand(argc - 2, argv + 2);
    } else if (strcmp(command, "add") == 0) {
        return AddCommand(argc - 2, argv + 2);
    } else if (strcmp(command, "remove") == 0) {
        return RemoveCommand(argc - 2, argv + 2);
    }

    std::string message = std::string("unknown command '") + command + "'";
    return Usage(message.c_str(), kMainHelp);
}
