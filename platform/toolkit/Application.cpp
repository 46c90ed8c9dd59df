// The application: its object, command events and their handlers, the event
// loop, and the commands that actions and buttons send. See Toolkit.h.
//
// References handed out are plain records of ours that point at the Qt objects.
// Windows and alerts are Qt widgets; the list view is a QTreeView over a
// QSortFilterProxyModel over ItemDataModel, which asks the program's item-data
// callback for each cell that Qt draws.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QMenu>

#include "ToolkitPrivate.h"

// ---- application state ---------------------------------------------------------------

static ToolkitEventTarget gApplicationTarget;
// Kept until the process ends, like the handlers they list.
static std::vector<ToolkitHandlerEntry *> &gHandlers =
    *new std::vector<ToolkitHandlerEntry *>;  // in installation order
// Points at the local loop of RunApplicationEventLoop while that runs and is null otherwise, so it
// also tells whether a loop is active.
static QEventLoop *gEventLoop = nullptr;

static const char *const kCommandIDProperty = "commandID";
static const char *const kExtraShortcutsProperty = "extraShortcuts";
static const char *const kConnectedProperty = "quarvelCommandConnected";

// Creates the QApplication on the first call; later calls find it and succeed. Whatever shows a
// widget must come after a successful call, as in the alert functions.
OSStatus EnsureApplication(void) {
    OSStatus err = noErr;
    // The program's own name as it was started: Qt takes the application's name
    // (the title of its alerts) from it.
    static int argumentCount = 1;
    // Both this array and argumentCount are static because QApplication keeps referring to them
    // for as long as it lives.
    static char *arguments[] = {program_invocation_name, nullptr};

    if (QApplication::instance() == nullptr) {
        // Qt ends the process if it can't open a display, so the environment is checked first and
        // the caller gets an error instead. Setting QT_QPA_PLATFORM is enough to pass without a
        // display server.
        if (getenv("QT_QPA_PLATFORM") == nullptr && getenv("DISPLAY") == nullptr &&
            getenv("WAYLAND_DISPLAY") == nullptr) {
            err = kToolkitErrNoDisplay;
        }
        if (err == noErr) {
            QApplication *application = new QApplication(argumentCount, arguments);
            // Closing the last window must not end the program; QuitApplicationEventLoop does
            // that.
            application->setQuitOnLastWindowClosed(false);
        }
    } else if (qobject_cast<QApplication *>(QApplication::instance()) == nullptr) {
        err = kToolkitErrNoDisplay;  // a core application only: no widgets possible
    }
    return err;
}

// Packs four characters into one number, the first in the highest byte: "save" becomes 0x73617665.
// Any other length, or a character above 0xFF, gives false and leaves code untouched.
// ConnectCommands relies on this to pass over objects without a command ID, whose property reads
// as an empty string.
Boolean FourCharCodeFromText(const QString &text, FourCharCode *code) {
    Boolean ok = text.size() == 4;
    FourCharCode value = 0;

    for (int index = 0; ok && index < 4; index++) {
        char16_t character = text.at(index).unicode();
        if (character > 0xFF) {
            ok = false;
        } else {
            value = (value << 8) | character;
        }
    }
    if (ok) {
        *code = value;
    }
    return ok;
}

QString StringFromPL(PLStringRef string) {
    QString text;
    if (string != nullptr) {
        text = QString::fromUtf8(PLStringGetCStringPtr(string), PLStringGetLength(string));
    }
    return text;
}

// ---- commands ------------------------------------------------------------------------

