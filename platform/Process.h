// The per-user process table: the processes that serve events.
//
// Each serving process registers one entry in the user's runtime directory and
// holds an exclusive lock on it for as long as it lives, so a held lock is the
// liveness test. Walkers remove the entries of dead processes that they meet.
// Serial numbers are unique for the life of the runtime directory and increase in
// the order processes registered.
#pragma once

#include <sys/types.h>

#include "PlatformTypes.h"
#include "Status.h"

struct FSRef;

struct ProcessInfoRec {
    uint32_t processInfoLength;   // unused; cleared by callers
    char *processName;            // when not null: receives the name, at most 32 bytes with terminator
    ProcessSerialNumber processNumber;
    OSType processSignature;
    pid_t processIdentifier;
    FSRef *processAppSpec;        // when not null: receives the program's file
};

// Advances *psn to the next live process in serial-number order; both words zero
// starts at the beginning. kStatusNoSuchProcess (-600) past the last one.
OSErr GetNextProcess(ProcessSerialNumber *psn);

// Fills info for a live process. kStatusNoSuchProcess when psn names none.
OSErr GetProcessInformation(const ProcessSerialNumber *psn, ProcessInfoRec *info);

// One request of the calling thread, from Begin to End (pairs may nest): the
// checked rendezvous directory and every entry found live are remembered and
// answered again, since a request looks its target up several times within a few
// microseconds and the first look is as good as the next. Outside a pair nothing
// is kept, so a later request sees a process that has ended.
void ProcessTableBeginRequest(void);
void ProcessTableEndRequest(void);
