// quarvel: list, add and remove the current user's login items from a terminal or
// a script, and see or stop the Tolvane agent. The login items are read and changed
// only through the library's four functions; the platform's property lists read the
// results, StatusDescription explains a failure, and the process table finds the
// agent for `quarvel agent`.

#include "Quarvel.h"
#include "platform/Process.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef QUARVEL_VERSION
// The build can define this, and it has to be a string literal, because main joins it to the
// literals around it at compile time.
#define QUARVEL_VERSION "unknown"
#endif

// The help texts promise these numbers to scripts, so a changed value changes documented
// behaviour. Code 3 belongs to `agent status`; `agent stop` with no agent running ends with 0.
enum {
    kExitSuccess = 0,
    kExitFailure = 1,     // an operation failed
    kExitUsage = 2,       // the command line is wrong
    kExitNotRunning = 3,  // `agent status`: no agent runs
};

// The help texts go out through fputs or a "%s" argument, never as a format, so a percent sign in
// them needs no doubling.
static const char kMainHelp[] =
    "Usage: quarvel COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Read and edit the current user's login items: the programs, documents and\n"
    "folders that open by themselves at login. The Tolvane agent keeps them and is\n"
    "started when it is not running.\n"
    "\n"
    "Commands:\n"
    "  list [--json]                        show the login items with their positions\n"
    "  add [--hidden] [--again] PATH...     add each PATH at the end of the login items\n"
    "  remove POSITION|PATH...              remove login items by position or by path\n"
    "  agent status|stop                    see or stop the Tolvane agent\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this help (after a command: that command's help)\n"
    "  --version       show the version\n"
    "\n"
    "Positions count from 0, as 'quarvel list' shows them.\n"
    "Run 'quarvel COMMAND --help' for the details of a command.\n";

static const char kListHelp[] =
    "Usage: quarvel list [--json]\n"
    "\n"
    "Shows the login items in the agent's order, one a line, in aligned columns:\n"
    "the position (from 0), \"yes\" or \"no\" for hidden, and the item's path.\n"
    "Control characters in a path show as \\xHH; --json gives every byte exactly.\n"
    "\n"
    "  --json   print a JSON array of objects with \"position\" (from 0), \"url\"\n"
    "           (the file URL, exact), \"path\" (the path; bytes that are not UTF-8\n"
    "           show as U+FFFD) and \"hidden\" (true or false). This shape is stable.\n";

static const char kAddHelp[] =
    "Usage: quarvel add [--hidden] [--again] [-q] PATH...\n"
    "\n"
    "Adds each PATH (or file:// URL) at the end of the login items, in the order\n"
    "given, and prints one line for each: \"added POSITION PATH\". A relative PATH is\n"
    "taken from the current directory. Every PATH must name an existing file or\n"
    "folder. A PATH that is already a login item is not added again: the line reads\n"
    "\"already POSITION PATH\" and the exit status stays 0. When one PATH fails, the\n"
    "others are still added and the exit status is 1.\n"
    "\n"
    "  --hidden      the new items are marked hidden (stored and listed; desktops\n"
    "                have no \"start hidden\", so it changes nothing at login)\n"
    "  --again       add a PATH even when it is already a login item\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a PATH\n";

static const char kRemoveHelp[] =
    "Usage: quarvel remove [-q] POSITION|PATH...\n"
    "\n"
    "Removes login items and prints one line for each: \"removed POSITION PATH\".\n"
    "An argument of digits only is a POSITION, as the first column of 'quarvel list'\n"
    "shows it (0 is the first item); a file:// URL or any other argument is a PATH,\n"
    "a relative one taken from the current directory (write ./7 for a file named 7),\n"
    "and removes every login item with that path.\n"
    "\n"
    "All arguments are resolved against one listing taken when the command starts,\n"
    "and the items are removed from the highest position down, so every POSITION\n"
    "means what 'quarvel list' showed. When an argument names no login item,\n"
    "nothing is removed and the exit status is 1.\n"
    "\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a POSITION or PATH\n";

static const char kAgentHelp[] =
    "Usage: quarvel agent status|stop\n"
    "\n"
    "  status   show whether the Tolvane agent runs: its process id, its serial\n"
    "           number in the process table and its program. Exit status 0 when\n"
    "           it runs, 3 when it does not.\n"
    "  stop     ask the running agent to end (SIGTERM to the process that the\n"
    "           process table names) and wait until it has. The next request\n"
    "           starts it again.\n";

// ---- reporting -----------------------------------------------------------------------