static void SendCommandFrom(uint32_t commandID, uint32_t attributes, QAction *action) {
    // Zeroed first, so the menu fields stay empty for buttons and for actions that are in no menu.
    HICommand command = {};
    command.attributes = attributes;
    command.commandID = commandID;
    if (action != nullptr) {
        QMenu *menu = nullptr;
        const QList<QObject *> associated = action->associatedObjects();
        for (QObject *object : associated) {
            // An action can sit in several places, such as a menu and a toolbar. The first menu
            // found is the one reported.
            if (menu == nullptr) {
                menu = qobject_cast<QMenu *>(object);
            }
        }
        if (menu != nullptr) {
            command.menu.menuRef = (MenuRef)menu;
            // Menu items count from 1, so the third action in the menu has index 2 and is sent as
            // 3. Separators are actions too and are counted.
            command.menu.menuItemIndex = (uint16_t)(menu->actions().indexOf(action) + 1);
        }
    }
    (void)ProcessHICommand(&command);
}

// Makes each action and button below root that carries a four-character command ID send that
// command. It can be called again after children are added: the connected property keeps an object
// from being wired twice, which would send its command twice. Objects without a valid ID are not
// marked, so a later call can still pick them up.
void ConnectCommands(QObject *root) {
    const QList<QAction *> actions = root->findChildren<QAction *>();
    for (QAction *action : actions) {
        FourCharCode commandID = 0;
        if (!action->property(kConnectedProperty).toBool() &&
            FourCharCodeFromText(action->property(kCommandIDProperty).toString(), &commandID)) {
            const QStringList extra = action->property(kExtraShortcutsProperty).toStringList();
            if (!extra.isEmpty()) {
                // The extra shortcuts are added to those already set, as setShortcuts replaces the
                // whole list.
                QList<QKeySequence> shortcuts = action->shortcuts();
                for (const QString &text : extra) {
                    shortcuts.append(QKeySequence(text));
                }
                action->setShortcuts(shortcuts);
            }
            // The action is also the connection's context, so the connection goes away with it and
            // the captured pointer is not used afterwards.
            QObject::connect(action, &QAction::triggered, action, [commandID, action]() {
                SendCommandFrom(commandID, kHICommandFromMenu, action);
            });
            action->setProperty(kConnectedProperty, true);
        }
    }
    const QList<QAbstractButton *> buttons = root->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons) {
        FourCharCode commandID = 0;
        if (!button->property(kConnectedProperty).toBool() &&
            FourCharCodeFromText(button->property(kCommandIDProperty).toString(), &commandID)) {
            QObject::connect(button, &QAbstractButton::clicked, button, [commandID]() {
                SendCommandFrom(commandID, kHICommandFromControl, nullptr);
            });
            button->setProperty(kConnectedProperty, true);
        }
    }
}

// ---- command events and the event loop -----------------------------------------------

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr procedure) {
    return procedure;
}

EventTargetRef GetApplicationEventTarget(void) {
    return &gApplicationTarget;
}

// The type list is copied, so the caller's array may go away after the call, but userData is kept
// as a bare pointer and must stay valid while the handler is installed. The entry belongs to
// gHandlers; outRef is optional and serves to remove the handler later.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, uint32_t numTypes,
                             const EventTypeSpec *typeList, void *userData,
                             EventHandlerRef *outRef) {
    OSStatus err = noErr;
    ToolkitHandlerEntry *entry = nullptr;

    if (target != &gApplicationTarget || handler == nullptr || numTypes == 0 ||
        typeList == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        entry = new ToolkitHandlerEntry{handler, {typeList, typeList + numTypes}, userData};
        gHandlers.push_back(entry);
        if (outRef != nullptr) {
            *outRef = entry;
        }
    }
    return err;
}

OSStatus RemoveEventHandler(EventHandlerRef handlerRef) {
    OSStatus err = kStatusParamError;
    for (size_t index = 0; index < gHandlers.size(); index++) {
        // The reference is only compared until it is found in the list, so a null or unknown one
        // gives an error without being read.
        if (gHandlers[index] == handlerRef) {
            gHandlers.erase(gHandlers.begin() + (long)index);
            delete handlerRef;
            err = noErr;
            break;
        }
    }
    return err;
}

uint32_t GetEventClass(EventRef event) {
    return event != nullptr ? event->eventClass : 0;
}

