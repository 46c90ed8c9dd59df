// Serving events: the side of a program that answers them.
//
// A server takes the per-user lock of its signature (one serving process per user
// and signature), listens on a socket in the runtime directory that only the user
// can reach, and registers in the process table. OVServerRun tells a launcher that
// is waiting that the process is ready, then serves until OVServerStop.
//
// Each event is decoded, dispatched to the handler installed for its class and ID
// (typeOVWildCard matches any) and answered with a reply event. A handler puts its
// result into the reply's direct object; a nonzero status from it is put into the
// reply as the error number 'errn' ('shor'). An event without a handler is answered
// with kAgentErrUnknownEvent. Peers of another user, oversized or malformed frames
// and clients that stall are dropped without stopping the server.
#pragma once

#include "Events.h"

struct OVServer;

typedef OSStatus (*OVEventHandler)(const OstrelEvent *event, OstrelEvent *reply, void *refcon);
typedef void (*OVWatchCallback)(int fileDescriptor, void *refcon);

// kStatusAlreadyRunning when a live process already serves signature.
OSStatus OVServerCreate(OSType signature, OVServer **server);
OSStatus OVServerInstallHandler(OVServer *server, OVEventClass eventClass, OVEventID eventID,
                                OVEventHandler handler, void *refcon);
// Calls callback on the server's thread whenever fileDescriptor is readable.
OSStatus OVServerAddWatch(OVServer *server, int fileDescriptor, OVWatchCallback callback,
                          void *refcon);
// Optional: called once per answered event, for a log line.
typedef void (*OVRequestLogger)(const OstrelEvent *event, OSStatus status, void *refcon);
void OVServerSetLogger(OVServer *server, OVRequestLogger logger, void *refcon);
void OVServerGetSerialNumber(const OVServer *server, ProcessSerialNumber *psn);
// Serves until OVServerStop (from a handler) or SIGTERM/SIGINT. Returns 0 then.
OSStatus OVServerRun(OVServer *server);
void OVServerStop(OVServer *server);
// Unregisters, closes the socket and frees the server. Accepts null.
void OVServerDispose(OVServer *server);
