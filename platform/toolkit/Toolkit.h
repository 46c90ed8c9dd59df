// The windowing toolkit: interface descriptions, windows, controls, the list
// view, alerts, command events, the application event loop and the file chooser.
// Written over Qt6 Widgets; nothing in this header needs Qt.
//
// Interface descriptions are Qt Designer forms in the program's resources: the
// description NAME is the resource ":/NAME.ui". Objects are found by their object
// name. Identifiers are dynamic properties in the form:
//   controlSignature (string of four characters) and controlID (int) on a widget
//       make it a control, found with GetControlByID;
//   commandID (string of four characters) on an action or a button makes its
//       activation a command event ('cmds', 1) for the application;
//   extraShortcuts (string list) on an action adds shortcuts to its own;
//   columnPropertyIDs and columnTitles (string lists), and columnWidths (string
//       list, optional: a number of pixels, "stretch" for the column that takes
//       the free width, "fit" for one as wide as its texts) on a QTreeView make
//       it a list view with one text column per property ID. A cell's tooltip is
//       its whole text; the view's textElideMode says where a long text is cut.
//       columnToolTips (string list, optional): "fileURL" for a column of file
//       URLs, whose tooltip also shows the path a URL names, decoded.
//
// Everything runs on the thread that created the application object. Calls that
// need a display make the application object when there is none yet.
#pragma once

#include "platform/events/Events.h"
#include "platform/values/Memory.h"
#include "platform/PlatformTypes.h"
#include "platform/values/PropertyListPrivate.h"
#include "platform/Status.h"

typedef struct ToolkitFab *FabRef;
typedef struct ToolkitWindow *WindowRef;
typedef struct ToolkitControl *ControlRef;
typedef struct ToolkitMenu *MenuRef;
typedef struct ToolkitEvent *EventRef;
typedef struct ToolkitEventTarget *EventTargetRef;
typedef struct ToolkitHandlerCall *EventHandlerCallRef;
typedef struct ToolkitHandlerEntry *EventHandlerRef;
typedef struct ToolkitAlert *DialogRef;
typedef struct ToolkitChooser *NavDialogRef;
typedef struct ToolkitItemData *DataBrowserItemDataRef;

// ---- interface descriptions ----------------------------------------------------------
// Opens the description of that name in the program's resources.
// kToolkitErrDescriptionNotFound when there is none, kToolkitErrDescriptionDamaged
// when it does not load.
OSStatus CreateFabReference(PLStringRef name, FabRef *outFab);
void DisposeFabReference(FabRef fab);  // accepts null

// A menu-bar handle describing the menu bar of that name; kToolkitErrObjectNotFound
// when the description has no such menu bar. Release it with DisposeHandle.
OSStatus CreateMenuBarFromFab(FabRef fab, PLStringRef name, Handle *outMenuBar);
// Installs a copy of the menu bar as the application's: every main window, made
// before or after, shows it. The handle may be disposed afterwards.
void SetMenuBar(Handle menuBar);

// Creates the window of that name, not yet visible; kToolkitErrObjectNotFound
// when there is none. Closing the window sends the quit command.
OSStatus CreateWindowFromFab(FabRef fab, PLStringRef name, WindowRef *outWindow);
void ShowWindow(WindowRef window);
void HideWindow(WindowRef window);
void DisposeWindow(WindowRef window);  // accepts null

// ---- controls ------------------------------------------------------------------------
struct ControlID {
    OSType signature;
    int32_t id;
};

// kToolkitErrControlNotFound when the window has no control with that ID.
OSStatus GetControlByID(WindowRef window, const ControlID *controlID, ControlRef *outControl);
// A checkbox: 1 when on, 0 when off. A control without a value answers 0.
int32_t GetControlValue(ControlRef control);
void SetControlValue(ControlRef control, int32_t value);

