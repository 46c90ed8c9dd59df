// Every status number of the platform and of the programs built on it.
//
// The numbers that callers test keep their long-standing values. The others are
// ours: platform statuses sit in -26000 ... -26299, so that every one of them
// also fits the 16-bit error number that a reply carries.
//
// Part of the installed interface: plain C99, also read by C++. The numbers are
// enumerators of type int, the type OSStatus stands for.
#pragma once

#include "platform/PlatformTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    noErr = 0,

    // Values that the library and the application produce or test.
    kStatusFileNotFound = -43,                     // a file URL names no existing object
    kStatusOutOfMemory = -108,                // out of memory
    kStatusUserCancelled = -128,           // the user cancelled; never shown
    kStatusNoSuchProcess = -600,              // no such process
    kOVErrDescNotFound = -1701,        // a parameter or field asked for is absent
    kStatusPropertyListFailed = -4960, // a property-list object could not be made
    kStatusEventNotHandled = -9874,       // a command the handler does not know

    // General arguments and resources (-26000 ...).
    kStatusParamError = -26000,                // an argument out of range or inconsistent
    kStatusBufferTooSmall = -26001,   // a result does not fit the buffer given
    kStatusPathNotFound = -26002,     // no file-system object at the path
    kStatusPathInvalid = -26003,      // a path that is empty, relative or too long
    kStatusIOError = -26004,          // a read or write of a file failed
    kStatusNoWatchLeft = -26005,      // the user's inotify instances are all in use

    // Descriptors and coercion (-26050 ...).
    kOVErrCoercionFail = -26050,       // the value cannot be given as the type asked
    kOVErrWrongDataType = -26051,      // the descriptor is not of a kind the call takes
    kOVErrBadListItem = -26052,        // a list index that names no item
    kOVErrNotAnEvent = -26053,         // an event call on a descriptor that is no event
    kOVErrDataTooLarge = -26054,       // a value over the service's size limits

    // Wire form (-26100 ...).
    kOVErrMalformedMessage = -26100,   // bytes that do not decode
    kOVErrMessageTooLarge = -26101,    // a frame over the size limit
    kOVErrMessageTooDeep = -26102,     // nesting over the depth limit
    kOVErrUnknownType = -26103,        // a type code the wire form does not know

    // Sending and serving (-26150 ...).
    kOVErrTimeout = -26150,            // no reply before the timeout ran out
    kOVErrConnectionRefused = -26151,  // the target's socket refuses connections
    kOVErrConnectionLost = -26152,     // the peer closed or the stream failed
    kOVErrBadReply = -26153,           // the reply could not be decoded
    kOVErrPeerNotTrusted = -26154,     // the peer runs as another user
    kOVErrNoTarget = -26155,           // the event is not addressed to a process
    kOVErrBadSendMode = -26156,        // a send mode the service does not offer
    kOVErrServerBusy = -26157,         // the server holds as many clients as it may

    // Runtime directory, process table, locator, launcher (-26200 ...).
    kStatusRuntimeDirUnsafe = -26200, // rendezvous directory not ours alone
    kStatusRuntimeDirFailed = -26201, // rendezvous directory cannot be made
    kStatusRegistrationFailed = -26202,
    kStatusApplicationNotFound = -26203, // no application of that signature
    kStatusLaunchFailed = -26204,     // the program could not be started
    kStatusLaunchTimeout = -26205,    // the program did not become ready in time
    kStatusLaunchExited = -26206,     // the program ended before it was ready
    kStatusAlreadyRunning = -26207,   // another process serves the signature
    kStatusRendezvousLost = -26208,   // a serving process's own entries were removed
    kStatusStopTimeout = -26209,      // a process asked to end did not end in time

    // Agent answers (-26250 ...).
    kAgentErrUnknownEvent = -26250,      // an event the agent does not serve
    kAgentErrNoSuchItem = -26251,        // a position that names no login item
    kAgentErrBadObject = -26252,         // an object specifier the agent cannot resolve
    kAgentErrBadProperties = -26253,     // missing or malformed properties
    kAgentErrPathNotAbsolute = -26254,   // a path that is not absolute
    kAgentErrPathNotFound = -26255,      // a path that names nothing
    kAgentErrPathNotWritable = -26256,   // a path that an entry cannot hold faithfully
    kAgentErrStorage = -26257,           // the autostart directory cannot be written
    kAgentErrWrongClass = -26258,        // creating an element of another class
    kAgentErrWrongLocation = -26259,     // creating at another place than the end
    kAgentErrReadFailed = -26260,        // an autostart file could not be read just now
    kAgentErrNameInTheWay = -26261,      // a user file of the entry's name that is no entry
    kAgentErrStateStorage = -26262,      // the agent's state directory cannot be written
    kAgentErrNotStartable = -26270,      // an object this session would not start at login
    kAgentErrItemChanged = -26271,       // a position that no longer holds the item named

    // Windowing toolkit (-26280 ...).
    kToolkitErrNoDisplay = -26280,           // no display to show windows on
    kToolkitErrDescriptionNotFound = -26281, // no interface description of that name
    kToolkitErrDescriptionDamaged = -26282,  // an interface description that does not load
    kToolkitErrObjectNotFound = -26283,      // no object of that name and kind in it
    kToolkitErrControlNotFound = -26284,     // no control with that ID in the window
    kToolkitErrWrongControlKind = -26285,    // a call on a control of another kind
    kToolkitErrNoReply = -26286,             // a chooser that has no chosen objects to reply
};

// A short English text for a status, for programs that report to a person.
// Never null; unknown numbers answer "unknown status".
const char *StatusDescription(OSStatus status);

#ifdef __cplusplus
}
#endif
