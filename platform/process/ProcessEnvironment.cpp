// Reading a variable of another process's environment, as its start gave it.
#include "platform/process/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

// More than any environment a desktop session gives; what lies past it is not read.
enum : size_t { kMostEnvironmentBytes = 1024 * 1024 };

OSStatus ProcessGetEnvironmentValue(pid_t process, const char *name, std::string *value) {
    OSStatus err = noErr;
    char path[64];
    int descriptor = -1;
    struct stat status;
    std::string bytes;
    std::string result;
    bool found = false;

    if (process <= 0 || name == nullptr || name[0] == '\0') {
        err = kStatusParamError;
    }
    if (err == noErr) {
        snprintf(path, sizeof path, "/proc/%ld/environ", (long)process);
        descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            err = kStatusNoSuchProcess;
        }
    }
    // Only a process of our own user speaks for us.
    if (err == noErr && (fstat(descriptor, &status) != 0 || status.st_uid != geteuid())) {
        err = kStatusNoSuchProcess;
    }
    while (err == noErr && bytes.size() < kMostEnvironmentBytes) {
        char chunk[16384];
        size_t wanted = std::min(sizeof chunk, kMostEnvironmentBytes - bytes.size());
        ssize_t count = read(descriptor, chunk, wanted);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            err = kStatusNoSuchProcess;
        } else if (count == 0) {
            break;
        } else {
            bytes.append(chunk, (size_t)count);
        }
    }
    size_t nameLength = err == noErr ? strlen(name) : 0;
    size_t start = 0;
    while (err == noErr && !found && start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            break;  // cut off at the bound: not a whole variable
        }
        if (end - start > nameLength && bytes.compare(start, nameLength, name) == 0 &&
            bytes[start + nameLength] == '=') {
            result = bytes.substr(start + nameLength + 1, end - start - nameLength - 1);
            found = true;
        }
        start = end + 1;
    }
    if (err == noErr && !found) {
        err = kStatusPathNotFound;
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (err == noErr) {
        *value = std::move(result);
    }
    return err;
}