uint32_t GetEventKind(EventRef event) {
    return event != nullptr ? event->eventKind : 0;
}

// Command events carry one parameter, the HICommand as direct object, and no conversion to other
// types is offered. The outputs are written only on success, and the type and size outputs may be
// null.
OSStatus GetEventParameter(EventRef event, uint32_t name, uint32_t desiredType,
                           uint32_t *outActualType, size_t bufferSize, size_t *outActualSize,
                           void *outData) {
    OSStatus err = noErr;

    if (event == nullptr || outData == nullptr) {
        err = kStatusParamError;
    } else if (event->eventClass != kEventClassCommand || name != kEventParamDirectObject) {
        err = kOVErrDescNotFound;
    } else if (desiredType != typeHICommand) {
        err = kOVErrCoercionFail;
    } else if (bufferSize < sizeof(HICommand)) {
        err = kStatusBufferTooSmall;
    }
    if (err == noErr) {
        memcpy(outData, &event->command, sizeof(HICommand));
        if (outActualType != nullptr) {
            *outActualType = typeHICommand;
        }
        if (outActualSize != nullptr) {
            *outActualSize = sizeof(HICommand);
        }
    }
    return err;
}

// The command is copied into the event, so the caller's structure need not outlive the call. The
// caller frees the event with ReleaseEvent.
OSStatus CreateCommandEvent(const HICommand *command, EventRef *outEvent) {
    OSStatus err = noErr;
    if (command == nullptr || outEvent == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        *outEvent = new ToolkitEvent{kEventClassCommand, kEventCommandProcess, *command};
    }
    return err;
}

void ReleaseEvent(EventRef event) {
    delete event;
}

static Boolean HandlerTakes(const ToolkitHandlerEntry *entry, const ToolkitEvent *event) {
    Boolean takes = false;
    for (const EventTypeSpec &type : entry->types) {
        if (type.eventClass == event->eventClass && type.eventKind == event->eventKind) {
            takes = true;
        }
    }
    return takes;
}

OSStatus ProcessHICommand(const HICommand *command) {
    OSStatus err = kStatusEventNotHandled;

    if (command == nullptr) {
        err = kStatusParamError;
    } else {
        // This event lives on the stack for the length of the call. A handler must copy what it
        // needs and must not keep or release it.
        ToolkitEvent event = {kEventClassCommand, kEventCommandProcess, *command};
        // A copy: a handler may install or remove handlers.
        std::vector<ToolkitHandlerEntry *> handlers = gHandlers;
        // Runs from the newest handler to the oldest, so a later one can override an earlier one.
        // Any result other than kStatusEventNotHandled, errors included, stops the search and is
        // returned.
        for (size_t index = handlers.size(); err == kStatusEventNotHandled && index > 0; index--) {
            ToolkitHandlerEntry *entry = handlers[index - 1];
            if (HandlerTakes(entry, &event)) {
                err = entry->handler(nullptr, &event, entry->userData);
            }
        }
        // The standard handling.
        if (err == kStatusEventNotHandled && command->commandID == kHICommandQuit) {
            QuitApplicationEventLoop();
            err = noErr;
        }
    }
    return err;
}

// Blocks until QuitApplicationEventLoop is called. A call made while the loop is running, for
// instance from a handler, returns at once, as does one where no application can be created.
void RunApplicationEventLoop(void) {
    if (EnsureApplication() == noErr && gEventLoop == nullptr) {
        QEventLoop loop;
        gEventLoop = &loop;
        loop.exec();
        // Cleared before the local loop is destroyed, so a later quit finds no stale pointer and
        // the loop can be run again.
        gEventLoop = nullptr;
    }
}

// Without a running loop this does nothing, and the request is not remembered for the next run.
// While an alert is open the alert's own loop goes on, and the application's loop returns only
// after the alert is closed.
void QuitApplicationEventLoop(void) {
    if (gEventLoop != nullptr) {
        gEventLoop->quit();
    }
}
