// The launch handshake, both sides of it. See LaunchHandshake.h.
#include "platform/process/LaunchHandshake.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/process/Clock.h"
#include "platform/process/RuntimeDirectory.h"

namespace {

enum { kPollIntervalMilliseconds = 5 };

void ReportToLauncher(int *readyDescriptor, const char *line) {
    if (*readyDescriptor >= 0) {
        ssize_t written = write(*readyDescriptor, line, strlen(line));
        (void)written;
        close(*readyDescriptor);
        *readyDescriptor = -1;
    }
}

// Reads the new program's one line. An empty answer means it ended first.
OSStatus ReadReadiness(int readyRead, int64_t deadline, std::string *line) {
    OSStatus err = noErr;
    std::string text;
    bool done = false;
    while (err == noErr && !done) {
        int remaining = ClockRemainingMilliseconds(deadline);
        struct pollfd wait = {readyRead, POLLIN, 0};
        int ready = remaining > 0 ? poll(&wait, 1, remaining) : 0;
        char buffer[64];
        ssize_t count = 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            err = ready == 0 ? kStatusLaunchTimeout : kStatusLaunchFailed;
        }
        if (err == noErr) {
            count = read(readyRead, buffer, sizeof buffer);
            if (count < 0 && errno != EINTR && errno != EAGAIN) {
                err = kStatusLaunchFailed;
            } else if (count == 0) {
                done = true;
            } else if (count > 0) {
                text.append(buffer, (size_t)count);
                done = text.find('\n') != std::string::npos || text.size() > 64;
            }
        }
    }
    if (err == noErr) {
        *line = text.substr(0, text.find('\n'));
    }
    return err;
}

// Waits until a name appears in the directory that watch watches (an entry renamed
// into place), or kPollIntervalMilliseconds at most, or the deadline; without a
// watch, the whole interval.
void AwaitNewName(int watch, int64_t deadline) {
    int wait = std::min((int)kPollIntervalMilliseconds, ClockRemainingMilliseconds(deadline));
    if (watch < 0) {
        ClockSleepMilliseconds(wait);
    } else {
        struct pollfd ready = {watch, POLLIN, 0};
        if (poll(&ready, 1, wait) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
}

// After a program stepped aside: the process that serves signature, once it has
// registered; kStatusLaunchExited when no process holds the signature any more.
// The table is read again as soon as an entry appears, and every
// kPollIntervalMilliseconds meanwhile, since the lock's release makes no event.
OSStatus AwaitServingProcess(OSType signature, int64_t deadline, uint32_t *serial) {
    OSStatus err = kStatusNoSuchProcess;
    std::string directory;
    OSStatus directoryStatus = RuntimeDirectoryGet(&directory);
    int watch = -1;
    if (directoryStatus != noErr) {
        err = directoryStatus;
    } else {
        // Before the first look, so that an entry made just after it still wakes us.
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 &&
            inotify_add_watch(watch, directory.c_str(), IN_MOVED_TO | IN_CREATE | IN_ONLYDIR) < 0) {
            close(watch);
            watch = -1;
        }
    }
    while (err == kStatusNoSuchProcess) {
        bool lockHeld = SignatureLockIsHeld(directory, signature);
        ProcessEntry entry;
        uint32_t after = 0;
        OSStatus walk = noErr;
        while (walk == noErr && err == kStatusNoSuchProcess) {
            walk = ProcessTableNext(directory, after, &entry);
            if (walk == noErr && entry.signature == signature) {
                err = noErr;
                *serial = entry.serial;
            }
            after = entry.serial;
        }
        if (err == kStatusNoSuchProcess && walk != kStatusNoSuchProcess) {
            err = walk;
        } else if (err == kStatusNoSuchProcess && !lockHeld) {
            err = kStatusLaunchExited;
        } else if (err == kStatusNoSuchProcess && ClockNowMilliseconds() >= deadline) {
            err = kStatusLaunchTimeout;
        } else if (err == kStatusNoSuchProcess) {
            AwaitNewName(watch, deadline);
        }
    }
    if (watch >= 0) {
        close(watch);
    }
    return err;
}

OSStatus InterpretReadiness(const std::string &line, int64_t deadline, uint32_t *serial) {
    OSStatus err = noErr;
    unsigned long value = 0;
    char *end = nullptr;
    if (line.size() < 3 || line[1] != ' ' || !isxdigit((unsigned char)line[2]) ||
        (line[0] != 'R' && line[0] != 'A' && line[0] != 'E')) {
        err = line.empty() ? kStatusLaunchExited : kStatusLaunchFailed;
    }
    if (err == noErr) {
        errno = 0;
        value = strtoul(line.c_str() + 2, &end, line[0] == 'A' ? 16 : 10);
        if (errno != 0 || *end != '\0' || value > UINT32_MAX) {
            err = kStatusLaunchFailed;
        }
    }
    if (err == noErr && line[0] == 'E') {
        err = kStatusLaunchFailed;
    }
    if (err == noErr && line[0] == 'R' && value == 0) {
        err = kStatusLaunchFailed;
    }
    if (err == noErr && line[0] == 'A') {
        err = AwaitServingProcess((OSType)value, deadline, serial);
    } else if (err == noErr) {
        *serial = (uint32_t)value;
    }
    return err;
}

}  // namespace

int HandshakeTakeReadyDescriptor() {
    int descriptor = -1;
    const char *text = getenv(QUARVEL_READY_FD_VARIABLE);
    if (text != nullptr) {
        char *end = nullptr;
        long value = strtol(text, &end, 10);
        struct stat status = {};
        if (end != text && *end == '\0' && value >= 3 && value < 65536 &&
            fstat((int)value, &status) == 0 && S_ISFIFO(status.st_mode)) {
            descriptor = (int)value;
            fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
        unsetenv(QUARVEL_READY_FD_VARIABLE);
    }
    return descriptor;
}

void HandshakeReportReady(int *readyDescriptor, uint32_t serial) {
    char line[32];
    snprintf(line, sizeof line, "R %u\n", (unsigned)serial);
    ReportToLauncher(readyDescriptor, line);
}

void HandshakeReportSteppedAside(int *readyDescriptor, OSType signature) {
    char line[32];
    snprintf(line, sizeof line, "A %08x\n", (unsigned)signature);
    ReportToLauncher(readyDescriptor, line);
}

void HandshakeReportExecFailure(int descriptor, int error) {
    char message[32];
    int length = 0;
    message[length++] = 'E';
    message[length++] = ' ';
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + error % 10);
        error /= 10;
    } while (error > 0 && count < (int)sizeof digits);
    while (count > 0) {
        message[length++] = digits[--count];
    }
    message[length++] = '\n';
    ssize_t written = write(descriptor, message, length);
    (void)written;
}

OSStatus HandshakeAwaitReady(int readyRead, int64_t deadline, uint32_t *serial) {
    OSStatus err = noErr;
    std::string line;
    uint32_t result = 0;
    err = ReadReadiness(readyRead, deadline, &line);
    if (err == noErr) {
        err = InterpretReadiness(line, deadline, &result);
    }
    if (err == noErr) {
        *serial = result;
    }
    return err;
}
