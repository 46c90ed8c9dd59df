// The private layer of the Quarvel library: reaching the Tolvane agent, sending it
// one event and reading the error number of its reply, the quiet clean-up helpers
// and the conversion of a listing reply. Nothing here is exported from
// libquarvel.so; tests reach it by linking the library's objects.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "Quarvel.h"
#include "platform/Events.h"
#include "platform/FilesPrivate.h"
#include "platform/PropertyListPrivate.h"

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
// turned the request away as busy (before reading it) is asked once more.
OSStatus SendOstrelEvent(const OVDesc *event, OVDesc *reply);

// A list in a reply, handed to a receiver item by item: receive is called for each
// item of the reply's parameter keyword when that is a list, in order, with index
// from 1 and the list's count; the item is the caller's for the call only
// (OVDuplicateDesc keeps it). A status other than 0 from receive ends the send with
// that status.
typedef OSStatus (*OVListItemReceiver)(const OVDesc *item, int32_t index, int32_t count,
                                       void *refcon);
struct OVListReceiver {
    OVKeyword keyword;
    OVListItemReceiver receive;
    void *refcon;
};

// SendOstrelEvent whose reply's list goes item by item to receiver once the reply
// is in; the reply keeps the list. On a second try the receiver is called afresh.
OSStatus SendOstrelEventReceivingList(const OVDesc *event, OVDesc *reply,
                                      const OVListReceiver *receiver);

// Finds or launches the agent, makes an event theClass/theEvent addressed to it, puts
// the parameters and sends it. The arguments after reply are pairs of an OVKeyword
// and a const OVDesc *, ended by a single keyword 0. reply is null when no reply is
// wanted, else it points to the null descriptor and receives the reply on 0 only.
// The event copies the parameters; they stay the caller's.
OSStatus SendEventToTolvaneWithParameters(OVEventClass theClass, OVEventID theEvent,
                                          OstrelEvent *reply, ...);

// SendEventToTolvaneWithParameters whose reply's list goes to receiver item by item.
OSStatus SendEventToTolvaneReceivingList(OVEventClass theClass, OVEventID theEvent,
                                         OstrelEvent *reply, const OVListReceiver *receiver,
                                         ...);

// Disposes *descPtr and leaves it the null descriptor. descPtr is never null.
void OVDisposeDescQ(OVDesc *descPtr);

// PLRelease, except that a null reference is ignored.
void PLQRelease(PLTypeRef cf);

// Turns the agent's list of login-item records into a login-item list: on 0,
// *itemsPtr (null on entry) holds a new array of item dictionaries. descList stays
// the caller's.
OSStatus CreatePLArrayFromOVDescList(const OVDescList *descList, PLArrayRef *itemsPtr);
