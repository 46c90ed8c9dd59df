// tolvane: the per-user agent that keeps the login items.
//
// Started by the library's launcher when no agent runs. A second copy that finds
// one already serving exits at once. --foreground logs one line per request to
// standard error, in words: the request and what it answered; and one line per
// entry that the list leaves out, at start and whenever the directories change.
#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "AutostartStore.h"
#include "ObjectModel.h"
#include "platform/transport/Transport.h"

#ifndef QUARVEL_VERSION
#define QUARVEL_VERSION "unknown"
#endif

static const char kHelp[] =
    "Usage: tolvane [--foreground]\n"
    "\n"
    "The Tolvane agent keeps the current user's login items as XDG autostart\n"
    "entries and answers the requests of the Quarvel library. The library starts it\n"
    "when it is needed; 'quarvel agent status' and 'quarvel agent stop' show and\n"
    "stop it. A second copy exits at once while one is running.\n"
    "\n"
    "  --foreground   log one line per request to standard error\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n";

static void WriteCode(FourCharCode code, char text[5]) {
    for (int index = 0; index < 4; index++) {
        char character = (char)((code >> (24 - 8 * index)) & 0xFF);
        text[index] = (character >= 0x20 && character < 0x7F) ? character : '?';
    }
    text[4] = '\0';
}

// "tolvane: list: 12 items", "tolvane: remove 7: no login item at that position
// (-26251)"; an event that no handler took shows its class and ID.
static void LogRequest(const OstrelEvent *event, OSStatus status, void *refcon) {
    ObjectModelLog *log = (ObjectModelLog *)refcon;
    std::string request = log->request;

    if (request.empty()) {
        OVEventClass eventClass = 0;
        OVEventID eventID = 0;
        DescType junkType = 0;
        Size junkSize = 0;
        char classText[5];
        char idText[5];
        OVGetAttributePtr(event, keyOVEventClassAttr, typeOVType, &junkType, &eventClass,
                          sizeof(eventClass), &junkSize);
        OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &eventID,
                          sizeof(eventID), &junkSize);
        WriteCode(eventClass, classText);
        WriteCode(eventID, idText);
        request = std::string("event '") + classText + "' '" + idText + "'";
    }
    if (status == noErr) {
        fprintf(stderr, "tolvane: %s: %s\n", request.c_str(),
                log->answer.empty() ? "done" : log->answer.c_str());
    } else {
        fprintf(stderr, "tolvane: %s: %s (%d)\n", request.c_str(), StatusDescription(status),
                (int)status);
    }
    log->request.clear();
    log->answer.clear();
}

// "tolvane: skipped foo.desktop: OnlyShowIn=KDE, this session is GNOME": an
// entry in the autostart directories that the list leaves out, and why.
static void LogSkipped(const std::string &name, const std::string &reason, void *refcon) {
    (void)refcon;
    fprintf(stderr, "tolvane: skipped %s: %s\n", name.c_str(), reason.c_str());
}

// Clients and the files the store reads share the descriptor limit: take all that
// the hard limit allows, so that a low soft limit inherited from a shell does not
// starve the agent.
static void RaiseDescriptorLimit(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Returns to the system the pages that the start's work left free (the reads and
// parses of every entry file), which the allocator would otherwise keep resident
// for as long as the agent lives.
static void GiveBackFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

int main(int argc, char **argv) {
    OSStatus err = noErr;
    bool foreground = false;
    OVServer *server = nullptr;
    AutostartLocations locations;
    AutostartStore *store = nullptr;
    ObjectModel model = {nullptr, nullptr, nullptr, nullptr};
    ObjectModelLog log;
    int exitCode = 0;

    for (int index = 1; index < argc; index++) {
        if (strcmp(argv[index], "--foreground") == 0) {
            foreground = true;
        } else if (strcmp(argv[index], "--help") == 0 || strcmp(argv[index], "-h") == 0) {
            fputs(kHelp, stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        } else if (strcmp(argv[index], "--version") == 0) {
            fputs("tolvane " QUARVEL_VERSION "\n", stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        } else {
            fprintf(stderr, "tolvane: unknown argument '%s'\n\n%s", argv[index], kHelp);
            return 2;
        }
    }

    RaiseDescriptorLimit();
#ifdef __GLIBC__
    // Large blocks (the kept listing, replies, what a request brings) are mapped on
    // their own and given back when freed, whatever sizes came before: the agent
    // lives long, and a listing made again must not leave its old room resident.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    err = OVServerCreate('tolv', &server);
    if (err == kStatusAlreadyRunning) {
        if (foreground) {
            fprintf(stderr, "tolvane: another agent already serves this user\n");
        }
        return 0;  // the running agent serves this user
    }
    if (err == noErr) {
        err = AutostartLocationsFromEnvironment(&locations);
    }
    if (err == noErr) {
        err = AutostartStoreOpen(&locations, &store);
    }
    if (err == noErr) {
        GiveBackFreeMemory();
        model.store = store;
        if (foreground) {
            model.log = &log;
        }
        err = ObjectModelInstall(server, &model);
    }
    if (err == noErr && foreground) {
        OVServerSetLogger(server, LogRequest, &log);
        AutostartStoreSetSkipObserver(store, LogSkipped, nullptr);
    }
    if (err == noErr) {
        err = OVServerRun(server);
    }
    if (err == kStatusRendezvousLost) {
        // No client can reach this agent any more; the next request starts one
        // that it can reach.
        if (foreground) {
            fprintf(stderr, "tolvane: %s; ending\n", StatusDescription(err));
        }
        err = noErr;
    }
    if (err != noErr) {
        // What ran out of descriptors failed last: say so, since the status alone
        // names only the step that could not open its file.
        int cause = errno;
        struct rlimit limit = {};
        if (err == kStatusNoWatchLeft) {
            // The status names what ran out; no descriptor limit is to blame.
            fprintf(stderr, "tolvane: %s (%d)\n", StatusDescription(err), (int)err);
        } else if ((cause == EMFILE || cause == ENFILE) && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
            limit.rlim_cur != RLIM_INFINITY) {
            fprintf(stderr,
                    "tolvane: %s (%d): too many open files under a descriptor limit of %llu\n",
                    StatusDescription(err), (int)err, (unsigned long long)limit.rlim_cur);
        } else {
            fprintf(stderr, "tolvane: %s (%d)\n", StatusDescription(err), (int)err);
        }
        exitCode = 1;
    }
    OVServerDispose(server);
    ObjectModelDispose(&model);
    AutostartStoreClose(store);
    return exitCode;
}
