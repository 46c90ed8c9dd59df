// The private layer of the Quarvel library: reaching the Tolvane agent, sending it
// one event and reading the error number of its reply, the quiet clean-up helpers
// and the conversion of a listing reply. Nothing here is exported from
// libquarvel.so; tests reach it by linking the library's objects.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "Quarvel.h"
#include "platform/events/Events.h"
#include "platform/files/FilesPrivate.h"
#include "platform/transport/Transport.h"
#include "platform/values/PropertyListPrivate.h"

// ---- contract checks -----------------------------------------------------------------
// Programming errors only: every condition that input can produce comes back as a
// status. A failed check writes the source file, the line and the expression as
// written, flushes standard error and aborts. It never compiles out.
#if defined(__FILE_NAME__)
#define QV_SOURCE_FILE __FILE_NAME__
#else
#define QV_SOURCE_FILE __FILE__
#endif

[[noreturn]] void QVAssertionFailed(const char *file, unsigned line, const char *expression);

#define QVCheck(expression)                                           \
    do {                                                              \
        if (!(expression)) {                                          \
            QVAssertionFailed(QV_SOURCE_FILE, __LINE__, #expression); \
        }                                                             \
    } while (0)

// ---- cancellation ------------------------------------------------------------------
// Each exported call runs with the calling thread's cancellation disabled, so that
// a cancellation requested meanwhile takes effect after it returns, at the
// caller's next cancellation point: a call is never left half done, holding a
// socket or memory. QVDeferCancellation disables it and keeps the caller's state
// in *callerStatePtr; QVRestoreCancellation gives that state back. Calls nest.
void QVDeferCancellation(int *callerStatePtr);
void QVRestoreCancellation(int callerState);

// ---- the listing -------------------------------------------------------------------
enum {
    kQVPathBufferSize = 1024,  // a path of up to 1023 bytes and its zero byte
};

// ---- the agent ---------------------------------------------------------------------
enum : OSType { kTolvaneSignature = 'tolv' };

// On 0, *psnPtr names a running Tolvane agent: the first one in the process table,
// or one just launched when none runs.
OSStatus FindTolvane(ProcessSerialNumber *psnPtr);

// Asks the locator for the agent's program and starts it. On 0, *psnPtr names the
// serving process.
OSStatus LaunchTolvane(ProcessSerialNumber *psnPtr);

// Sends event, waits at most kOVTimeoutTicks for the reply and answers the error
// number that the reply carries (none, or 0, is success). *reply receives whatever
// reply the service gave, also on failure; the caller disposes it. An agent that
// turned the connection away as busy before reading the request (the transport's
// kOVErrServerBusy) is asked once more; a reply's error number is never sent again.
OSStatus SendOstrelEvent(const OVDesc *event, OVDesc *reply);

// Finds or launches the agent, makes an event theClass/theEvent addressed to it, puts
// the parameters and sends it. The arguments after reply are pairs of an OVKeyword
// and a const OVDesc *, ended by a single keyword 0. reply is null when no reply is
// wanted, else it points to the null descriptor and receives the reply on 0 only.
// The event copies the parameters; they stay the caller's.
OSStatus SendEventToTolvaneWithParameters(OVEventClass theClass, OVEventID theEvent,
                                          OstrelEvent *reply, ...);

// SendEventToTolvaneWithParameters with a reply wanted, except that the reply's
// first parameter under listKeyword that is a list is handed to receiver item by
// item as it arrives (OVSendMessageReceivingList), and the reply holds it empty.
// On 0 (the reply carried no error number), *receiverStatus is the receiver's
// first nonzero status, or 0; the receiver is given no item after that one.
OSStatus SendEventToTolvaneReceivingList(OVEventClass theClass, OVEventID theEvent,
                                         OstrelEvent *reply, OVKeyword listKeyword,
                                         OVWireItemReceiver receiver, void *refcon,
                                         OSStatus *receiverStatus, ...);

// A list receiver as the messaging layer passes it on.
struct QVListReceiver {
    OVKeyword keyword;
    OVWireItemReceiver receiver;
    void *refcon;
    OSStatus status;
};

// Disposes *descPtr and leaves it the null descriptor. descPtr is never null.
void OVDisposeDescQ(OVDesc *descPtr);

// PLRelease, except that a null reference is ignored.
void PLQRelease(PLTypeRef cf);

// Turns the agent's list of login-item records into a login-item list: on 0,
// *itemsPtr (null on entry) holds a new array of item dictionaries. descList stays
// the caller's.
OSStatus CreatePLArrayFromOVDescList(const OVDescList *descList, PLArrayRef *itemsPtr);