static bool IsAgentStartFailure(OSStatus status) {
    // These four statuses earn the installation hint in ReportFailure; another status gets its
    // number and description alone.
    return (status == kStatusApplicationNotFound) || (status == kStatusLaunchFailed) ||
           (status == kStatusLaunchTimeout) || (status == kStatusLaunchExited);
}

// "quarvel: WHAT: status N (its meaning)", with a hint when the agent did not start.
static void ReportFailure(const std::string &what, OSStatus status) {
    fprintf(stderr, "quarvel: %s: status %d (%s)\n", what.c_str(), (int)status,
            StatusDescription(status));
    if (IsAgentStartFailure(status)) {
        fprintf(stderr,
                "quarvel: the Tolvane agent cannot be started; is Quarvel installed "
                "completely?\n");
    }
}

// Prints to standard error and returns the exit code, so that a command can end with `return
// Usage(...)`.
static int Usage(const std::string &message, const char *help) {
    fprintf(stderr, "quarvel: %s\n\n%s", message.c_str(), help);
    return kExitUsage;
}

// Standard output must have reached its file: a full disk is a failure.
static int FinishOutput(int status) {
    // The commands do not check their fwrite calls. A failed earlier write leaves the stream's
    // error mark, which ferror sees, and fflush brings out failures of bytes that were still
    // buffered.
    if ((fflush(stdout) != 0) || ferror(stdout)) {
        fprintf(stderr, "quarvel: cannot write the output: %s\n", strerror(errno));
        // A code that already reports something else is kept: `agent status` without an agent
        // stays 3 even when the output cannot be written.
        if (status == kExitSuccess) {
            status = kExitFailure;
        }
    }
    return status;
}

// Help that was asked for is ordinary output with exit code 0, unlike the same text from Usage,
// which goes to standard error with code 2.
static int ShowHelp(const char *help) {
    fputs(help, stdout);
    return FinishOutput(kExitSuccess);
}

static bool IsHelp(const char *argument) {
    return (strcmp(argument, "--help") == 0) || (strcmp(argument, "-h") == 0);
}

static bool IsQuiet(const char *argument) {
    return (strcmp(argument, "--quiet") == 0) || (strcmp(argument, "-q") == 0);
}

// A path for a person: control characters (a newline would start a false line)
// as \xHH, every other byte as it is. The runs between control characters are
// appended whole.
static void AppendDisplayBytes(std::string *out, const unsigned char *bytes, size_t count) {
    static const char kHex[] = "0123456789abcdef";
    size_t runStart = 0;

    for (size_t at = 0; at < count; at++) {
        unsigned char byte = bytes[at];
        if ((byte < 0x20) || (byte == 0x7F)) {
            // For "a", newline, "b" this appends "a", then the escape \x0a, and moves runStart to
            // 2; the append after the loop adds "b".
            out->append((const char *)bytes + runStart, at - runStart);
            out->append("\\x");
            out->push_back(kHex[byte >> 4]);
            out->push_back(kHex[byte & 0x0F]);
            runStart = at + 1;
        }
    }
    // The last run, which is the whole input when it holds no control character and nothing when
    // the input is empty.
    out->append((const char *)bytes + runStart, count - runStart);
}

static void AppendDisplayPath(std::string *out, const std::string &path) {
    AppendDisplayBytes(out, (const unsigned char *)path.data(), path.size());
}

// Also used on complete problem messages, since they quote the argument as it was typed.
static std::string DisplayPath(const std::string &path) {
    std::string out;
    AppendDisplayPath(&out, path);
    return out;
}

// ---- paths ---------------------------------------------------------------------------

// The path without empty and "." components: "/a//b/./c/" is "/a/b/c". Item paths
// and paths from the command line compare in this form.
static std::string TidyPath(const std::string &path) {
    // Components of ".." stay as they are, because removing them needs the disk;
    // ResolvePathArgument deals with them first. The result gets a leading slash whatever the
    // input, so callers pass absolute paths.
    std::string tidy;
    size_t at = 0;

    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string component = path.substr(at, end - at);
        if (!component.empty() && component != ".") {
            tidy.push_back('/');
            tidy.append(component);
        }
        // Steps over the slash. After the last component this lies past the end of the path, which
        // ends the loop.
        at = end + 1;
    }
    // With no component left, as for "/" or "//./", the path is the root.
    return tidy.empty() ? std::string("/") : tidy;
}

