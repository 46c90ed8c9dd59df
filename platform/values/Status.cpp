// Short English texts for every status of Status.h, in one table that the tests
// read too (StatusTable.h).
#include "platform/values/StatusTable.h"

#define STATUS(name, text) \
    { name, #name, text }

const StatusTableEntry kStatusTable[] = {
    STATUS(noErr, "no error"),

    // Values that the library and the application produce or test.
    STATUS(kStatusFileNotFound, "the file does not exist"),
    STATUS(kStatusOutOfMemory, "out of memory"),
    STATUS(kStatusUserCancelled, "cancelled by the user"),
    STATUS(kStatusNoSuchProcess, "no such process"),
    STATUS(kOVErrDescNotFound, "the parameter or field is missing"),
    STATUS(kStatusPropertyListFailed, "a property-list object could not be made"),
    STATUS(kStatusEventNotHandled, "the command was not handled"),

    // General arguments and resources (-26000 ...).
    STATUS(kStatusParamError, "an argument is out of range or inconsistent"),
    STATUS(kStatusBufferTooSmall, "the result does not fit the buffer"),
    STATUS(kStatusPathNotFound, "nothing exists at the path"),
    STATUS(kStatusPathInvalid, "the path is empty, relative or too long"),
    STATUS(kStatusIOError, "a file could not be read or written"),
    STATUS(kStatusNoWatchLeft,
           "no inotify instance is left for this user (see fs.inotify.max_user_instances)"),

    // Descriptors and coercion (-26050 ...).
    STATUS(kOVErrCoercionFail, "the value cannot be given as the type asked"),
    STATUS(kOVErrWrongDataType, "the descriptor is of the wrong kind"),
    STATUS(kOVErrBadListItem, "no list item at that index"),
    STATUS(kOVErrNotAnEvent, "the descriptor is not an event"),
    STATUS(kOVErrDataTooLarge, "the value is too large"),

    // Wire form (-26100 ...).
    STATUS(kOVErrMalformedMessage, "the message is malformed"),
    STATUS(kOVErrMessageTooLarge, "the message is too large"),
    STATUS(kOVErrMessageTooDeep, "the message is nested too deeply"),
    STATUS(kOVErrUnknownType, "the message holds an unknown type"),

    // Sending and serving (-26150 ...).
    STATUS(kOVErrTimeout, "the agent did not answer in time"),
    STATUS(kOVErrConnectionRefused, "the connection was refused"),
    STATUS(kOVErrConnectionLost, "the connection was lost"),
    STATUS(kOVErrBadReply, "the reply could not be read"),
    STATUS(kOVErrPeerNotTrusted, "the peer runs as another user"),
    STATUS(kOVErrNoTarget, "the event has no target process"),
    STATUS(kOVErrBadSendMode, "the send mode is not supported"),
    STATUS(kOVErrServerBusy, "the agent serves as many clients as it can; try again"),

    // Runtime directory, process table, locator, launcher (-26200 ...).
    STATUS(kStatusRuntimeDirUnsafe, "the runtime directory is not private"),
    STATUS(kStatusRuntimeDirFailed, "the runtime directory cannot be made"),
    STATUS(kStatusRegistrationFailed, "the process could not register"),
    STATUS(kStatusApplicationNotFound, "no application with that signature"),
    STATUS(kStatusLaunchFailed, "the program could not be started"),
    STATUS(kStatusLaunchTimeout, "the program did not become ready in time"),
    STATUS(kStatusLaunchExited, "the program ended before it was ready"),
    STATUS(kStatusAlreadyRunning, "another process already serves the signature"),
    STATUS(kStatusRendezvousLost, "the process's entries in the runtime directory were removed"),
    STATUS(kStatusStopTimeout, "the process did not end in time"),

    // Agent answers (-26250 ...).
    STATUS(kAgentErrUnknownEvent, "the agent does not serve that event"),
    STATUS(kAgentErrNoSuchItem, "no login item at that position"),
    STATUS(kAgentErrBadObject, "the agent cannot resolve the object"),
    STATUS(kAgentErrBadProperties, "missing or malformed properties"),
    STATUS(kAgentErrPathNotAbsolute, "the path is not absolute"),
    STATUS(kAgentErrPathNotFound, "nothing exists at the item's path"),
    STATUS(kAgentErrPathNotWritable, "the path cannot be stored faithfully"),
    STATUS(kAgentErrStorage, "the autostart directory cannot be written"),
    STATUS(kAgentErrWrongClass, "only login items can be made"),
    STATUS(kAgentErrWrongLocation, "login items can only be added at the end"),
    STATUS(kAgentErrReadFailed, "the autostart files cannot be read just now"),
    STATUS(kAgentErrNameInTheWay,
           "a file of that name in the user's autostart directory is in the way"),
    STATUS(kAgentErrStateStorage, "the agent's state directory cannot be written"),
    STATUS(kAgentErrNotStartable, "this session would not start it at login"),
    STATUS(kAgentErrItemChanged, "that position holds another login item now"),

    // Windowing toolkit (-26280 ...).
    STATUS(kToolkitErrNoDisplay, "there is no display to show windows on"),
    STATUS(kToolkitErrDescriptionNotFound, "the interface description does not exist"),
    STATUS(kToolkitErrDescriptionDamaged, "the interface description cannot be loaded"),
    STATUS(kToolkitErrObjectNotFound, "the interface description lacks that object"),
    STATUS(kToolkitErrControlNotFound, "the window has no control with that ID"),
    STATUS(kToolkitErrWrongControlKind, "the control is not of the kind the call needs"),
    STATUS(kToolkitErrNoReply, "the chooser has no chosen object"),
};

#undef STATUS

const size_t kStatusTableCount = sizeof(kStatusTable) / sizeof(kStatusTable[0]);

const char *StatusDescription(OSStatus status) {
    const char *text = "unknown status";

    for (size_t index = 0; index < kStatusTableCount; index++) {
        if (kStatusTable[index].status == status) {
            text = kStatusTable[index].text;
            break;
        }
    }
    return text;
}
