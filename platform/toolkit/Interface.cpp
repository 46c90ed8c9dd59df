// Interface descriptions and menu bars: Designer forms in the program's
// resources, loaded with QUiLoader. See Toolkit.h.
#include <string.h>

#include <QAction>
#include <QBuffer>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QUiLoader>

#include "ToolkitPrivate.h"
#include "platform/values/Memory.h"

// Builds widgets from form descriptions kept as bytes, and gives windows a shared menu bar from
// such a form. CreateFabReference reads a description from the resources and keeps the bytes, not
// the widgets, so each use builds a fresh widget tree. CreateMenuBarFromFab packs a bar's name and
// its description into a handle, and SetMenuBar unpacks them into the two variables here.
// InstallMenuBarIn then builds a separate bar for each window, since a QMenuBar can sit in only
// one. The two variables belong together and are set together.
static QByteArray gMenuBarDescription;  // empty: none installed
static QString gMenuBarName;

// ---- loading forms -------------------------------------------------------------------

QWidget *LoadForm(const QByteArray &description) {
    QUiLoader loader;
    QBuffer buffer;
    buffer.setData(description);
    buffer.open(QIODevice::ReadOnly);
    // The form has no parent, so the caller owns it and has to delete it. The result is null when
    // the description cannot be loaded.
    return loader.load(&buffer, nullptr);
}

QWidget *FindNamedWidget(QWidget *form, const QString &name) {
    QWidget *found = nullptr;
    // findChild() looks only at descendants, so the form itself is compared separately.
    if (form->objectName() == name) {
        found = form;
    } else {
        found = form->findChild<QWidget *>(name);
    }
    return found;
}

OSStatus LoadNamedWidget(FabRef fab, PLStringRef name, QWidget **outForm, QWidget **outWidget) {
    // The caller has to delete *outForm even when this fails with kToolkitErrObjectNotFound, as
    // the form was loaded by then. *outWidget is the form or lies inside it, so it must not be
    // used after that.
    OSStatus err = noErr;

    *outForm = LoadForm(fab->description);
    *outWidget = nullptr;
    if (*outForm == nullptr) {
        err = kToolkitErrDescriptionDamaged;
    }
    if (err == noErr) {
        *outWidget = FindNamedWidget(*outForm, StringFromPL(name));
        if (*outWidget == nullptr) {
            err = kToolkitErrObjectNotFound;
        }
    }
    return err;
}

OSStatus CreateFabReference(PLStringRef name, FabRef *outFab) {
    OSStatus err = noErr;
    ToolkitFab *fab = nullptr;
    QByteArray description;

    if (name == nullptr || outFab == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EnsureApplication();
    }
    if (err == noErr) {
        // The ":/" prefix leads into Qt's resource system: the name "Main" opens ":/Main.ui".
        QFile file(QStringLiteral(":/") + StringFromPL(name) + QStringLiteral(".ui"));
        if (!file.open(QIODevice::ReadOnly)) {
            err = kToolkitErrDescriptionNotFound;
        } else {
            description = file.readAll();
        }
    }
    if (err == noErr) {
        // A trial load, thrown away at once, so that a damaged description is reported here and
        // not at its first use.
        QWidget *form = LoadForm(description);
        if (form == nullptr) {
            err = kToolkitErrDescriptionDamaged;
        }
        delete form;
    }
    if (err == noErr) {
        fab = new ToolkitFab{description};
        *outFab = fab;
    }
    return err;
}

void DisposeFabReference(FabRef fab) {
    // Menu bar handles hold their own copy of the description and stay usable after this. A null
    // fab does nothing.
    delete fab;
}

// ---- menu bars -----------------------------------------------------------------------