// The absolute path that a PATH argument names: a relative one is taken from the
// current directory; up to its last ".." it is resolved on disk, as the kernel
// would walk it (a symbolic link followed by ".." leads where the link points);
// then tidied. A file:// URL gives its path.
static bool ResolvePathArgument(const char *argument, std::string *path, std::string *problem) {
    std::string result;

    // Without this check an empty argument would be joined to the current directory below and name
    // that directory.
    if (argument[0] == 0) {
        *problem = "an empty PATH names nothing";
        return false;
    }
    // The prefix alone decides, so "file:/tmp/a" is reported as a bad URL and is not looked up as
    // a relative path.
    if (strncmp(argument, "file:", 5) == 0) {
        PLStringRef text = PLStringCreateWithBytes(kPLAllocatorDefault, (const UInt8 *)argument,
                                                   (PLIndex)strlen(argument));
        PLURLRef url = (text != nullptr) ? PLURLCreateWithString(kPLAllocatorDefault, text) : nullptr;
        if (url != nullptr) {
            PLIndex length = 0;
            const UInt8 *bytes = PLURLGetFileSystemBytes(url, &length);
            // The bytes come from the URL, so they are copied before it is released.
            result.assign((const char *)bytes, (size_t)length);
            PLRelease(url);
        }
        if (text != nullptr) {
            PLRelease(text);
        }
        // A file URL that parses has at least the root slash as its path, so an empty result means
        // that no URL was made.
        if (result.empty()) {
            *problem = std::string("'") + argument + "' is not a file URL";
            return false;
        }
        *path = TidyPath(result);
        return true;
    }

    result = argument;
    if (result[0] != '/') {
        // With a null buffer, getcwd allocates one of the needed size, which is freed below once
        // it is copied.
        char *current = getcwd(nullptr, 0);
        if (current == nullptr) {
            *problem = std::string(argument) + ": cannot read the current directory: " +
                       strerror(errno);
            return false;
        }
        result = std::string(current) + "/" + result;
        free(current);
    }

    // Finds the end of the last component that is exactly "..". In "/a/../b/..c" the match at 2
    // counts and sets last to 5; the match at 7 is followed by "c", so it is just the start of a
    // name.
    size_t last = std::string::npos;
    for (size_t at = result.find("/.."); at != std::string::npos; at = result.find("/..", at + 1)) {
        if ((at + 3 == result.size()) || (result[at + 3] == '/')) {
            last = at + 3;
        }
    }
    if (last != std::string::npos) {
        // Only the part up to that ".." is resolved. A symbolic link after it keeps its own name,
        // so the path still names the link and not its target.
        char *resolved = realpath(result.substr(0, last).c_str(), nullptr);
        // When the part does not exist, the path stays as written, with its ".." components.
        if (resolved != nullptr) {
            // If /link points to /data/in, "/link/../x" resolves its first part to "/data" and
            // becomes "/data//x" here, which TidyPath turns into "/data/x".
            result = std::string(resolved) + "/" + result.substr(last);
            free(resolved);
        }
    }
    *path = TidyPath(result);
    return true;
}

// ---- the list ------------------------------------------------------------------------

struct ListedItem {
    std::string path;  // tidied
    bool hidden;
};

// The path of a folder URL can end in a slash. Tidying drops it, so the item matches an argument
// written with or without one.
static std::string ItemPath(PLDictionaryRef item) {
    PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
    PLIndex length = 0;
    const UInt8 *bytes = PLURLGetFileSystemBytes(url, &length);
    return TidyPath(std::string((const char *)bytes, (size_t)length));
}

static bool ItemHidden(PLDictionaryRef item) {
    PLBooleanRef hidden = (PLBooleanRef)PLDictionaryGetValue(item, kQVItemHiddenKey);
    // An item without the flag counts as not hidden.
    return (hidden != nullptr) && PLBooleanGetValue(hidden);
}

// The login items as paths and flags, in the agent's order.
static OSStatus CopyListedItems(std::vector<ListedItem> *listed) {
    PLArrayRef items = nullptr;
    OSStatus err = QVCopyLoginItems(&items);

    if (err == noErr) {
        PLIndex count = PLArrayGetCount(items);
        // The list is built aside and handed over at the end, so the caller's vector is untouched
        // when the call fails.
        std::vector<ListedItem> result;
        result.reserve((size_t)count);
        // The order is kept, so an index in the vector is the agent's position; RemoveCommand
        // passes such indexes to QVRemove.
        for (PLIndex i = 0; i < count; i++) {
            PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(items, i);
            result.push_back({ItemPath(item), ItemHidden(item)});
        }
        // The paths and flags are copies by now, so the array can go.
        PLRelease(items);
        *listed = std::move(result);
    }
    return err;
}

