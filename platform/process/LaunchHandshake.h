// The launch handshake: how a program that RQOpenApplication started tells the
// launcher that it is ready. Private to the platform library.
//
// The launcher hands the program a pipe on descriptor 3 and names it in the
// environment variable QUARVEL_READY_FD. The program answers one line and closes
// the pipe:
//   R <serial>      listening and registered (OVServerRun)
//   A <signature>   another process holds the signature (OVServerCreate); the
//                   launcher then waits for that process to register
//   E <errno>       exec failed (the launcher's child)
// Nothing at all means the program ended before it was ready.
#pragma once

#include <stdint.h>

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

#define QUARVEL_READY_FD_VARIABLE "QUARVEL_READY_FD"

// ---- the program's side ----

// The readiness pipe a launcher handed this process, or -1. The variable is taken
// out of the environment so that programs this one starts do not see it.
int HandshakeTakeReadyDescriptor();
// Reports "R <serial>" and closes *readyDescriptor (nothing when it is -1).
void HandshakeReportReady(int *readyDescriptor, uint32_t serial);
// Reports "A <signature>" and closes *readyDescriptor (nothing when it is -1).
void HandshakeReportSteppedAside(int *readyDescriptor, OSType signature);
// Reports "E <error>" on descriptor. Async-signal-safe: for the child between fork
// and exec.
void HandshakeReportExecFailure(int descriptor, int error);

// ---- the launcher's side ----

// Reads the program's line from readyRead and answers the serial number of the
// process that serves: the program's own, or, after it stepped aside, the one that
// holds the signature once it has registered. kStatusLaunchExited when the program
// ended first (or the process it stepped aside for is gone), kStatusLaunchFailed
// for an exec failure or a line that is not ours, kStatusLaunchTimeout when the
// deadline passes.
OSStatus HandshakeAwaitReady(int readyRead, int64_t deadline, uint32_t *serial);