// ---- the list view -------------------------------------------------------------------
// Rows are numbered by row IDs that the program chooses; 0 is no row. Columns are
// numbered by property IDs; IDs below 1024 are the toolkit's own per-row
// properties. The view asks the item-data callback for each cell it shows and
// keeps no text beyond the drawing of that cell.
typedef uint32_t DataBrowserItemID;
typedef uint32_t DataBrowserPropertyID;
enum : DataBrowserItemID { kDataBrowserNoItem = 0 };
enum : DataBrowserPropertyID {
    kDataBrowserItemNoProperty = 0,
    kDataBrowserFirstProgramProperty = 1024,  // below: the toolkit's own
};

typedef OSStatus (*DataBrowserItemDataProcPtr)(ControlRef browser, DataBrowserItemID item,
                                               DataBrowserPropertyID property,
                                               DataBrowserItemDataRef itemData, Boolean setValue);
typedef DataBrowserItemDataProcPtr DataBrowserItemDataUPP;

struct DataBrowserCallbacks {
    uint32_t version;  // 0
    DataBrowserItemDataUPP itemDataCallback;
};

DataBrowserItemDataUPP NewDataBrowserItemDataUPP(DataBrowserItemDataProcPtr procedure);
// Fills a record whose version is 0 with the default callbacks (no item data).
OSStatus InitDataBrowserCallbacks(DataBrowserCallbacks *callbacks);
OSStatus SetDataBrowserCallbacks(ControlRef browser, const DataBrowserCallbacks *callbacks);

// From the item-data callback: the cell shows text. The toolkit keeps its own
// reference for as long as it needs one; nothing is allocated.
OSStatus SetDataBrowserItemDataText(DataBrowserItemDataRef itemData, PLStringRef text);

// Adds top-level rows (container 0) with the given IDs, after the rows already
// there; all or nothing: kStatusParamError for ID 0, an ID already present or one
// given twice. The IDs are copied.
OSStatus AddDataBrowserItems(ControlRef browser, DataBrowserItemID container, uint32_t numItems,
                             const DataBrowserItemID *items, DataBrowserPropertyID preSortProperty);
// Removes the rows with the given IDs; count 0 with no IDs removes every row.
OSStatus RemoveDataBrowserItems(ControlRef browser, DataBrowserItemID container, uint32_t numItems,
                                const DataBrowserItemID *items,
                                DataBrowserPropertyID preSortProperty);
Boolean IsDataBrowserItemSelected(ControlRef browser, DataBrowserItemID item);
uint32_t GetDataBrowserItemCount(ControlRef browser);

// ---- command events and the event loop -----------------------------------------------
enum : uint32_t {
    kEventClassCommand = 'cmds',
    kEventCommandProcess = 1,  // a command is to be carried out
};
enum : uint32_t {
    kEventParamDirectObject = '----',
    typeHICommand = 'hcmd',
};
enum : uint32_t {
    kHICommandQuit = 'quit',
    kHICommandAbout = 'abou',
};
enum : uint32_t {
    kHICommandFromMenu = 1,     // attributes: the command came from a menu item
    kHICommandFromControl = 2,  // from a button
};

struct HICommand {
    uint32_t attributes;
    uint32_t commandID;
    struct {
        MenuRef menuRef;
        uint16_t menuItemIndex;
    } menu;
};

struct EventTypeSpec {
    uint32_t eventClass;
    uint32_t eventKind;
};

typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void *inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr procedure);
EventTargetRef GetApplicationEventTarget(void);
// Handlers installed later are asked first. A handler that answers
// kStatusEventNotHandled (-9874) passes the event on; after the last one the
// toolkit's standard handling takes it: the quit command ends the event loop.
// outRef may be null.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, uint32_t numTypes,
                             const EventTypeSpec *typeList, void *userData,
                             EventHandlerRef *outRef);
OSStatus RemoveEventHandler(EventHandlerRef handlerRef);

uint32_t GetEventClass(EventRef event);
uint32_t GetEventKind(EventRef event);
// The direct object of a command event as typeHICommand. outActualType and
// outActualSize may be null; bufferSize must hold an HICommand.
OSStatus GetEventParameter(EventRef event, uint32_t name, uint32_t desiredType,
                           uint32_t *outActualType, size_t bufferSize, size_t *outActualSize,
                           void *outData);