// ---- JSON ----------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at bytes[0], or 0 when it is not one.
static size_t Utf8SequenceLength(const unsigned char *bytes, size_t count) {
    size_t length = 0;
    uint32_t codePoint = 0;
    // Reads one byte without looking at the count, so the caller must have at least one left; the
    // loop in AppendJsonString ensures that.
    unsigned char first = bytes[0];

    if (first < 0x80) {
        return 1;
    } else if ((first >= 0xC2) && (first <= 0xDF)) {
        // C0 and C1 are left out as first bytes because they could only encode values below 0x80.
        // That is why the overlong check further down needs no case for two bytes.
        length = 2;
        codePoint = first & 0x1F;
    } else if ((first >= 0xE0) && (first <= 0xEF)) {
        length = 3;
        codePoint = first & 0x0F;
    } else if ((first >= 0xF0) && (first <= 0xF4)) {
        // F4 is the highest first byte, as F5 and above would start values past U+10FFFF.
        length = 4;
        codePoint = first & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused before the loop could read beyond it.
    if (length > count) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        // Each following byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then
        // 0x20AC.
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
        // Moving on by a single byte lets the next valid character survive: E2 82 41 gives two
        // replacement characters and then "A".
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

// ---- list ----------------------------------------------------------------------------

enum : size_t { kOutputChunkSize = 64 * 1024 };

// Walks the agent's array directly instead of using CopyListedItems, because the output shows the
// exact URL and the path before tidying.
static int ListCommand(int argc, char **argv) {
    bool json = false;
    PLArrayRef items = nullptr;
    OSStatus err;

    // Arguments are judged from left to right, so a bad one before --help gives the usage error.
    for (int i = 0; i < argc; i++) {
        if (IsHelp(argv[i])) {
            return ShowHelp(kListHelp);
        } else if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            return Usage(std::string("list: unexpected argument '") + argv[i] + "'", kListHelp);
        }
    }

    err = QVCopyLoginItems(&items);
    if (err != noErr) {
        ReportFailure("cannot list the login items", err);
        return kExitFailure;
    }

    // Room for a whole chunk from the start: growing to it copies it over and over.
    std::string out;
    // The size is tested after an item is complete, so the buffer runs past the chunk by up to one
    // item; the extra 4096 bytes take that in most cases.
    out.reserve(kOutputChunkSize + 4096);
    PLIndex count = PLArrayGetCount(items);
    // The position column is as wide as the last position.
    int width = (int)std::to_string(count > 0 ? count - 1 : 0).size();
    if (json) {
        out.push_back('[');
    }
    for (PLIndex i = 0; i < count; i++) {
        PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(items, i);
        PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, kQVItemURLKey);
        bool isHidden = ItemHidden(item);
        PLIndex pathLength = 0;
        const UInt8 *pathBytes = PLURLGetFileSystemBytes(url, &pathLength);
        std::string position = std::to_string(i);

        if (json) {
            PLStringRef urlText = PLURLGetString(url);
            // The comma goes before each item but the first, so none is left at the end. An empty
            // list comes out as "[]".
            out.append(i == 0 ? "\n  {\"position\": " : ",\n  {\"position\": ");
            out.append(position);
            out.append(", \"url\": ");
            AppendJsonString(&out, (const unsigned char *)PLStringGetCStringPtr(urlText),
                             (size_t)PLStringGetLength(urlText));
            out.append(", \"path\": ");
            AppendJsonString(&out, pathBytes, (size_t)pathLength);
            out.append(isHidden ? ", \"hidden\": true}" : ", \"hidden\": false}");
        } else {
            // Pads on the left: with 12 items the last position is 11 and the width 2, so position
            // 3 gets one space. No position is longer than the last one, so the subtraction cannot
            // go below zero.
            out.append((size_t)width - position.size(), ' ');
            out.append(position);
            out.append(isHidden ? "  yes  " : "  no   ");
            AppendDisplayBytes(&out, pathBytes, (size_t)pathLength);
            out.push_back('\n');
        }
        // The output goes out as it is made, so a long list is never held twice.
        if (out.size() >= kOutputChunkSize) {
            // A failed write is not noticed here; FinishOutput finds it through the stream's error
            // mark.
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    if (json) {
        out.append(count > 0 ? "\n]\n" : "]\n");
    }
    // Released after the loop, since the URLs and path bytes used there were reached through this
    // array.
    PLRelease(items);

    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(kExitSuccess);
}

// ---- add -----------------------------------------------------------------------------

struct AddOutcome {
    std::string path;
    bool added;        // else it was already a login item
    bool hidden;       // the item's flag
    long position;     // -1 while not known
    long sameAs;       // for a path that this command added before: that outcome's index
};

// Works in four steps: read the options, list what is there, add each path while recording an
// outcome, then list again to learn the new positions. Output lines wait until the end because an
// item's position is unknown until that second listing.
static int AddCommand(int argc, char **argv) {
    Boolean hideIt = false;
    bool again = false;
    bool quiet = false;
    bool optionsEnded = false;
    int status = kExitSuccess;
    std::vector<const char *> arguments;
    std::vector<ListedItem> before;
    std::vector<AddOutcome> outcomes;
    OSStatus err = noErr;

    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        // A lone "-" and an empty argument count as paths; ResolvePathArgument then refuses the
        // empty one.
        if (optionsEnded || (argument[0] != '-') || (argument[1] == 0)) {
            arguments.push_back(argument);
        } else if (IsHelp(argument)) {
            return ShowHelp(kAddHelp);
        } else if (strcmp(argument, "--hidden") == 0) {
            hideIt = true;
        } else if (strcmp(argument, "--again") == 0) {
            again = true;
        } else if (IsQuiet(argument)) {
            quiet = true;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else {
            return Usage(std::string("add: unknown option '") + argument + "'", kAddHelp);
        }
    }
    if (arguments.empty()) {
        return Usage("add: no PATH given", kAddHelp);
    }

    // What is already there, unless every PATH is to be added anyway.
    if (!again) {
        err = CopyListedItems(&before);
        if (err != noErr) {
            ReportFailure("cannot list the login items", err);
            return kExitFailure;
        }
    }

    for (const char *argument : arguments) {
        std::string path;
        std::string problem;
        if (!ResolvePathArgument(argument, &path, &problem)) {
            fprintf(stderr, "quarvel: %s\n", DisplayPath(problem).c_str());
            status = kExitFailure;
            // One bad argument costs the exit status but does not keep the rest from being added.
            continue;
        }

        if (!again) {
            auto listed = std::find_if(before.begin(), before.end(),
                                       [&](const ListedItem &item) { return item.path == path; });
            if (listed != before.end()) {
                // New items go to the end, so the position from the first listing still holds
                // after this command's own additions.
                outcomes.push_back({path, false, listed->hidden, listed - before.begin(), -1});
                continue;
            }
            // The first listing is not refreshed after an addition, so a path given twice is found
            // here among the outcomes. The line refers to the earlier outcome by index, because
            // that position is still unknown and the vector may move when it grows.
            auto earlier = std::find_if(outcomes.begin(), outcomes.end(), [&](const AddOutcome &o) {
                return o.added && o.path == path;
            });
            if (earlier != outcomes.end()) {
                outcomes.push_back({path, false, earlier->hidden, -1, earlier - outcomes.begin()});
                continue;
            }
        }

        PLURLRef url = PLURLCreateFromFileSystemRepresentation(
            kPLAllocatorDefault, (const UInt8 *)path.data(), (PLIndex)path.size(), false);
        // The status to report when no URL can be made from the path; otherwise QVAddURLAtEnd
        // replaces it.
        err = kStatusPropertyListFailed;
        if (url != nullptr) {
            err = QVAddURLAtEnd(url, hideIt);
            PLRelease(url);
        }
        if (err == noErr) {
            // Successful additions are recorded and failures are not, so a failed path shows up on
            // standard error alone.
            outcomes.push_back({path, true, hideIt != 0, -1, -1});
        } else if (err == kStatusFileNotFound) {
            fprintf(stderr, "quarvel: %s: no such file or folder (status %d: %s)\n",
                    DisplayPath(path).c_str(), (int)err, StatusDescription(err));
            status = kExitFailure;
        } else {
            ReportFailure("cannot add " + DisplayPath(path), err);
            status = kExitFailure;
        }
    }

    // The new items are the last ones with their paths: match them from the end of
    // the list as it is now.
    bool anyAdded = std::any_of(outcomes.begin(), outcomes.end(),
                                [](const AddOutcome &o) { return o.added; });
    // The second listing serves the printed positions alone, so it is skipped when nothing was
    // added or nothing will be printed.
    if (anyAdded && !quiet) {
        std::vector<ListedItem> after;
        err = CopyListedItems(&after);
        // On failure the list stays empty, and the lines below are printed without positions.
        if (err != noErr) {
            ReportFailure("added, but cannot list the login items to give their positions", err);
        }
        // The cast comes before the subtraction, so an empty list gives -1 and not a huge unsigned
        // number.
        long cursor = (long)after.size() - 1;
        // With --again and "x x" added to a list of two, the list ends in x at 2 and 3. Going
        // backwards, the second outcome takes 3, and the cursor then moves down, so the first
        // takes 2 and no position is used twice.
        for (auto outcome = outcomes.rbegin(); outcome != outcomes.rend(); ++outcome) {
            if (!outcome->added) {
                continue;
            }
            // Skips items that are not the wanted one, such as some that another program appended
            // meanwhile.
            while ((cursor >= 0) && (after[(size_t)cursor].path != outcome->path)) {
                cursor--;
            }
            if (cursor >= 0) {
                outcome->position = cursor;
                cursor--;
            }
        }
    }

    if (!quiet) {
        std::string out;
        for (const AddOutcome &outcome : outcomes) {
            long position = outcome.position;
            // A repeated path takes the position of the outcome it refers to, which the matching
            // above has filled in by now; a position still at -1 is left out of the line.
            if (outcome.sameAs >= 0) {
                position = outcomes[(size_t)outcome.sameAs].position;
            }
            out.append(outcome.added ? "added " : "already ");
            if (position >= 0) {
                out.append(std::to_string(position));
                out.push_back(' ');
            }
            AppendDisplayPath(&out, outcome.path);
            out.append(outcome.hidden ? " (hidden)\n" : "\n");
        }
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return FinishOutput(status);
}

// ---- remove --------------------------------------------------------------------------

// A position: decimal digits only. *valid is false when it is over INT32_MAX.
static bool IsPosition(const char *text, PLIndex *position, bool *valid) {
    int64_t value = 0;

    // strspn gives the index of the first character that is not a digit, and in a number that is
    // the terminator. For other text the outputs stay untouched, which RemoveCommand relies on.
    if ((text[0] == 0) || (text[strspn(text, "0123456789")] != 0)) {
        return false;
    }
    *valid = true;
    for (const char *at = text; *at != 0; at++) {
        value = value * 10 + (*at - '0');
        // Testing after each digit keeps the value small enough that the next step cannot overflow
        // 64 bits. A number such as 2147483648 still counts as a position, though an invalid one,
        // and is not taken for a path.
        if (value > INT32_MAX) {
            *valid = false;
            return true;
        }
    }
    *position = (PLIndex)value;
    return true;
}

// Everything is resolved and checked before the first removal, so a wrong argument leaves the list
// as it was. An error from QVRemove itself can still stop the command halfway.
static int RemoveCommand(int argc, char **argv) {
    bool quiet = false;
    bool optionsEnded = false;
    std::vector<const char *> arguments;
    std::vector<ListedItem> items;
    std::vector<PLIndex> positions;
    int status = kExitSuccess;
    OSStatus err = noErr;

    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        // Recognized so that "-3" gets a message about positions instead of one about unknown
        // options. After "--" it is an ordinary argument.
        bool isNumber = (argument[0] == '-') && (argument[1] >= '0') && (argument[1] <= '9');
        if (optionsEnded || (argument[0] != '-') || (argument[1] == 0)) {
            arguments.push_back(argument);
        } else if (IsHelp(argument)) {
            return ShowHelp(kRemoveHelp);
        } else if (IsQuiet(argument)) {
            quiet = true;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else if (isNumber) {
            return Usage(std::string("remove: '") + argument +
                             "' is not a position (a whole number from 0)",
                         kRemoveHelp);
        } else {
            return Usage(std::string("remove: unknown option '") + argument + "'", kRemoveHelp);
        }
    }
    if (arguments.empty()) {
        return Usage("remove: give a POSITION or a PATH", kRemoveHelp);
    }

    // Every argument is checked before the list is asked for.
    std::vector<std::string> paths(arguments.size());
    // The -1 marks an argument that is a path; the loop after the listing tells the two kinds
    // apart by it.
    std::vector<PLIndex> given(arguments.size(), -1);
    for (size_t i = 0; i < arguments.size(); i++) {
        bool valid = false;
        std::string problem;
        if (IsPosition(arguments[i], &given[i], &valid)) {
            if (!valid) {
                return Usage(std::string("remove: '") + arguments[i] +
                                 "' is not a position (a whole number from 0)",
                             kRemoveHelp);
            }
        } else if (!ResolvePathArgument(arguments[i], &paths[i], &problem)) {
            fprintf(stderr, "quarvel: remove: %s\n", DisplayPath(problem).c_str());
            return kExitFailure;
        }
    }

    err = CopyListedItems(&items);
    if (err != noErr) {
        ReportFailure("cannot list the login items", err);
        return kExitFailure;
    }

    for (size_t i = 0; i < arguments.size(); i++) {
        if (given[i] >= 0) {
            if ((size_t)given[i] < items.size()) {
                positions.push_back(given[i]);
            } else {
                // The message tells which positions exist, with separate wording for an empty list
                // and for a single item, where "from 0 to 0" would read badly.
                std::string range = "there are none";
                if (items.size() == 1) {
                    range = "there is one, at 0";
                } else if (items.size() > 1) {
                    range = "positions go from 0 to " + std::to_string(items.size() - 1);
                }
                fprintf(stderr, "quarvel: there is no login item at position %s (%s)\n",
                        arguments[i], range.c_str());
                // The loop goes on after a failure, so one run reports all the arguments that
                // match nothing.
                status = kExitFailure;
            }
            continue;
        }
        size_t found = 0;
        // No early exit, because the same path may be listed more than once and each of its items
        // is to go.
        for (size_t position = 0; position < items.size(); position++) {
            if (items[position].path == paths[i]) {
                positions.push_back((PLIndex)position);
                found++;
            }
        }
        if (found == 0) {
            fprintf(stderr, "quarvel: no login item has the path %s\n",
                    DisplayPath(paths[i]).c_str());
            status = kExitFailure;
        }
    }
    if (status != kExitSuccess) {
        fprintf(stderr, "quarvel: nothing was removed\n");
        return status;
    }

    // From the highest position down, so that each position still names its item.
    std::sort(positions.begin(), positions.end(), std::greater<PLIndex>());
    // An item can be named twice, by number and by path or by a repeated number. "1 3 1" sorts to
    // 3, 1, 1 and shrinks to 3, 1; a second removal at 1 would hit the item that moved into its
    // place. unique compares neighbours, so it needs the sort first.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::string out;
    for (PLIndex position : positions) {
        err = QVRemove(position);
        if (err != noErr) {
            std::string what = "cannot remove the login item at position " +
                               std::to_string(position) + " (" +
                               DisplayPath(items[(size_t)position].path) + ")";
            ReportFailure(what, err);
            status = kExitFailure;
            // The remaining, lower positions are not tried after a failure, but the removals
            // already done are still printed below.
            break;
        }
        if (!quiet) {
            out.append("removed ");
            out.append(std::to_string(position));
            out.push_back(' ');
            AppendDisplayPath(&out, items[(size_t)position].path);
            out.push_back('\n');
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(status);
}

// ---- agent ---------------------------------------------------------------------------

struct RunningAgent {
    // The serial number is used to ask the process table about the agent, and the process id to
    // send the signal.
    ProcessSerialNumber psn;
    pid_t pid;
    std::string program;
};

// Every live process of signature 'tolv' in the process table.
static OSStatus FindRunningAgents(std::vector<RunningAgent> *agents) {
    ProcessSerialNumber psn = {0, 0};
    std::vector<RunningAgent> found;
    OSStatus err = noErr;

    while ((err = GetNextProcess(&psn)) == noErr) {
        ProcessInfoRec info;
        FSRef program;
        // Clearing has to come before the next line, or it would wipe the pointer through which
        // the program's reference is returned.
        memset(&info, 0, sizeof(info));
        info.processAppSpec = &program;
        if ((GetProcessInformation(&psn, &info) != noErr) || (info.processSignature != 'tolv')) {
            continue;  // ended meanwhile, or another kind of process
        }
        UInt8 path[PATH_MAX];
        // An agent whose program path cannot be read is still listed, so that stop can reach it.
        std::string programPath = "(program unknown)";
        if (FSRefMakePath(&program, path, sizeof(path)) == noErr) {
            programPath = (const char *)path;
        }
        found.push_back({psn, info.processIdentifier, programPath});
    }
    // This status is how the walk through the table ends, so it is not a failure; another one is
    // passed on and leaves the caller's vector unchanged.
    if (err == kStatusNoSuchProcess) {
        err = noErr;
    }
    if (err == noErr) {
        *agents = std::move(found);
    }
    return err;
}

// Asks by serial number and not by process id, since the system may give the id to a new process.
// A failed lookup counts as ended.
static bool IsStillRunning(const ProcessSerialNumber *psn) {
    ProcessInfoRec info;
    memset(&info, 0, sizeof(info));
    return GetProcessInformation(psn, &info) == noErr;
}

static int AgentCommand(int argc, char **argv) {
    bool quiet = false;
    const char *action = nullptr;
    std::vector<RunningAgent> agents;
    int status = kExitSuccess;

    for (int i = 0; i < argc; i++) {
        if (IsHelp(argv[i])) {
            return ShowHelp(kAgentHelp);
        } else if (IsQuiet(argv[i])) {
            quiet = true;
        } else if (action == nullptr) {
            // The first argument that is no option becomes the action. Its spelling is checked
            // after the loop, so `agent foo --help` still shows the help.
            action = argv[i];
        } else {
            return Usage(std::string("agent: unexpected argument '") + argv[i] + "'", kAgentHelp);
        }
    }
    if (action == nullptr) {
        return Usage("agent: give status or stop", kAgentHelp);
    }
    if ((strcmp(action, "status") != 0) && (strcmp(action, "stop") != 0)) {
        return Usage(std::string("agent: unknown action '") + action + "'", kAgentHelp);
    }

    OSStatus err = FindRunningAgents(&agents);
    if (err != noErr) {
        ReportFailure("cannot read the process table", err);
        return kExitFailure;
    }

    std::string out;
    if (strcmp(action, "status") == 0) {
        // More than one agent can be in the table, and each gets its own line.
        for (const RunningAgent &agent : agents) {
            out.append("tolvane is running: pid " + std::to_string(agent.pid) + ", serial " +
                       std::to_string(agent.psn.lowLongOfPSN) + ", ");
            AppendDisplayPath(&out, agent.program);
            out.push_back('\n');
        }
        if (agents.empty()) {
            out.append("tolvane is not running\n");
            status = kExitNotRunning;
        }
    } else {
        for (const RunningAgent &agent : agents) {
            // kill treats 0 as the caller's own process group and -1 as nearly all processes, so
            // those ids must not reach it, nor process 1, nor this program itself. ESRCH means
            // that the agent ended by itself in the meantime, which is what was wanted. All
            // signals go out before the waiting starts, so several agents shut down side by side.
            if ((agent.pid > 1) && (agent.pid != getpid()) && (kill(agent.pid, SIGTERM) != 0) &&
                (errno != ESRCH)) {
                fprintf(stderr, "quarvel: cannot stop tolvane (pid %d): %s\n", (int)agent.pid,
                        strerror(errno));
                status = kExitFailure;
            }
        }
        // An agent that has ended no longer holds its entry's lock.
        struct timespec pause = {0, 10 * 1000 * 1000};
        for (const RunningAgent &agent : agents) {
            int waited = 0;
            // 500 pauses of 10 milliseconds make up the 5 seconds named in the message below; the
            // limit applies to each agent in turn.
            while (IsStillRunning(&agent.psn) && (waited < 500)) {
                nanosleep(&pause, nullptr);
                waited++;
            }
            // Asked again because the loop may have ended on its count, and an agent that ended
            // during the last pause still counts as stopped.
            if (IsStillRunning(&agent.psn)) {
                fprintf(stderr, "quarvel: tolvane (pid %d) did not end within 5 seconds\n",
                        (int)agent.pid);
                status = kExitFailure;
            } else {
                out.append("stopped tolvane (pid " + std::to_string(agent.pid) + ")\n");
            }
        }
        if (agents.empty()) {
            out.append("tolvane is not running\n");
        }
        // Quiet drops the lines of stop; those of status are printed regardless, and errors have
        // already gone to standard error.
        if (quiet) {
            out.clear();
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return FinishOutput(status);
}

// Chooses a command by its first argument and hands over the rest shifted by two, so the commands
// count their own arguments from 0. Their return value is the exit code of the program.
int main(int argc, char **argv) {
    if (argc < 2) {
        return Usage("no command given", kMainHelp);
    }

    const char *command = argv[1];
    if (IsHelp(command) || (strcmp(command, "help") == 0)) {
        return ShowHelp(kMainHelp);
    } else if (strcmp(command, "--version") == 0) {
        fputs("quarvel " QUARVEL_VERSION "\n", stdout);
        return FinishOutput(kExitSuccess);
    } else if (strcmp(command, "list") == 0) {
        return ListCommand(argc - 2, argv + 2);
    } else if (strcmp(command, "add") == 0) {
        return AddCommand(argc - 2, argv + 2);
    } else if (strcmp(command, "remove") == 0) {
        return RemoveCommand(argc - 2, argv + 2);
    } else if (strcmp(command, "agent") == 0) {
        return AgentCommand(argc - 2, argv + 2);
    }

    // Reached when no name above matched, since each of those branches returns.
    return Usage(std::string("unknown command '") + command + "'", kMainHelp);
}
