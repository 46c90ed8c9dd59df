// Windows made from interface descriptions; making one finds its controls.
// See Toolkit.h.
#include <QAbstractButton>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>
#include <QTreeView>

#include "ToolkitPrivate.h"

// Kept until the process ends, like the windows it lists.
std::vector<ToolkitWindow *> &gWindows = *new std::vector<ToolkitWindow *>;

// Properties read from each child widget of a form: the signature decides whether the child
// becomes a control, and the ID is stored beside it.
static const char *const kControlSignatureProperty = "controlSignature";
static const char *const kControlIDProperty = "controlID";

// ---- windows -------------------------------------------------------------------------

// Sends the quit command when the user closes a window of ours.
class CloseWatcher : public QObject {
public:
    using QObject::QObject;
    // Only a spontaneous close, one that comes from the window system, is held back. A close made
    // by the program's own code passes through to the widget.
    bool eventFilter(QObject *watched, QEvent *event) override {
        bool filtered = false;
        if (event->type() == QEvent::Close && event->spontaneous()) {
            event->ignore();
            filtered = true;
            // The command is sent from the event loop, after this close event has been dealt with,
            // so a handler that disposes of the window does not delete it in the middle of its own
            // event. With this as the context, the call is dropped if the watcher is destroyed
            // first.
            QTimer::singleShot(0, this, []() {
                HICommand command = {};
                command.commandID = kHICommandQuit;
                (void)ProcessHICommand(&command);
            });
        }
        (void)watched;
        return filtered;
    }
};

// Loads the form, takes the named widget out of it as a window, and records its controls. On
// failure *outWindow is left untouched and whatever form was loaded is deleted.
OSStatus CreateWindowFromFab(FabRef fab, PLStringRef name, WindowRef *outWindow) {
    OSStatus err = noErr;
    QWidget *form = nullptr;
    QWidget *widget = nullptr;
    ToolkitWindow *window = nullptr;

    if (fab == nullptr || name == nullptr || outWindow == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = LoadNamedWidget(fab, name, &form, &widget);
    }
    // The form itself may be any widget but a menu bar; a widget inside the form must be a main
    // window.
    if (err == noErr && (qobject_cast<QMenuBar *>(widget) != nullptr ||
                         (widget != form && qobject_cast<QMainWindow *>(widget) == nullptr))) {
        err = kToolkitErrObjectNotFound;
    }
    if (err == noErr) {
        if (widget != form) {
            // Taken out of the form, so that deleting the form at the end does not delete the
            // window with it.
            widget->setParent(nullptr, Qt::Window);
        } else {
            form = nullptr;  // the window is the whole form
        }
        window = new ToolkitWindow{widget, {}, nullptr};
        // The search covers all descendants but not the window widget itself, so a signature set
        // on the window makes no control.
        const QList<QWidget *> children = widget->findChildren<QWidget *>();
        for (QWidget *child : children) {
            FourCharCode signature = 0;
            // A child without the property yields an empty string, which is not four characters
            // long, so it is passed over. A missing ID reads as 0.
            if (FourCharCodeFromText(child->property(kControlSignatureProperty).toString(),
                                     &signature)) {
                ToolkitControl *control =
                    new ToolkitControl{{signature, child->property(kControlIDProperty).toInt()},
                                       kControlPlain,
                                       child,
                                       nullptr,
                                       nullptr};
                if (qobject_cast<QAbstractButton *>(child) != nullptr) {
                    control->kind = kControlButton;
                }
                QTreeView *view = qobject_cast<QTreeView *>(child);
                if (view != nullptr) {
                    (void)SetUpListView(view, control);
                }
                window->controls.push_back(control);
            }
        }
        // The watcher is a child of the widget and is destroyed with it.
        window->closeWatcher = new CloseWatcher(widget);
        widget->installEventFilter(window->closeWatcher);
        gWindows.push_back(window);
        InstallMenuBarIn(window);
        ConnectCommands(widget);
        *outWindow = window;
    }
    // Deletes the rest of the form, or the whole of it after an error; null when the window took
    // the form over.
    delete form;
    return err;
}

// The widget pointer turns null if Qt has destroyed the widget, in which case this and HideWindow
// do nothing.
void ShowWindow(WindowRef window) {
    if (window != nullptr && window->widget != nullptr) {
        window->widget->show();
        window->widget->raise();
        window->widget->activateWindow();
    }
}

void HideWindow(WindowRef window) {
    if (window != nullptr && window->widget != nullptr) {
        window->widget->hide();
    }
}

// Frees the record, its controls and the widget, so neither the window reference nor its control
// references may be used afterwards.
void DisposeWindow(WindowRef window) {
    if (window != nullptr) {
        // The window leaves the shared list first, so that the list never holds a freed record.
        for (size_t index = 0; index < gWindows.size(); index++) {
            if (gWindows[index] == window) {
                gWindows.erase(gWindows.begin() + (long)index);
                break;
            }
        }
        for (ToolkitControl *control : window->controls) {
            delete control;
        }
        // List models belong to their views and go with the widget. If the widget is already gone,
        // this deletes null, which does nothing.
        delete window->widget.data();
        delete window;
    }
}