// A command event ('cmds', 1) carrying command, for sending by hand.
OSStatus CreateCommandEvent(const HICommand *command, EventRef *outEvent);
void ReleaseEvent(EventRef event);  // accepts null
// Sends the command to the application's handlers, then to the standard handling;
// answers the status of whichever took it, or kStatusEventNotHandled.
OSStatus ProcessHICommand(const HICommand *command);

// Dispatches events until the quit command, then returns.
void RunApplicationEventLoop(void);
void QuitApplicationEventLoop(void);

// ---- alerts --------------------------------------------------------------------------
typedef int16_t AlertType;
enum : AlertType {
    kAlertStopAlert = 0,
    kAlertNoteAlert = 1,
    kAlertCautionAlert = 2,
    kAlertPlainAlert = 3,
};
typedef int16_t DialogItemIndex;
enum : DialogItemIndex {
    kAlertStdAlertOKButton = 1,
    kAlertStdAlertCancelButton = 2,
    kAlertStdAlertOtherButton = 3
};

// The button text that stands for the toolkit's own label of that button.
#define kAlertDefaultOKText ((PLStringRef)(intptr_t)-1)
#define kAlertDefaultCancelText ((PLStringRef)(intptr_t)-1)
#define kAlertDefaultOtherText ((PLStringRef)(intptr_t)-1)

enum : uint16_t { kWindowCenterOnMainScreen = 0x280A };

struct AlertStdPLStringAlertParamRec {
    uint32_t version;  // 1
    Boolean movable;
    Boolean helpButton;       // no help is offered: must be false
    PLStringRef defaultText;  // null: no such button; kAlertDefault...Text: the toolkit's label
    PLStringRef cancelText;
    PLStringRef otherText;
    int16_t defaultButton;  // 1 OK, 2 cancel, 3 other
    int16_t cancelButton;   // 0: none
    uint16_t position;
    OptionBits flags;
};

// The parameters of StandardAlert; only the defaults (a null record) are offered.
struct AlertStdAlertParamRec;

// Shows a modal alert with one OK button until the user dismisses it.
// explanation may be null. kStatusParamError for a parameter record.
OSStatus StandardAlert(AlertType alertType, ConstStr255Param error, ConstStr255Param explanation,
                       const AlertStdAlertParamRec *param, DialogItemIndex *outItemHit);
// Makes an alert without showing it. explanation may be null; param null gives one OK
// button. The strings are copied.
OSStatus CreateStandardAlert(AlertType alertType, PLStringRef error, PLStringRef explanation,
                             const AlertStdPLStringAlertParamRec *param, DialogRef *outAlert);
// Shows the alert modally until it is dismissed, then disposes of it. filterProc
// must be null. outItemHit may be null.
OSStatus RunStandardAlert(DialogRef alert, void *filterProc, DialogItemIndex *outItemHit);
void DisposeDialog(DialogRef alert);  // an alert that was never run; accepts null

// ---- the file chooser ----------------------------------------------------------------
typedef uint32_t NavDialogOptionFlags;
enum : NavDialogOptionFlags {
    kNavAllowMultipleObjects = 0x0004,  // not offered: a chooser picks one object
    kNavSupportPackages = 0x1000,       // applications are chosen as single objects
};
typedef uint32_t WindowModality;
enum : WindowModality {
    kWindowModalityNone = 0,
    kWindowModalitySystemModal = 1,
    kWindowModalityAppModal = 2,
    kWindowModalityWindowModal = 3,  // modal to its parent window only
};
struct Point {
    int16_t v;
    int16_t h;
};

struct NavDialogCreationOptions {
    uint16_t version;
    NavDialogOptionFlags optionFlags;
    Point location;  // -1, -1: the toolkit places it
    PLStringRef clientName;
    PLStringRef windowTitle;
    PLStringRef actionButtonLabel;
    PLStringRef cancelButtonLabel;
    PLStringRef saveFileName;
    PLStringRef message;
    uint32_t preferenceKey;
    PLArrayRef popupExtension;
    WindowModality modality;
    WindowRef parentWindow;
    char reserved[16];
};

