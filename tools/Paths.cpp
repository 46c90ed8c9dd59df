// Paths as the command line gives them: made absolute and tidied, so that they
// compare with the paths of the login items, and checked against what a login item
// can hold before anything is asked of the agent.

#include "Tool.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

std::string TidyPath(const std::string &path) {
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
        at = end + 1;
    }
    return tidy.empty() ? std::string("/") : tidy;
}

// The path of a file:// URL, or empty when the argument is none.
static std::string PathOfFileURL(const char *argument) {
    std::string result;
    PLStringRef text = PLStringCreateWithBytes(kPLAllocatorDefault, (const UInt8 *)argument,
                                               (PLIndex)strlen(argument));
    PLURLRef url = (text != nullptr) ? PLURLCreateWithString(kPLAllocatorDefault, text) : nullptr;

    if (url != nullptr) {
        PLIndex length = 0;
        const UInt8 *bytes = PLURLGetFileSystemBytes(url, &length);
        result.assign((const char *)bytes, (size_t)length);
        PLRelease(url);
    }
    if (text != nullptr) {
        PLRelease(text);
    }
    return result;
}

// A relative path is taken from the current directory; up to its last ".." it is
// resolved on disk, as the kernel would walk it (a symbolic link followed by ".."
// leads where the link points); then tidied.
bool ResolvePathArgument(const char *argument, std::string *path, std::string *problem) {
    std::string result;

    if (argument[0] == 0) {
        *problem = "an empty PATH names nothing";
        return false;
    }
    if (strncmp(argument, "file:", 5) == 0) {
        result = PathOfFileURL(argument);
        if (result.empty()) {
            *problem = std::string("'") + argument + "' is not a file URL";
            return false;
        }
        *path = TidyPath(result);
        return true;
    }

    result = argument;
    if (result[0] != '/') {
        char *current = getcwd(nullptr, 0);
        if (current == nullptr) {
            *problem = std::string(argument) + ": cannot read the current directory: " +
                       strerror(errno);
            return false;
        }
        result = std::string(current) + "/" + result;
        free(current);
    }

    size_t last = std::string::npos;
    for (size_t at = result.find("/.."); at != std::string::npos; at = result.find("/..", at + 1)) {
        if ((at + 3 == result.size()) || (result[at + 3] == '/')) {
            last = at + 3;
        }
    }
    if (last != std::string::npos) {
        char *resolved = realpath(result.substr(0, last).c_str(), nullptr);
        if (resolved != nullptr) {
            result = std::string(resolved) + "/" + result.substr(last);
            free(resolved);
        }
    }
    *path = TidyPath(result);
    return true;
}

// An autostart entry is UTF-8 text of lines, and the library hands the agent at
// most kLongestItemPath bytes of path.
bool CheckAddablePath(const std::string &path, std::string *problem) {
    const unsigned char *bytes = (const unsigned char *)path.data();

    for (size_t at = 0; at < path.size();) {
        size_t length = Utf8SequenceLength(bytes + at, path.size() - at);
        if (length == 0) {
            *problem = "the name is not UTF-8 text, and a login item is kept as UTF-8 text; "
                       "rename it";
            return false;
        }
        if ((bytes[at] < 0x20) || (bytes[at] == 0x7F)) {
            std::string shown;
            AppendDisplayBytes(&shown, bytes + at, 1);
            *problem = "the path holds a control character (" + shown +
                       "), which a login item's entry cannot hold; rename it";
            return false;
        }
        at += length;
    }
    if (path.size() > kLongestItemPath) {
        *problem = "the path is " + std::to_string(path.size()) +
                   " bytes long, and a login item's path holds at most " +
                   std::to_string((size_t)kLongestItemPath) + " bytes";
        return false;
    }
    return true;
}
