// QuarvelTest: a one-window application that exercises the Quarvel library. Its
// window lists the current user's login items, refreshes them, adds an item
// chosen in a file chooser (hidden when the checkbox is on) and removes the
// selected one; every failing operation shows its status in a stop alert.
//
// Tests compile this file into their own program with QUARVEL_APPLICATION_MAIN
// defined to another name, so that they can call its functions.
#include <stdio.h>
#include <stdlib.h>

#include "Quarvel.h"
#include "platform/process/SystemInfo.h"
#include "platform/toolkit/Toolkit.h"

#ifndef QUARVEL_APPLICATION_MAIN
#define QUARVEL_APPLICATION_MAIN main
#endif

// ---- contract checks -----------------------------------------------------------------
// Programming errors only; they never compile out.
#if defined(__FILE_NAME__)
#define APP_SOURCE_FILE __FILE_NAME__
#else
#define APP_SOURCE_FILE __FILE__
#endif

[[noreturn]] static void AppAssertionFailed(const char *file, unsigned line,
                                            const char *expression) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    fflush(stderr);
    abort();
}

#define AppCheck(expression)                                            \
    do {                                                                \
        if (!(expression)) {                                            \
            AppAssertionFailed(APP_SOURCE_FILE, __LINE__, #expression); \
        }                                                               \
    } while (0)

// ---- application state ---------------------------------------------------------------

enum : OSType {
    kAddHiddenControlSignature = 'HDCB',
    kDataControlSignature = 'DATA',
};
enum : uint32_t {
    kCommandAdd = 'DAdd',
    kCommandRemove = 'DRem',
    kCommandShow = 'DShw',
    kCommandAbout = 'abou',
};
enum : DataBrowserPropertyID {
    kURLProperty = 'URL ',
    kHiddenProperty = 'hidn',
};
enum : uint32_t { kFirstSupportedSystemVersion = 0x1020 };  // 10.2.0

static WindowRef gMainWindow = NULL;
static ControlRef gAddHiddenControl = NULL;
static ControlRef gDataControl = NULL;
static PLArrayRef gItems = NULL;
static NavEventUPP gAddNavEventUPP = NULL;
static EventHandlerUPP gApplicationEventHandlerUPP = NULL;

static const EventTypeSpec kApplicationEvents[] = {
    {kEventClassCommand, kEventCommandProcess},
};

static void DisplayError(OSStatus err);

// PLRelease, except that a null reference is ignored.
static void PLQRelease(PLTypeRef cf) {
    if (cf != NULL) {
        PLRelease(cf);
    }
}

// ---- the login-item window -----------------------------------------------------------

// The watch cursor while a request waits for the agent (a launch can take a while),
// the arrow again before anything is shown.
static void BeginAgentRequest(void) {
    (void)SetThemeCursor(kThemeWatchCursor);
}

static void EndAgentRequest(void) {
    (void)SetThemeCursor(kThemeArrowCursor);
}

// The list view's item-data callback: the text of one cell. It reads only the held
// list and allocates nothing.
static OSStatus DataBrowserDataCallback(ControlRef browser, DataBrowserItemID item,
                                        DataBrowserPropertyID property,
                                        DataBrowserItemDataRef itemData, Boolean setValue) {
    OSStatus err = noErr;
    PLDictionaryRef dict = NULL;
    PLTypeRef value = NULL;

    AppCheck(browser == gDataControl);
    AppCheck(gItems != NULL);
    AppCheck(item != kDataBrowserNoItem);
    AppCheck(property < kDataBrowserFirstProgramProperty || property == kHiddenProperty ||
             property == kURLProperty);
    AppCheck(!setValue);

    // A row left over from an earlier, longer list (when removing the rows failed)
    // gets no text rather than a read past the list.
    if (item <= (DataBrowserItemID)PLArrayGetCount(gItems)) {
        switch (property) {
            case kHiddenProperty:
                dict = (PLDictionaryRef)PLArrayGetValueAtIndex(gItems, (PLIndex)(item - 1));
                AppCheck(PLGetTypeID(dict) == PLDictionaryGetTypeID());
                value = PLDictionaryGetValue(dict, kQVItemHiddenKey);
                AppCheck(value != NULL && PLGetTypeID(value) == PLBooleanGetTypeID());
                err = SetDataBrowserItemDataText(
                    itemData, PLBooleanGetValue((PLBooleanRef)value) ? PLSTR("yes") : PLSTR("no"));
                break;
            case kURLProperty:
                dict = (PLDictionaryRef)PLArrayGetValueAtIndex(gItems, (PLIndex)(item - 1));
                AppCheck(PLGetTypeID(dict) == PLDictionaryGetTypeID());
                value = PLDictionaryGetValue(dict, kQVItemURLKey);
                AppCheck(value != NULL && PLGetTypeID(value) == PLURLGetTypeID());
                err = SetDataBrowserItemDataText(itemData, PLURLGetString((PLURLRef)value));
                break;
            default:
                // The toolkit's own per-row properties: nothing to set.
                break;
        }
    }
    return err;
}

// Reloads the login items and rebuilds the rows. A failed read leaves the window
// as it was.
static void DoRefresh(void) {
    OSStatus err;
    PLArrayRef items = NULL;
    DataBrowserItemID *itemIDs = NULL;
    PLIndex count = 0;

    BeginAgentRequest();
    err = QVCopyLoginItems(&items);
    EndAgentRequest();

    if (err == noErr) {
        PLQRelease(gItems);
        gItems = items;
        items = NULL;
        err = RemoveDataBrowserItems(gDataControl, kDataBrowserNoItem, 0, NULL,
                                     kDataBrowserItemNoProperty);
    }

    if (err == noErr) {
        count = PLArrayGetCount(gItems);
        itemIDs = (DataBrowserItemID *)calloc((size_t)count, sizeof(DataBrowserItemID));
        if (itemIDs == NULL && count > 0) {
            err = kStatusOutOfMemory;
        }
    }

    if (err == noErr) {
        for (PLIndex index = 0; index < count; index++) {
            itemIDs[index] = (DataBrowserItemID)index + 1;
        }
        err = AddDataBrowserItems(gDataControl, kDataBrowserNoItem, (uint32_t)count, itemIDs,
                                  kDataBrowserItemNoProperty);
    }

    PLQRelease(items);
    free(itemIDs);
    DisplayError(err);
}

// Removes the first selected login item, if any, and reloads the list.
static void DoRemoveTest(void) {
    OSStatus err = noErr;
    PLIndex count = 0;
    DataBrowserItemID selected = kDataBrowserNoItem;

    if (gItems != NULL) {
        count = PLArrayGetCount(gItems);
    }
    for (DataBrowserItemID item = 1;
         selected == kDataBrowserNoItem && item <= (DataBrowserItemID)count; item++) {
        if (IsDataBrowserItemSelected(gDataControl, item)) {
            selected = item;
        }
    }

    if (selected != kDataBrowserNoItem) {
        BeginAgentRequest();
        err = QVRemove((PLIndex)(selected - 1));
        EndAgentRequest();
    }

    if (err == noErr) {
        DoRefresh();
    } else {
        DisplayError(err);
    }
}

// The chooser's event callback: adds the chosen object, then refreshes.
static void AddNavEvent(NavEventCallbackMessage callBackSelector, NavCBRec *callBackParms,
                        void *callBackUD) {
    OSStatus err = noErr;
    NavDialogRef dialog = NULL;
    NavReplyRecord reply;
    int32_t count = 0;
    FSRef ref;
    OVKeyword junkKeyword;
    DescType junkType;
    Size junkSize;
    Boolean hidden = false;

    (void)callBackUD;
    AppCheck(callBackParms != NULL);
    dialog = callBackParms->context;
    AppCheck(dialog != NULL);

    switch (callBackSelector) {
        case kNavCBTerminate:
            NavDialogDispose(dialog);
            break;
        case kNavCBUserAction:
            if (NavDialogGetUserAction(dialog) == kNavUserActionChoose) {
                err = NavDialogGetReply(dialog, &reply);
                // Without a reply nothing is added and nothing is shown.
                if (err == noErr) {
                    err = OVCountItems(&reply.selection, &count);
                    // Exactly one object is expected; a reply with none or several is
                    // taken as nothing chosen.
                    if (err == noErr && count == 1) {
                        err = OVGetNthPtr(&reply.selection, 1, typeOVFSRef, &junkKeyword, &junkType,
                                          &ref, sizeof(ref), &junkSize);
                        if (err == noErr) {
                            hidden = GetControlValue(gAddHiddenControl) != 0;
                            BeginAgentRequest();
                            err = QVAddRefAtEnd(&ref, hidden);
                            EndAgentRequest();
                        }
                        (void)NavDisposeReply(&reply);
                        if (err == noErr) {
                            DoRefresh();
                        } else {
                            DisplayError(err);
                        }
                    } else {
                        (void)NavDisposeReply(&reply);
                        DisplayError(err);
                    }
                }
            }
            break;
        default:
            break;
    }
}

// Opens the file chooser attached to the main window; AddNavEvent does the rest.
static void DoAddTest(void) {
    OSStatus err;
    NavDialogCreationOptions options;
    NavDialogRef dialog = NULL;

    if (gAddNavEventUPP == NULL) {
        gAddNavEventUPP = NewNavEventUPP(AddNavEvent);
        AppCheck(gAddNavEventUPP != NULL);
    }

    err = NavGetDefaultDialogCreationOptions(&options);

    if (err == noErr) {
        options.optionFlags |= kNavSupportPackages;
        options.modality = kWindowModalityWindowModal;
        options.parentWindow = gMainWindow;
        err = NavCreateChooseObjectDialog(&options, gAddNavEventUPP, NULL, NULL, NULL, &dialog);
    }

    if (err == noErr) {
        err = NavDialogRun(dialog);
    }

    if (err != noErr && dialog != NULL) {
        NavDialogDispose(dialog);
    }
    DisplayError(err);
}

// ---- the shell -----------------------------------------------------------------------

// Shows err in a stop alert, unless it is success or a cancellation.
static void DisplayError(OSStatus err) {
    OSStatus alertErr = noErr;
    AlertStdPLStringAlertParamRec param;
    PLStringRef explanation = NULL;
    DialogRef alert = NULL;
    DialogItemIndex junkHit;

    if (err != noErr && err != kStatusUserCancelled) {
        param.version = 1;
        param.movable = true;
        param.helpButton = false;
        param.defaultText = kAlertDefaultOKText;
        param.cancelText = NULL;
        param.otherText = NULL;
        param.defaultButton = kAlertStdAlertOKButton;
        param.cancelButton = 0;
        param.position = kWindowCenterOnMainScreen;
        param.flags = 0;

        explanation = PLStringCreateWithFormat(NULL, NULL, PLSTR("%ld"), (long)err);

        alertErr = CreateStandardAlert(kAlertStopAlert, PLSTR("Quarvel got an error."), explanation,
                                       &param, &alert);
        if (alertErr == noErr) {
            alertErr = RunStandardAlert(alert, NULL, &junkHit);
        }
        // With no alert to show it in (no display, say), the status goes to the
        // terminal instead.
        if (alertErr != noErr) {
            fprintf(stderr, "Quarvel got an error. %ld\n", (long)err);
        }

        PLQRelease(explanation);
    }
}

static void DoAbout(void) {
    Str255 message;
    Str255 explanation;
    DialogItemIndex junkHit;

    CopyCStringToPascal("TestQuarvel", message);
    CopyCStringToPascal(
        "A simple program to test Quarvel.\r\r"
        "It lists your login items, the programs, documents and folders "
        "that open when you log in, and adds and removes them.",
        explanation);
    (void)StandardAlert(kAlertPlainAlert, message, explanation, NULL, &junkHit);
}

// Turns the interface's commands into the window's operations.
static OSStatus ApplicationEventHandler(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void *inUserData) {
    OSStatus err;
    HICommand command;

    (void)inHandlerCallRef;
    (void)inUserData;
    AppCheck(GetEventClass(inEvent) == kEventClassCommand);
    AppCheck(GetEventKind(inEvent) == kEventCommandProcess);

    err = GetEventParameter(inEvent, kEventParamDirectObject, typeHICommand, NULL,
                            sizeof(HICommand), NULL, &command);

    if (err == noErr) {
        switch (command.commandID) {
            case kCommandAdd:
                DoAddTest();
                break;
            case kCommandRemove:
                DoRemoveTest();
                break;
            case kCommandShow:
                DoRefresh();
                break;
            case kCommandAbout:
                DoAbout();
                break;
            default:
                err = kStatusEventNotHandled;  // the toolkit's standard handling takes it
                break;
        }
    }
    return err;
}

// Loads the interface, wires the list view, fills the list and shows the window.
static OSStatus SetupUserInterface(void) {
    OSStatus err = noErr;
    FabRef fab = NULL;
    Handle menuBar = NULL;
    ControlID controlID;
    DataBrowserCallbacks callbacks;

    err = CreateFabReference(PLSTR("QuarvelTest"), &fab);

    if (err == noErr) {
        err = CreateMenuBarFromFab(fab, PLSTR("MenuBar"), &menuBar);
    }

    if (err == noErr) {
        SetMenuBar(menuBar);
        err = CreateWindowFromFab(fab, PLSTR("MainWindow"), &gMainWindow);
    }

    if (err == noErr) {
        controlID.signature = kAddHiddenControlSignature;
        controlID.id = 0;
        err = GetControlByID(gMainWindow, &controlID, &gAddHiddenControl);
    }

    if (err == noErr) {
        controlID.signature = kDataControlSignature;
        controlID.id = 0;
        err = GetControlByID(gMainWindow, &controlID, &gDataControl);
    }

    if (err == noErr) {
        callbacks.version = 0;
        err = InitDataBrowserCallbacks(&callbacks);
        if (err == noErr) {
            callbacks.itemDataCallback = NewDataBrowserItemDataUPP(DataBrowserDataCallback);
            err = SetDataBrowserCallbacks(gDataControl, &callbacks);
        }
    }

    if (err == noErr) {
        // Reports its own failure; the application still starts, with an empty list.
        DoRefresh();
        ShowWindow(gMainWindow);
    }

    if (fab != NULL) {
        DisposeFabReference(fab);
    }
    if (menuBar != NULL) {
        DisposeHandle(menuBar);
    }
    return err;
}

int QUARVEL_APPLICATION_MAIN(void) {
    OSStatus err;
    int32_t response = 0;
    Str255 message;
    Str255 explanation;
    DialogItemIndex junkHit;

    err = Gestalt(gestaltSystemVersion, &response);

    if (err == noErr && (uint32_t)response < kFirstSupportedSystemVersion) {
        CopyCStringToPascal("QuarvelTest requires Veyra 10.2 or later.", message);
        CopyCStringToPascal("", explanation);
        if (StandardAlert(kAlertStopAlert, message, explanation, NULL, &junkHit) != noErr) {
            fprintf(stderr, "QuarvelTest requires Veyra 10.2 or later.\n");
        }
        err = kStatusUserCancelled;
    }

    if (err == noErr) {
        err = SetupUserInterface();
    }

    if (err == noErr) {
        gApplicationEventHandlerUPP = NewEventHandlerUPP(ApplicationEventHandler);
        AppCheck(gApplicationEventHandlerUPP != NULL);
        err = InstallEventHandler(GetApplicationEventTarget(), gApplicationEventHandlerUPP, 1,
                                  kApplicationEvents, NULL, NULL);
    }

    if (err == noErr) {
        RunApplicationEventLoop();
    }

    // Without a display there is no window and no alert: say what is missing, on
    // the terminal, and end as a program that could not start.
    if (err == kToolkitErrNoDisplay) {
        fprintf(stderr, "QuarvelTest needs a graphical display: start it in a desktop session "
                        "(DISPLAY or WAYLAND_DISPLAY is not set).\n");
        return 1;
    }

    DisplayError(err);
    return 0;
}