typedef int32_t NavEventCallbackMessage;
enum : NavEventCallbackMessage {
    kNavCBTerminate = 3,    // the chooser has closed; it may be disposed now
    kNavCBUserAction = 12,  // the user chose or cancelled
};
typedef uint32_t NavUserAction;
enum : NavUserAction {
    kNavUserActionNone = 0,
    kNavUserActionCancel = 1,
    kNavUserActionChoose = 4,
};

struct NavCBRec {
    uint16_t version;
    NavDialogRef context;
    WindowRef window;  // the parent window, or null
    NavUserAction userAction;
};

struct NavReplyRecord {
    uint16_t version;
    Boolean validRecord;
    OVDescList selection;  // the chosen objects as 'fsrf' items
};

typedef void (*NavEventProcPtr)(NavEventCallbackMessage callBackSelector, NavCBRec *callBackParms,
                                void *callBackUD);
typedef NavEventProcPtr NavEventUPP;
typedef void *NavPreviewUPP;       // not offered: must be null
typedef void *NavObjectFilterUPP;  // not offered: must be null

NavEventUPP NewNavEventUPP(NavEventProcPtr procedure);
OSStatus NavGetDefaultDialogCreationOptions(NavDialogCreationOptions *outOptions);
// A chooser of one existing file, folder or application; not yet shown.
// kStatusParamError for a preview or filter callback, or for a window-modal chooser
// without a parent window.
OSStatus NavCreateChooseObjectDialog(const NavDialogCreationOptions *inOptions,
                                     NavEventUPP inEventProc, NavPreviewUPP inPreviewProc,
                                     NavObjectFilterUPP inFilterProc, void *inClientData,
                                     NavDialogRef *outDialog);
// Shows the chooser and returns at once; the outcome arrives through the event
// callback: kNavCBUserAction, then kNavCBTerminate.
OSStatus NavDialogRun(NavDialogRef dialog);
NavUserAction NavDialogGetUserAction(NavDialogRef dialog);
// After a choice: the chosen objects. kToolkitErrNoReply when the user did not
// choose; the status of FSPathMakeRef when a chosen object is gone.
OSStatus NavDialogGetReply(NavDialogRef dialog, NavReplyRecord *outReply);
OSStatus NavDisposeReply(NavReplyRecord *reply);
void NavDialogDispose(NavDialogRef dialog);  // accepts null; also while it is open

// ---- the cursor ----------------------------------------------------------------------
typedef uint32_t ThemeCursor;
enum : ThemeCursor {
    kThemeArrowCursor = 0,
    kThemeWatchCursor = 7,  // the program is busy: shown over all its windows
};
// The watch cursor stays until the arrow is set again; setting either twice is
// the same as once. kStatusParamError for any other cursor.
OSStatus SetThemeCursor(ThemeCursor cursor);

// ---- for tests -----------------------------------------------------------------------
// These let a test answer modal alerts and choosers, which would otherwise wait for
// a person. Programs never install them.
//
// Called when an alert is up, with its kind and texts (UTF-8, explanation "" when
// there is none); the toolkit then presses the alert's default button.
typedef void (*ToolkitAlertObserver)(AlertType kind, const char *message, const char *explanation,
                                     void *refcon);
void ToolkitSetAlertObserver(ToolkitAlertObserver observer, void *refcon);

// Called when a chooser is up. The observer fills the answer: choose the given
// absolute paths (count from 0 to 8), or cancel; the toolkit then closes the
// chooser as the user would have.
struct ToolkitChooserAnswer {
    Boolean choose;
    int32_t count;
    const char *paths[8];
};
typedef void (*ToolkitChooserObserver)(NavDialogRef chooser, ToolkitChooserAnswer *answer,
                                       void *refcon);
void ToolkitSetChooserObserver(ToolkitChooserObserver observer, void *refcon);

// Called after each SetThemeCursor that succeeded, with the cursor set.
typedef void (*ToolkitCursorObserver)(ThemeCursor cursor, void *refcon);
void ToolkitSetCursorObserver(ToolkitCursorObserver observer, void *refcon);
