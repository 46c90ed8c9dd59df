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
//
// One connection carries one request and its reply: the server reads no further
// and closes the connection as soon as the reply is out. A request whose sender's
// deadline has passed when the server comes to it is dropped unanswered, so a
// timeout means that it was not carried out unless the server had begun it. When
// the server holds as many clients as it may (kOVServerMostClients, and at most half
// of the descriptors the process may open beyond those it held when it began
// serving), it answers the newest at once, before reading its request, with the
// transport's busy answer (TransportInternal.h), which the sender sees as
// kOVErrServerBusy. Clients whose replies are out, or that were dropped, no longer
// count.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>

#include "platform/events/Events.h"

// ---- sizes ---------------------------------------------------------------------------
enum : uint32_t {
    // A request's body is at most this (an object specifier, a path, a few records):
    // a server reads no more for one client, and a sender refuses to send more.
    kOVRequestMaxSize = 1024u * 1024u,

    // A server that answers listings keeps what one listed item adds to a reply
    // (its record: paths shorter than PATH_MAX and bounded texts) within
    // kOVListingItemMaxSize, so that a listing of kOVListingItemsAlwaysFit items
    // always fits a reply, whatever other programs wrote. The agent checks its
    // bounds against it (ObjectModel.cpp).
    kOVListingItemMaxSize = 10u * 1024u,
    kOVListingItemsAlwaysFit = 6000u,
    kOVReplyOverhead = 64u * 1024u,  // the reply event's own fields and the list's

    // A reply's body is at most this; it follows from the bounds above.
    kOVReplyMaxSize = kOVListingItemMaxSize * kOVListingItemsAlwaysFit + kOVReplyOverhead,

    // Connections a server holds at once, at most.
    kOVServerMostClients = 64,
};
static_assert((uint32_t)kOVReplyMaxSize <= (uint32_t)kOVWireMaxSize, "a reply must fit the wire form");
static_assert((uint32_t)kOVRequestMaxSize <= (uint32_t)kOVWireMaxSize, "a request must fit the wire form");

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
// Calls callback once, on the server's thread, when the server first has had
// nothing to do for milliseconds (no client held, whether its request is still
// coming or its reply still going out, and no watch or signal ready): for work
// that must be done but that no request should wait for. A later call replaces an
// earlier one that has not run.
typedef void (*OVQuietCallback)(void *refcon);
void OVServerWhenQuiet(OVServer *server, int milliseconds, OVQuietCallback callback, void *refcon);
// Optional: called once per answered event, for a log line.
typedef void (*OVRequestLogger)(const OstrelEvent *event, OSStatus status, void *refcon);
void OVServerSetLogger(OVServer *server, OVRequestLogger logger, void *refcon);
void OVServerGetSerialNumber(const OVServer *server, ProcessSerialNumber *psn);
// Serves until OVServerStop (from a handler) or SIGTERM/SIGINT. Returns 0 then;
// kStatusRendezvousLost when it stopped because its entry, socket or signature
// lock was removed from the runtime directory (the directory removed and made
// again, say): no client can reach it, and another process may serve by now.
OSStatus OVServerRun(OVServer *server);
void OVServerStop(OVServer *server);
// Unregisters, closes the socket and frees the server. Accepts null.
void OVServerDispose(OVServer *server);

// ---- results kept encoded ----------------------------------------------------------
// A large result that a handler answers many times over unchanged (a listing) can
// be kept in its wire form: each reply then sends those bytes as they are, shared,
// instead of encoding the value again and copying it into the frame.
struct OVEncodedValue;
typedef std::shared_ptr<const OVEncodedValue> OVEncodedValueRef;

// The wire form of value, kept. kOVErrMessageTooLarge past kOVWireMaxSize; a value
// that could not travel as a reply's direct object (too deep) is refused as the
// encoder refuses it.
OSStatus OVEncodedValueCreate(const OVDesc *value, OVEncodedValueRef *encoded);
// How many bytes the value adds to a reply.
size_t OVEncodedValueSize(const OVEncodedValue *encoded);
// The value itself again, decoded from its wire form.
OSStatus OVEncodedValueCopyValue(const OVEncodedValue *encoded, OVDesc *value);
// A list kept encoded, made one item at a time: each item is encoded as it comes and
// may be dropped at once, so that the list is never held as values.
struct OVEncodedListBuilder;
OSStatus OVEncodedListBegin(OVEncodedListBuilder **builder);
// kOVErrMessageTooLarge when the list would exceed kOVWireMaxSize; what the encoder
// refuses in item is refused as it refuses it. On failure the list is as it was.
OSStatus OVEncodedListAppend(OVEncodedListBuilder *builder, const OVDesc *item);
// The list of the items appended, as OVEncodedValueCreate makes it of a list; then
// the builder is only disposed of.
OSStatus OVEncodedListFinish(OVEncodedListBuilder *builder, OVEncodedValueRef *encoded);
void OVEncodedListDispose(OVEncodedListBuilder *builder);  // accepts null

// From a handler, while it answers: value is the reply's direct object. The handler
// puts nothing else into the reply and answers noErr (the value is dropped on any
// other status). A reply that would exceed kOVReplyMaxSize is answered with
// kOVErrMessageTooLarge, as any other.
void OVServerAnswerEncoded(OVServer *server, OVEncodedValueRef value);

// From a handler, while it answers: the process id of the request's sender, as the
// kernel gave it when the sender connected (0 when unknown, or outside a handler).
// The process may have ended since, and its id been taken by another.
pid_t OVServerRequestProcess(const OVServer *server);

// ---- receiving a listing -------------------------------------------------------------
// OVSendMessage, except that the reply's first parameter under listKeyword that is
// a list is handed to receiver item by item as the reply arrives, each item
// disposed of once received, so that the list is never held whole: the reply then
// holds an empty list there. The reply fails or not as with OVSendMessage; once
// receiver answers nonzero it is given no more items (the rest are still read and
// checked), and on 0 *receiverStatus is its first nonzero status, or 0.
OSStatus OVSendMessageReceivingList(const OstrelEvent *event, OstrelEvent *reply,
                                    int32_t sendMode, int32_t timeoutInTicks,
                                    OVKeyword listKeyword, OVWireItemReceiver receiver,
                                    void *refcon, OSStatus *receiverStatus);
