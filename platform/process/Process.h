// The per-user process table: the processes that serve events.
//
// Each serving process registers one entry in the user's runtime directory and
// holds an exclusive lock on it for as long as it lives, so a held lock is the
// liveness test. Walkers remove the entries of dead processes that they meet.
// Serial numbers are unique for the life of the runtime directory and increase in
// the order processes registered.
#pragma once

#include <sys/types.h>

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

struct FSRef;

struct ProcessInfoRec {
    uint32_t processInfoLength;   // unused; cleared by callers
    char *processName;            // when not null: receives the name, at most 32 bytes with terminator
    ProcessSerialNumber processNumber;
    OSType processSignature;
    pid_t processIdentifier;
    FSRef *processAppSpec;        // when not null: receives the program's file, unless
                                  // it was replaced
    Boolean processProgramReplaced;  // the file at the program's path is no longer the
                                     // program the process runs: an upgrade replaced
                                     // it, or it was removed
};

// Advances *psn to the next live process in serial-number order; both words zero
// starts at the beginning. kStatusNoSuchProcess (-600) past the last one.
OSErr GetNextProcess(ProcessSerialNumber *psn);

// Fills info for a live process. kStatusNoSuchProcess when psn names none. A
// process whose program was replaced is answered too, with processProgramReplaced
// set and *processAppSpec left as it was (the path it was started from is the
// entry's, ProcessTableLookupInRuntimeDirectory).
OSErr GetProcessInformation(const ProcessSerialNumber *psn, ProcessInfoRec *info);

// Asks the live process psn to end (SIGTERM; it is the user's own, and its entry's
// lock proves that it lives) and waits, at most five seconds, until it has left the
// table and the signature it served is free or served by another process.
// kStatusNoSuchProcess when psn names no live process, or when its process id no
// longer runs the program of its entry (then nothing is sent); kStatusStopTimeout.
OSStatus StopProcessAndWait(const ProcessSerialNumber *psn);

// One request of the calling thread, from Begin to End (pairs may nest): the
// checked rendezvous directory and every entry found live are remembered and
// answered again, since a request looks its target up several times within a few
// microseconds and the first look is as good as the next. Outside a pair nothing
// is kept, so a later request sees a process that has ended.
void ProcessTableBeginRequest(void);
void ProcessTableEndRequest(void);

#ifdef __cplusplus
#include <string>

// The value of the variable name in the environment that the process of our own
// user was started with (bounded: a variable past the first megabyte is not seen).
// kStatusNoSuchProcess when the process is gone, is another user's or cannot be
// read; kStatusPathNotFound when the variable is not set.
OSStatus ProcessGetEnvironmentValue(pid_t process, const char *name, std::string *value);
#endif
