// Short English texts for every status of Status.h.
#include "Status.h"

const char *StatusDescription(OSStatus status) {
    const char *text = "unknown status";

    switch (status) {
        case noErr:
            text = "no error";
            break;
        case kStatusFileNotFound:
            text = "the file does not exist";
            break;
        case kStatusOutOfMemory:
            text = "out of memory";
            break;
        case kStatusUserCancelled:
            text = "cancelled by the user";
            break;
        case kStatusNoSuchProcess:
            text = "no such process";
            break;
        case kOVErrDescNotFound:
            text = "the parameter or field is missing";
            break;
        case kStatusPropertyListFailed:
            text = "a property-list object could not be made";
            break;
        case kStatusEventNotHandled:
            text = "the command was not handled";
            break;

        case kStatusParamError:
            text = "an argument is out of range or inconsistent";
            break;
        case kStatusBufferTooSmall:
            text = "the result does not fit the buffer";
            break;
        case kStatusPathNotFound:
            text = "nothing exists at the path";
            break;
        case kStatusPathInvalid:
            text = "the path is empty, relative or too long";
            break;
        case kStatusIOError:
            text = "a file could not be read or written";
            break;

        case kOVErrCoercionFail:
            text = "the value cannot be given as the type asked";
            break;
        case kOVErrWrongDataType:
            text = "the descriptor is of the wrong kind";
            break;
        case kOVErrBadListItem:
            text = "no list item at that index";
            break;
        case kOVErrNotAnEvent:
            text = "the descriptor is not an event";
            break;
        case kOVErrDataTooLarge:
            text = "the value is too large";
            break;

        case kOVErrMalformedMessage:
            text = "the message is malformed";
            break;
        case kOVErrMessageTooLarge:
            text = "the message is too large";
            break;
        case kOVErrMessageTooDeep:
            text = "the message is nested too deeply";
            break;
        case kOVErrUnknownType:
            text = "the message holds an unknown type";
            break;

        case kOVErrTimeout:
            text = "the agent did not answer in time";
            break;
        case kOVErrConnectionRefused:
            text = "the connection was refused";
            break;
        case kOVErrConnectionLost:
            text = "the connection was lost";
            break;
        case kOVErrBadReply:
            text = "the reply could not be read";
            break;
        case kOVErrPeerNotTrusted:
            text = "the peer runs as another user";
            break;
        case kOVErrNoTarget:
            text = "the event has no target process";
            break;
        case kOVErrBadSendMode:
            text = "the send mode is not supported";
            break;

        case kStatusRuntimeDirUnsafe:
            text = "the runtime directory is not private";
            break;
        case kStatusRuntimeDirFailed:
            text = "the runtime directory cannot be made";
            break;
        case kStatusRegistrationFailed:
            text = "the process could not register";
            break;
        case kStatusApplicationNotFound:
            text = "no application with that signature";
            break;
        case kStatusLaunchFailed:
            text = "the program could not be started";
            break;
        case kStatusLaunchTimeout:
            text = "the program did not become ready in time";
            break;
        case kStatusLaunchExited:
            text = "the program ended before it was ready";
            break;
        case kStatusAlreadyRunning:
            text = "another process already serves the signature";
            break;

        case kAgentErrUnknownEvent:
            text = "the agent does not serve that event";
            break;
        case kAgentErrNoSuchItem:
            text = "no login item at that position";
            break;
        case kAgentErrBadObject:
            text = "the agent cannot resolve the object";
            break;
        case kAgentErrBadProperties:
            text = "missing or malformed properties";
            break;
        case kAgentErrPathNotAbsolute:
            text = "the path is not absolute";
            break;
        case kAgentErrPathNotFound:
            text = "nothing exists at the item's path";
            break;
        case kAgentErrPathNotWritable:
            text = "the path cannot be stored faithfully";
            break;
        case kAgentErrStorage:
            text = "the autostart directory cannot be written";
            break;
        case kAgentErrWrongClass:
            text = "only login items can be made";
            break;
        case kAgentErrWrongLocation:
            text = "login items can only be added at the end";
            break;
        case kToolkitErrNoDisplay:
            text = "there is no display to show windows on";
            break;
        case kToolkitErrDescriptionNotFound:
            text = "the interface description does not exist";
            break;
        case kToolkitErrDescriptionDamaged:
            text = "the interface description cannot be loaded";
            break;
        case kToolkitErrObjectNotFound:
            text = "the interface description lacks that object";
            break;
        case kToolkitErrControlNotFound:
            text = "the window has no control with that ID";
            break;
        case kToolkitErrWrongControlKind:
            text = "the control is not of the kind the call needs";
            break;
        case kToolkitErrNoReply:
            text = "the chooser has no chosen object";
            break;
        default:
            break;
    }

    return text;
}