// A menu bar built from the installed description, with its actions moved into it
// so that it lives on its own; null when none is installed or it does not load.
static QMenuBar *BuildInstalledMenuBar(void) {
    QMenuBar *menuBar = nullptr;
    QWidget *form = nullptr;

    if (!gMenuBarDescription.isEmpty()) {
        form = LoadForm(gMenuBarDescription);
    }
    if (form != nullptr) {
        // The cast gives null when the name belongs to another kind of widget; the form is then
        // deleted and no bar is returned.
        menuBar = qobject_cast<QMenuBar *>(FindNamedWidget(form, gMenuBarName));
    }
    if (menuBar != nullptr) {
        menuBar->setParent(nullptr);
        const QList<QAction *> actions = form->findChildren<QAction *>();
        for (QAction *action : actions) {
            // Only actions owned directly by the form need a new owner, since they would be
            // deleted with it. Those owned by a menu inside the bar already move along with the
            // bar.
            if (action->parent() == form) {
                action->setParent(menuBar);
            }
        }
    }
    delete form;
    return menuBar;
}

void InstallMenuBarIn(ToolkitWindow *window) {
    QMainWindow *mainWindow = qobject_cast<QMainWindow *>(window->widget.data());
    QMenuBar *menuBar = nullptr;

    // A window whose widget is not a QMainWindow is skipped, and without a usable installed
    // description the window keeps the bar it has.
    if (mainWindow != nullptr) {
        menuBar = BuildInstalledMenuBar();
    }
    if (menuBar != nullptr) {
        // The window's own menu bar from its form gives way, with its actions.
        QMenuBar *old = qobject_cast<QMenuBar *>(mainWindow->menuWidget());
        if (old != nullptr) {
            const QList<QAction *> actions = mainWindow->findChildren<QAction *>();
            for (QAction *action : actions) {
                if (action->parent() == mainWindow && action->associatedObjects().size() > 0) {
                    Boolean onlyInOldBar = true;
                    for (QObject *object : action->associatedObjects()) {
                        QWidget *widget = qobject_cast<QWidget *>(object);
                        if (widget != nullptr && widget != old && !old->isAncestorOf(widget)) {
                            onlyInOldBar = false;
                        }
                    }
                    if (onlyInOldBar) {
                        delete action;
                    }
                }
            }
        }
        mainWindow->setMenuBar(menuBar);  // deletes the old one
        ConnectCommands(menuBar);
    }
}

OSStatus CreateMenuBarFromFab(FabRef fab, PLStringRef name, Handle *outMenuBar) {
    OSStatus err = noErr;
    QWidget *form = nullptr;
    QWidget *widget = nullptr;
    Handle handle = nullptr;
    QByteArray nameBytes;

    if (fab == nullptr || name == nullptr || outMenuBar == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        // The form is loaded only to check that the name leads to a menu bar. It is deleted at the
        // end, and the handle carries the description's bytes.
        err = LoadNamedWidget(fab, name, &form, &widget);
    }
    if (err == noErr && qobject_cast<QMenuBar *>(widget) == nullptr) {
        err = kToolkitErrObjectNotFound;
    }
    // The handle holds the name, a zero byte and the description.
    if (err == noErr) {
        nameBytes = StringFromPL(name).toUtf8();
        // A name of 4 bytes and a description of 100 need 4 + 1 + 100 = 105 bytes, with the
        // description starting at offset 5.
        handle = NewHandle(nameBytes.size() + 1 + fab->description.size());
        if (handle == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        memcpy(*handle, nameBytes.constData(), nameBytes.size());
        memcpy(*handle + nameBytes.size() + 1, fab->description.constData(),
               fab->description.size());
        *outMenuBar = handle;
    }
    delete form;
    return err;
}

void SetMenuBar(Handle menuBar) {
    if (menuBar != nullptr) {
        Size size = GetHandleSize(menuBar);
        const char *bytes = *menuBar;
        // The first zero byte ends the name. A handle without one is ignored, and the installed
        // menu bar stays.
        const char *end = (const char *)memchr(bytes, 0, (size_t)size);
        if (end != nullptr) {
            gMenuBarName = QString::fromUtf8(bytes, end - bytes);
            // In a handle of 105 bytes with the zero at offset 4, the description is 105 - 5 = 100
            // bytes. Both parts are copied, so the handle may be disposed of afterwards.
            gMenuBarDescription = QByteArray(end + 1, (qsizetype)(size - (end + 1 - bytes)));
            for (ToolkitWindow *window : gWindows) {
                InstallMenuBarIn(window);
            }
        }
    }
}
