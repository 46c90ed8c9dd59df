// The windowing toolkit over Qt6 Widgets. See Toolkit.h.
//
// References handed out are plain records of ours that point at the Qt objects.
// Windows and alerts are Qt widgets; the list view is a QTreeView over a
// QSortFilterProxyModel over ItemDataModel, which asks the program's item-data
// callback for each cell that Qt draws.
#include "Toolkit.h"

#include <stdlib.h>
#include <string.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QUiLoader>
#include <unordered_map>
#include <vector>

#include "Files.h"
#include "ToolkitQt.h"

// ---- records behind the references ---------------------------------------------------

struct ToolkitFab {
    // The form text is kept rather than a built form. Each window or menu bar is loaded anew from
    // it, so one reference can make several independent ones, and disposing of the reference
    // leaves those already made untouched.
    QByteArray description;
};

class ItemDataModel;

// The kind is what permits the static casts further down. A control becomes kControlButton only
// after a successful cast to QAbstractButton, and kControlListView only once SetUpListView has
// given it both model and proxy.
enum ControlKind { kControlPlain, kControlButton, kControlListView };

// One record per form widget that carries a valid signature property. The records are made in
// CreateWindowFromFab and freed in DisposeWindow, so a ControlRef must not be used after its
// window is disposed of.
struct ToolkitControl {
    ControlID controlID;
    ControlKind kind;
    // QPointer turns null by itself when Qt deletes the widget, while the record lives on. Code
    // that takes a ControlRef therefore tests the widget as well as the record.
    QPointer<QWidget> widget;
    ItemDataModel *model;  // list views: owned by the view
    QSortFilterProxyModel *proxy;
};

// The record owns its control records and its widget. The close watcher is a child of the widget
// and goes with it, so DisposeWindow does not delete it separately.
struct ToolkitWindow {
    QPointer<QWidget> widget;
    std::vector<ToolkitControl *> controls;
    QObject *closeWatcher;
};

// Lives on the stack of whoever calls the item-data callback. The callback fills it through
// SetDataBrowserItemDataText, and the caller must then release the text or pass the reference on.
struct ToolkitItemData {
    PLStringRef text;  // retained; null when the callback set nothing
};

struct ToolkitEvent {
    uint32_t eventClass;
    uint32_t eventKind;
    HICommand command;
};

// The list of event types is copied from the installer's array, so that array may go away after
// InstallEventHandler returns. userData is passed back as it was given.
struct ToolkitHandlerEntry {
    EventHandlerUPP handler;
    std::vector<EventTypeSpec> types;
    void *userData;
};

// Holds copies of all texts, so the strings the alert was created from may be released before it
// runs. An index into buttonTexts plus one is the item number reported: 0 gives item 1, 2 gives
// item 3.
struct ToolkitAlert {
    AlertType kind;
    QString message;
    QString explanation;
    AlertStdPLStringAlertParamRec param;
    QString buttonTexts[3];  // OK, cancel, other; empty: no such button
};

class ChooserDialog;

// Joins the program's NavDialogRef to the Qt dialog. The dialog stays null until NavDialogRun, and
// userAction and chosenPaths get their results in ChooserFinished, which NavDialogGetReply later
// reads.
struct ToolkitChooser {
    NavDialogCreationOptions options;
    QString windowTitle, actionButtonLabel, cancelButtonLabel, message;
    NavEventUPP eventProc;
    void *clientData;
    QPointer<ChooserDialog> dialog;
    NavUserAction userAction;
    QStringList chosenPaths;
};

// Carries no state. InstallEventHandler recognises the target by its address alone, so
// gApplicationTarget is the one value it accepts.
struct ToolkitEventTarget {
    int unused;
};

// ---- application state ---------------------------------------------------------------

static ToolkitEventTarget gApplicationTarget;
// Kept until the process ends, like the handlers and windows they list.
static std::vector<ToolkitHandlerEntry *> &gHandlers =
    *new std::vector<ToolkitHandlerEntry *>;  // in installation order
// The installed bar is kept as form text plus the name of the bar within it, not as a widget,
// because a QMenuBar can sit in one window only. Each main window gets its own copy built from
// these two.
static QByteArray gMenuBarDescription;        // empty: none installed
static QString gMenuBarName;
// CreateWindowFromFab adds to this list and DisposeWindow takes away. SetMenuBar walks it to give
// a newly installed menu bar to windows that already exist.
static std::vector<ToolkitWindow *> &gWindows = *new std::vector<ToolkitWindow *>;
// Points at a loop on the stack of RunApplicationEventLoop, so it must go back to null before that
// function returns. Being non-null also marks that the loop is running.
static QEventLoop *gEventLoop = nullptr;
static ToolkitAlertObserver gAlertObserver = nullptr;
static void *gAlertObserverRefcon = nullptr;
static ToolkitChooserObserver gChooserObserver = nullptr;
static void *gChooserObserverRefcon = nullptr;

// The property names from here to columnWidths are read from the forms as dynamic properties, so
// renaming one here means changing the .ui files too. The last two are marks that this code sets
// on live objects.
static const char *const kControlSignatureProperty = "controlSignature";
static const char *const kControlIDProperty = "controlID";
static const char *const kCommandIDProperty = "commandID";
static const char *const kExtraShortcutsProperty = "extraShortcuts";
static const char *const kColumnPropertyIDsProperty = "columnPropertyIDs";
static const char *const kColumnTitlesProperty = "columnTitles";
static const char *const kColumnWidthsProperty = "columnWidths";
static const char *const kConnectedProperty = "quarvelCommandConnected";
static const char *const kDisposedProperty = "quarvelChooserDisposed";

// Makes the application object when the program has none. Qt ends the process
// when it cannot reach a display, so the lack of one is found out first.
static OSStatus EnsureApplication(void) {
    OSStatus err = noErr;
    // QApplication keeps a reference to the argument count and the array for as long as it lives,
    // so these are static. Locals would leave it pointing into a dead stack frame.
    static int argumentCount = 1;
    static char programName[] = "QuarvelTest";
    static char *arguments[] = {programName, nullptr};

    if (QApplication::instance() == nullptr) {
        // Any one of the three variables is enough to go on. QT_QPA_PLATFORM is included because
        // it can select a platform that needs no display, such as offscreen.
        if (getenv("QT_QPA_PLATFORM") == nullptr && getenv("DISPLAY") == nullptr &&
            getenv("WAYLAND_DISPLAY") == nullptr) {
            err = kToolkitErrNoDisplay;
        }
        if (err == noErr) {
            QApplication *application = new QApplication(argumentCount, arguments);
            // Closing or hiding the last window must not end the program by itself. Quitting goes
            // through the quit command, which a program's handler can take over.
            application->setQuitOnLastWindowClosed(false);
        }
    } else if (qobject_cast<QApplication *>(QApplication::instance()) == nullptr) {
        err = kToolkitErrNoDisplay;  // a core application only: no widgets possible
    }
    return err;
}

// A four-character code from its text form: exactly four Latin-1 characters.
static Boolean FourCharCodeFromText(const QString &text, FourCharCode *code) {
    // Characters are shifted in from the left, so the first ends up in the highest byte: "abcd"
    // gives 0x61626364. A text of another length, or with a character above 0xFF, answers false
    // and leaves the output as the caller set it.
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

// A null string gives an empty QString. The alert and chooser code relies on this to treat a
// missing text and an empty one alike.
static QString StringFromPL(PLStringRef string) {
    QString text;
    if (string != nullptr) {
        text = QString::fromUtf8(PLStringGetCStringPtr(string), PLStringGetLength(string));
    }
    return text;
}

static QString StringFromPascal(ConstStr255Param text) {
    QString result;
    if (text != nullptr) {
        // A Pascal string has its length in the first byte and its text after it, with no closing
        // zero. The bytes 2, 'H', 'i' give "Hi", and a length byte of 0 gives an empty string.
        result = QString::fromUtf8((const char *)text + 1, text[0]);
    }
    return result;
}

// ---- memory blocks -------------------------------------------------------------------

// A block is a record {size, bytes pointer}; the handle points at the pointer.
struct HandleBlock {
    char *bytes;
    Size size;
};

// Answers null for a negative size or when memory runs out. The contents start as zeros, and
// CreateMenuBarFromFab depends on that for the separator byte it never writes.
Handle NewHandle(Size byteCount) {
    HandleBlock *block = nullptr;
    Handle handle = nullptr;

    if (byteCount >= 0) {
        block = (HandleBlock *)calloc(1, sizeof(HandleBlock));
    }
    if (block != nullptr) {
        // At least one byte is asked for, since calloc may answer null for a size of zero and that
        // would look like a failure. The recorded size stays 0 in that case.
        block->bytes = (char *)calloc(1, byteCount > 0 ? (size_t)byteCount : 1);
        if (block->bytes == nullptr) {
            free(block);
            block = nullptr;
        }
    }
    if (block != nullptr) {
        block->size = byteCount;
        // The caller gets the address of the bytes field, so *handle is the data itself while the
        // size stays reachable behind it.
        handle = &block->bytes;
    }
    return handle;
}

// Valid only for handles made by NewHandle. Any other pointer to a pointer would be read as a
// HandleBlock that is not there.
static HandleBlock *BlockOfHandle(Handle handle) {
    return (HandleBlock *)(void *)handle;  // bytes is the block's first field
}

Size GetHandleSize(Handle handle) {
    return handle != nullptr ? BlockOfHandle(handle)->size : 0;
}

void DisposeHandle(Handle handle) {
    if (handle != nullptr) {
        HandleBlock *block = BlockOfHandle(handle);
        free(block->bytes);
        free(block);
    }
}

// The destination receives a length byte and at most 255 bytes of text, so a source of 300 bytes
// is cut to its first 255. No zero byte is added, and what lies behind the text keeps its old
// value. A null source gives an empty string.
void CopyCStringToPascal(const char *source, Str255 destination) {
    size_t length = source != nullptr ? strlen(source) : 0;
    if (length > 255) {
        length = 255;
    }
    destination[0] = (unsigned char)length;
    if (length > 0) {
        memcpy(destination + 1, source, length);
    }
}

// ---- loading forms -------------------------------------------------------------------

// Builds the whole form of a description; the caller deletes it.
static QWidget *LoadForm(const QByteArray &description) {
    // The loader works on a buffer in memory, so the resource file is read just once, in
    // CreateFabReference. The result has no parent and is null when the text cannot be read as a
    // form.
    QUiLoader loader;
    QBuffer buffer;
    buffer.setData(description);
    buffer.open(QIODevice::ReadOnly);
    return loader.load(&buffer, nullptr);
}

static QWidget *FindNamedWidget(QWidget *form, const QString &name) {
    QWidget *found = nullptr;
    // findChild looks only below the object it is called on, so the form's own name has to be
    // compared separately.
    if (form->objectName() == name) {
        found = form;
    } else {
        found = form->findChild<QWidget *>(name);
    }
    return found;
}

// Reads the description and builds its form once as a trial, so damage is reported here rather
// than at the first window. On success the caller owns the reference and frees it with
// DisposeFabReference.
OSStatus CreateFabReference(PLStringRef name, FabRef *outFab) {
    OSStatus err = noErr;
    ToolkitFab *fab = nullptr;
    QByteArray description;

    if (name == nullptr || outFab == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        // Must come before LoadForm, because Qt aborts the process when a widget is made without
        // an application object. The functions that take a FabRef rely on this having happened and
        // do not check again.
        err = EnsureApplication();
    }
    if (err == noErr) {
        // The path ":/" addresses resources compiled into the program, so the name "main" opens
        // ":/main.ui".
        QFile file(QStringLiteral(":/") + StringFromPL(name) + QStringLiteral(".ui"));
        if (!file.open(QIODevice::ReadOnly)) {
            err = kToolkitErrDescriptionNotFound;
        } else {
            description = file.readAll();
        }
    }
    if (err == noErr) {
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
    delete fab;
}

// ---- commands ------------------------------------------------------------------------

static void SendCommandFrom(uint32_t commandID, uint32_t attributes, QAction *action) {
    // The record starts zeroed, so a command from a button carries no menu and an item index of 0.
    HICommand command = {};
    command.attributes = attributes;
    command.commandID = commandID;
    if (action != nullptr) {
        QMenu *menu = nullptr;
        const QList<QObject *> associated = action->associatedObjects();
        for (QObject *object : associated) {
            // An action can sit in several places, such as a menu and a toolbar. The first menu
            // among them is the one reported.
            if (menu == nullptr) {
                menu = qobject_cast<QMenu *>(object);
            }
        }
        if (menu != nullptr) {
            command.menu.menuRef = (MenuRef)menu;
            // Item numbers count from 1 while indexOf counts from 0, so the first entry of a menu
            // is sent as item 1. Separators are actions in Qt too and take up a number.
            command.menu.menuItemIndex = (uint16_t)(menu->actions().indexOf(action) + 1);
        }
    }
    (void)ProcessHICommand(&command);
}

// Connects every action and button under root that carries a command ID, once.
static void ConnectCommands(QObject *root) {
    const QList<QAction *> actions = root->findChildren<QAction *>();
    for (QAction *action : actions) {
        FourCharCode commandID = 0;
        // The mark on the object makes repeated calls harmless. CreateWindowFromFab connects the
        // installed menu bar through InstallMenuBarIn and then walks the whole window again;
        // without the mark, one menu choice would send its command twice.
        if (!action->property(kConnectedProperty).toBool() &&
            FourCharCodeFromText(action->property(kCommandIDProperty).toString(), &commandID)) {
            const QStringList extra = action->property(kExtraShortcutsProperty).toStringList();
            if (!extra.isEmpty()) {
                // setShortcuts replaces the whole list, so the shortcuts from the form are fetched
                // first and the extra ones added behind them. The first one stays first, and that
                // is the one Qt shows in the menu.
                QList<QKeySequence> shortcuts = action->shortcuts();
                for (const QString &text : extra) {
                    shortcuts.append(QKeySequence(text));
                }
                action->setShortcuts(shortcuts);
            }
            // The action is also the context object, so the connection ends when the action is
            // deleted and the captured pointer is not used after that.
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
            // clicked is emitted for a user's press or a call to click(), but not for setChecked.
            // Setting a control's value from the program therefore sends no command.
            QObject::connect(button, &QAbstractButton::clicked, button, [commandID]() {
                SendCommandFrom(commandID, kHICommandFromControl, nullptr);
            });
            button->setProperty(kConnectedProperty, true);
        }
    }
}

// A menu bar built from the installed description, with its actions moved into it
// so that it lives on its own; null when none is installed or it does not load.
static QMenuBar *BuildInstalledMenuBar(void) {
    QMenuBar *menuBar = nullptr;
    QWidget *form = nullptr;

    if (!gMenuBarDescription.isEmpty()) {
        form = LoadForm(gMenuBarDescription);
    }
    if (form != nullptr) {
        menuBar = qobject_cast<QMenuBar *>(FindNamedWidget(form, gMenuBarName));
    }
    if (menuBar != nullptr) {
        // Taken out of the form first, since deleting the form deletes the children it still has.
        menuBar->setParent(nullptr);
        const QList<QAction *> actions = form->findChildren<QAction *>();
        for (QAction *action : actions) {
            // Actions directly under the form would die with it and vanish from the menus that
            // show them. Giving them to the menu bar also puts them where ConnectCommands finds
            // them.
            if (action->parent() == form) {
                action->setParent(menuBar);
            }
        }
    }
    delete form;
    return menuBar;
}

static void InstallMenuBarIn(ToolkitWindow *window) {
    QMainWindow *mainWindow = qobject_cast<QMainWindow *>(window->widget.data());
    QMenuBar *menuBar = nullptr;

    // Only a QMainWindow has a place for a menu bar. For other windows nothing is built and the
    // installed bar is passed over.
    if (mainWindow != nullptr) {
        menuBar = BuildInstalledMenuBar();
    }
    if (menuBar != nullptr) {
        // The window's own menu bar from its form gives way, with its actions.
        QMenuBar *old = qobject_cast<QMenuBar *>(mainWindow->menuWidget());
        // menuWidget answers null when the window has no bar, whereas menuBar would have created
        // an empty one just by being asked.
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

// Checks that the named menu bar exists, then packs what is needed to build it again into a
// handle. No widget survives the call; the bar appears in windows only after SetMenuBar.
OSStatus CreateMenuBarFromFab(FabRef fab, PLStringRef name, Handle *outMenuBar) {
    OSStatus err = noErr;
    QWidget *form = nullptr;
    Handle handle = nullptr;
    QByteArray nameBytes;

    if (fab == nullptr || name == nullptr || outMenuBar == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        form = LoadForm(fab->description);
        if (form == nullptr) {
            err = kToolkitErrDescriptionDamaged;
        }
    }
    if (err == noErr) {
        if (qobject_cast<QMenuBar *>(FindNamedWidget(form, StringFromPL(name))) == nullptr) {
            err = kToolkitErrObjectNotFound;
        }
    }
    // The handle holds the name, a zero byte and the description.
    if (err == noErr) {
        nameBytes = StringFromPL(name).toUtf8();
        // With the name "bar" and a description of 100 bytes this asks for 3 + 1 + 100 = 104
        // bytes.
        handle = NewHandle(nameBytes.size() + 1 + fab->description.size());
        if (handle == nullptr) {
            err = kStatusOutOfMemory;
        }
    }
    if (err == noErr) {
        // The byte between the two copies is left alone, because NewHandle has already made it
        // zero. SetMenuBar needs that zero to find the end of the name.
        memcpy(*handle, nameBytes.constData(), nameBytes.size());
        memcpy(*handle + nameBytes.size() + 1, fab->description.constData(),
               fab->description.size());
        *outMenuBar = handle;
    }
    delete form;
    return err;
}

// Unpacks a handle laid out by CreateMenuBarFromFab. Name and description are copied out, so the
// handle may be disposed of afterwards. A null handle, or one without a zero byte, leaves the
// current menu bar as it is.
void SetMenuBar(Handle menuBar) {
    if (menuBar != nullptr) {
        Size size = GetHandleSize(menuBar);
        const char *bytes = *menuBar;
        const char *end = (const char *)memchr(bytes, 0, (size_t)size);
        if (end != nullptr) {
            gMenuBarName = QString::fromUtf8(bytes, end - bytes);
            // The description is whatever follows the zero byte. For a handle of 104 bytes with
            // the zero at offset 3, that is 104 - 4 = 100 bytes.
            gMenuBarDescription = QByteArray(end + 1, (qsizetype)(size - (end + 1 - bytes)));
            // Windows made later pick up the same bar in CreateWindowFromFab, so the order of
            // SetMenuBar and window creation does not matter.
            for (ToolkitWindow *window : gWindows) {
                InstallMenuBarIn(window);
            }
        }
    }
}

// ---- the list view's model -----------------------------------------------------------

class ItemDataModel : public QAbstractTableModel {
public:
    ItemDataModel(QObject *parent, ToolkitControl *control,
                  const std::vector<DataBrowserPropertyID> &columns, const QStringList &titles)
        : QAbstractTableModel(parent), control(control), columns(columns), titles(titles) {}

    int rowCount(const QModelIndex &parent) const override {
        // A valid parent means Qt is asking for the children of a row. There are none, because
        // this is a flat table shown in a tree view.
        return parent.isValid() ? 0 : (int)rows.size();
    }
    int columnCount(const QModelIndex &parent) const override {
        return parent.isValid() ? 0 : (int)columns.size();
    }

    // Runs for each cell drawn, and also while the proxy sorts, since it compares the display
    // texts. The program's callback is thus called often and from inside Qt's painting and
    // sorting.
    QVariant data(const QModelIndex &index, int role) const override {
        QVariant value;
        if (role == Qt::DisplayRole && callback != nullptr && index.isValid() &&
            index.row() < (int)rows.size() && index.column() < (int)columns.size()) {
            ToolkitItemData itemData = {nullptr};
            (void)callback(control, rows[index.row()], columns[index.column()], &itemData, false);
            // The callback's status is ignored; what counts is whether it set a text. The text was
            // retained by SetDataBrowserItemDataText, so it is released here once copied, or each
            // drawn cell would leak one reference.
            if (itemData.text != nullptr) {
                value = StringFromPL(itemData.text);
                PLRelease(itemData.text);
            }
        }
        return value;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        QVariant value;
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
            section < titles.size()) {
            value = titles.at(section);
        }
        return value;
    }

    void SetCallback(DataBrowserItemDataUPP newCallback) {
        // The reset makes the view forget what it has shown and ask the new callback for
        // everything. It also clears the selection.
        beginResetModel();
        callback = newCallback;
        endResetModel();
    }

    void RemoveAll() {
        beginResetModel();
        rows.clear();
        rowOfItem.clear();
        endResetModel();
    }

    // The caller must pass at least one item, none of them zero, repeated or already present;
    // AddDataBrowserItems checks this. A count of 0 would announce a range whose end lies before
    // its start.
    void Append(uint32_t count, const DataBrowserItemID *items) {
        int first = (int)rows.size();
        // Qt wants the first and last new row, both inclusive, before the data changes. With 3
        // rows present and 2 added, that is rows 3 to 4.
        beginInsertRows(QModelIndex(), first, first + (int)count - 1);
        rows.insert(rows.end(), items, items + count);
        for (uint32_t index = 0; index < count; index++) {
            rowOfItem.emplace(items[index], first + (int)index);
        }
        endInsertRows();
    }

    // Does nothing for an item that is not in the list. The cost grows with the number of rows,
    // because the map has to be corrected after each removal.
    void RemoveItem(DataBrowserItemID item) {
        auto found = rowOfItem.find(item);
        if (found != rowOfItem.end()) {
            // Copied out because erasing the map entry makes the iterator invalid, and the number
            // is still needed below.
            int row = found->second;
            beginRemoveRows(QModelIndex(), row, row);
            rows.erase(rows.begin() + row);
            rowOfItem.erase(found);
            // Rows behind the gap move up by one. With items 10, 11 and 12 in rows 0, 1 and 2,
            // removing 11 leaves 12 in row 1, so its entry goes from 2 to 1.
            for (auto &entry : rowOfItem) {
                if (entry.second > row) {
                    entry.second--;
                }
            }
            endRemoveRows();
        }
    }

    ToolkitControl *control;
    std::vector<DataBrowserPropertyID> columns;
    QStringList titles;
    DataBrowserItemDataUPP callback = nullptr;
    std::vector<DataBrowserItemID> rows;  // in the order they were added
    // The reverse of rows: for each item present, rows[rowOfItem[item]] is that item. Both must
    // change together, and it works only while no item appears twice.
    std::unordered_map<DataBrowserItemID, int> rowOfItem;
};

// Makes view a list view when its form gives it columns; false when it gives none.
static Boolean SetUpListView(QTreeView *view, ToolkitControl *control) {
    const QStringList idTexts = view->property(kColumnPropertyIDsProperty).toStringList();
    const QStringList titles = view->property(kColumnTitlesProperty).toStringList();
    const QStringList widths = view->property(kColumnWidthsProperty).toStringList();
    std::vector<DataBrowserPropertyID> columns;
    // A single column ID that is malformed or below the range open to programs rejects the whole
    // setup. The control then stays plain, and the data browser calls answer
    // kToolkitErrWrongControlKind for it.
    Boolean ok = !idTexts.isEmpty();

    for (const QString &text : idTexts) {
        FourCharCode propertyID = 0;
        if (ok && FourCharCodeFromText(text, &propertyID) &&
            propertyID >= kDataBrowserFirstProgramProperty) {
            columns.push_back(propertyID);
        } else {
            ok = false;
        }
    }
    if (ok) {
        // Model and proxy are children of the view and are deleted with it, which is why the
        // control record never frees them.
        ItemDataModel *model = new ItemDataModel(view, control, columns, titles);
        QSortFilterProxyModel *proxy = new QSortFilterProxyModel(view);
        proxy->setSourceModel(model);
        proxy->sort(-1);  // rows in the order they were added until the user sorts
        // Section -1 means no column is marked as sorted, which matches the unsorted state given
        // to the proxy.
        view->header()->setSortIndicator(-1, Qt::AscendingOrder);
        view->setModel(proxy);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Must follow setModel, because the header has no sections to resize before it knows the
        // columns. A missing width, or one that is not a positive number, leaves the column at
        // Qt's default.
        for (int column = 0; column < widths.size() && column < (int)columns.size(); column++) {
            int width = widths.at(column).toInt();
            if (width > 0) {
                view->header()->resizeSection(column, width);
            }
        }
        control->kind = kControlListView;
        control->model = model;
        control->proxy = proxy;
    }
    return ok;
}

// ---- windows -------------------------------------------------------------------------

// Sends the quit command when the user closes a window of ours.
class CloseWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        bool filtered = false;
        // Only closes that come from the window system are caught. A close() called by the program
        // is not spontaneous and passes through as usual.
        if (event->type() == QEvent::Close && event->spontaneous()) {
            event->ignore();
            filtered = true;
            // The command waits until the event loop is reached again, so a handler may dispose of
            // the window without deleting it in the middle of its own close event. If the watcher
            // is gone by then, the timer does not fire.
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

// Builds a window from the named widget, records its controls, gives it the installed menu bar and
// connects its commands. The window stays hidden until ShowWindow, and the caller owns it until
// DisposeWindow.
OSStatus CreateWindowFromFab(FabRef fab, PLStringRef name, WindowRef *outWindow) {
    OSStatus err = noErr;
    QWidget *form = nullptr;
    QWidget *widget = nullptr;
    ToolkitWindow *window = nullptr;

    if (fab == nullptr || name == nullptr || outWindow == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        form = LoadForm(fab->description);
        if (form == nullptr) {
            err = kToolkitErrDescriptionDamaged;
        }
    }
    if (err == noErr) {
        widget = FindNamedWidget(form, StringFromPL(name));
        // The name may mean the form itself, whatever its type, or a main window inside it. A menu
        // bar, or an ordinary widget within the form, does not count as a window.
        if (widget == nullptr || qobject_cast<QMenuBar *>(widget) != nullptr ||
            (widget != form && qobject_cast<QMainWindow *>(widget) == nullptr)) {
            err = kToolkitErrObjectNotFound;
        }
    }
    if (err == noErr) {
        // A window nested in the form is detached first, so that deleting the rest of the form at
        // the end leaves it alive. When the window is the form, clearing the pointer has the same
        // effect.
        if (widget != form) {
            widget->setParent(nullptr, Qt::Window);
        } else {
            form = nullptr;  // the window is the whole form
        }
        window = new ToolkitWindow{widget, {}, nullptr};
        const QList<QWidget *> children = widget->findChildren<QWidget *>();
        for (QWidget *child : children) {
            FourCharCode signature = 0;
            // Widgets without a four-character signature get no record and cannot be reached
            // through GetControlByID. A missing control ID reads as 0.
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
        window->closeWatcher = new CloseWatcher(widget);
        widget->installEventFilter(window->closeWatcher);
        gWindows.push_back(window);
        // The menu bar goes in before ConnectCommands, so that the window's earlier bar has given
        // way by the time the remaining actions are connected.
        InstallMenuBarIn(window);
        ConnectCommands(widget);
        *outWindow = window;
    }
    delete form;
    return err;
}

// Showing alone may leave a window that is already visible behind others, so it is also raised and
// given the focus.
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

// Frees the window, its widget and its control records, so neither the WindowRef nor a ControlRef
// taken from it may be used afterwards. It leaves gWindows first, so a later SetMenuBar does not
// reach it.
void DisposeWindow(WindowRef window) {
    if (window != nullptr) {
        for (size_t index = 0; index < gWindows.size(); index++) {
            if (gWindows[index] == window) {
                gWindows.erase(gWindows.begin() + (long)index);
                break;
            }
        }
        for (ToolkitControl *control : window->controls) {
            delete control;
        }
        // The pointer is null if Qt has already deleted the widget, and deleting null does
        // nothing.
        delete window->widget.data();
        delete window;
    }
}

// ---- controls ------------------------------------------------------------------------

OSStatus GetControlByID(WindowRef window, const ControlID *controlID, ControlRef *outControl) {
    OSStatus err = noErr;
    ControlRef found = nullptr;

    if (window == nullptr || controlID == nullptr || outControl == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        for (ToolkitControl *control : window->controls) {
            // The first match in the widget order wins when two controls share a signature and ID.
            // A control whose widget has been deleted is treated as not found.
            if (found == nullptr && control->controlID.signature == controlID->signature &&
                control->controlID.id == controlID->id && control->widget != nullptr) {
                found = control;
            }
        }
        if (found == nullptr) {
            err = kToolkitErrControlNotFound;
        }
    }
    if (err == noErr) {
        *outControl = found;
    }
    return err;
}

// Answers 1 for a checked button and 0 for everything else, including null, other kinds of control
// and buttons that cannot be checked. A 0 therefore does not prove that there is an unchecked box.
int32_t GetControlValue(ControlRef control) {
    int32_t value = 0;
    if (control != nullptr && control->kind == kControlButton && control->widget != nullptr) {
        QAbstractButton *button = static_cast<QAbstractButton *>(control->widget.data());
        value = button->isCheckable() && button->isChecked() ? 1 : 0;
    }
    return value;
}

void SetControlValue(ControlRef control, int32_t value) {
    if (control != nullptr && control->kind == kControlButton && control->widget != nullptr) {
        QAbstractButton *button = static_cast<QAbstractButton *>(control->widget.data());
        if (button->isCheckable()) {
            // Any value other than 0 checks the button, so 2 reads back as 1.
            button->setChecked(value != 0);
        }
    }
}

// ---- the list view -------------------------------------------------------------------

static Boolean IsListView(ControlRef control) {
    // The model and proxy belong to the view, so a null widget means they are gone too. This test
    // must come before any use of browser->model or browser->proxy.
    return control != nullptr && control->kind == kControlListView && control->widget != nullptr;
}

DataBrowserItemDataUPP NewDataBrowserItemDataUPP(DataBrowserItemDataProcPtr procedure) {
    return procedure;
}

// The caller fills in the version first; a record whose version is not 0 is refused and left as it
// was.
OSStatus InitDataBrowserCallbacks(DataBrowserCallbacks *callbacks) {
    OSStatus err = noErr;
    if (callbacks == nullptr || callbacks->version != 0) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        callbacks->itemDataCallback = nullptr;
    }
    return err;
}

OSStatus SetDataBrowserCallbacks(ControlRef browser, const DataBrowserCallbacks *callbacks) {
    OSStatus err = noErr;
    if (callbacks == nullptr || callbacks->version != 0) {
        err = kStatusParamError;
    } else if (!IsListView(browser)) {
        err = kToolkitErrWrongControlKind;
    }
    if (err == noErr) {
        browser->model->SetCallback(callbacks->itemDataCallback);
    }
    return err;
}

OSStatus SetDataBrowserItemDataText(DataBrowserItemDataRef itemData, PLStringRef text) {
    OSStatus err = noErr;
    if (itemData == nullptr || text == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        // Retained before the old text is released. If both are the same string and this were its
        // last reference, the other order would free it before it is stored.
        PLRetain(text);
        if (itemData->text != nullptr) {
            PLRelease(itemData->text);
        }
        itemData->text = text;
    }
    return err;
}

// Adds all the items or none: the whole array is checked before the model changes. Adding 5, 7, 5
// fails at the third item and leaves the list as it was.
OSStatus AddDataBrowserItems(ControlRef browser, DataBrowserItemID container, uint32_t numItems,
                             const DataBrowserItemID *items,
                             DataBrowserPropertyID preSortProperty) {
    OSStatus err = noErr;
    std::unordered_map<DataBrowserItemID, int> given;

    (void)preSortProperty;  // rows keep the order they were added in
    if (!IsListView(browser)) {
        err = kToolkitErrWrongControlKind;
    } else if (container != kDataBrowserNoItem || (numItems > 0 && items == nullptr) ||
               numItems > (uint32_t)INT32_MAX - browser->model->rows.size()) {
        err = kStatusParamError;
    }
    if (err == noErr && numItems > 0) {
        given.reserve(numItems);
        for (uint32_t index = 0; err == noErr && index < numItems; index++) {
            // Zero is reserved as "no item", and rowOfItem can hold one row per item. The set of
            // items given so far catches repeats within this call, which the model cannot know of
            // yet.
            if (items[index] == kDataBrowserNoItem ||
                browser->model->rowOfItem.count(items[index]) > 0 ||
                !given.emplace(items[index], 0).second) {
                err = kStatusParamError;
            }
        }
        // With numItems at 0 this point is not reached, so an empty call succeeds without telling
        // the view anything.
        if (err == noErr) {
            browser->model->Append(numItems, items);
        }
    }
    return err;
}

// Items that are not in the list are skipped without an error, unlike in AddDataBrowserItems,
// which refuses a wrong item.
OSStatus RemoveDataBrowserItems(ControlRef browser, DataBrowserItemID container, uint32_t numItems,
                                const DataBrowserItemID *items,
                                DataBrowserPropertyID preSortProperty) {
    OSStatus err = noErr;

    (void)preSortProperty;
    if (!IsListView(browser)) {
        err = kToolkitErrWrongControlKind;
    } else if (container != kDataBrowserNoItem || (numItems > 0 && items == nullptr)) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        if (numItems == 0) {
            // No count and no array together mean "remove everything". A count of 0 with an array
            // is an empty request and removes nothing.
            if (items == nullptr) {
                browser->model->RemoveAll();
            }
        } else {
            for (uint32_t index = 0; index < numItems; index++) {
                browser->model->RemoveItem(items[index]);
            }
        }
    }
    return err;
}

Boolean IsDataBrowserItemSelected(ControlRef browser, DataBrowserItemID item) {
    Boolean selected = false;
    if (IsListView(browser)) {
        auto found = browser->model->rowOfItem.find(item);
        if (found != browser->model->rowOfItem.end()) {
            QTreeView *view = static_cast<QTreeView *>(browser->widget.data());
            // The selection is kept in view rows, which differ from the model's rows once the user
            // has sorted. The proxy translates: an item in model row 0 may be shown, and selected,
            // in row 4.
            QModelIndex shown =
                browser->proxy->mapFromSource(browser->model->index(found->second, 0));
            selected = shown.isValid() && view->selectionModel() != nullptr &&
                       view->selectionModel()->isRowSelected(shown.row(), QModelIndex());
        }
    }
    return selected;
}

uint32_t GetDataBrowserItemCount(ControlRef browser) {
    return IsListView(browser) ? (uint32_t)browser->model->rows.size() : 0;
}

// ---- command events and the event loop -----------------------------------------------

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr procedure) {
    return procedure;
}

EventTargetRef GetApplicationEventTarget(void) {
    return &gApplicationTarget;
}

// The caller may pass null for outRef when it never means to remove the handler. A new handler is
// asked before those installed earlier, because ProcessHICommand goes through the list from its
// end.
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
        // The reference is only compared, not read, until it is found in the list. An unknown one
        // gives kStatusParamError and nothing is deleted.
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

// Copies out the command of a command event, the one parameter there is. The status tells why a
// request fails: wrong name or event class, wrong type, or too small a buffer. On failure none of
// the outputs is written.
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

// The event holds its own copy of the command. The caller owns the event and frees it with
// ReleaseEvent.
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

// Offers the command to the installed handlers, newest first, until one answers something other
// than kStatusEventNotHandled. Menus, buttons and the close box all end up here.
OSStatus ProcessHICommand(const HICommand *command) {
    OSStatus err = kStatusEventNotHandled;

    if (command == nullptr) {
        err = kStatusParamError;
    } else {
        // The event lies on the stack, so a handler must neither release it nor keep it after it
        // returns.
        ToolkitEvent event = {kEventClassCommand, kEventCommandProcess, *command};
        // A copy: a handler may install or remove handlers.
        std::vector<ToolkitHandlerEntry *> handlers = gHandlers;
        // The index runs one ahead of the entry because it is unsigned and cannot go below 0. With
        // three handlers it takes the values 3, 2, 1 and asks entries 2, 1 and 0.
        for (size_t index = handlers.size(); err == kStatusEventNotHandled && index > 0; index--) {
            ToolkitHandlerEntry *entry = handlers[index - 1];
            if (HandlerTakes(entry, &event)) {
                // An error from a handler also ends the search and becomes the result; only
                // kStatusEventNotHandled passes the command on.
                err = entry->handler(nullptr, &event, entry->userData);
            }
        }
        // The standard handling.
        if (err == kStatusEventNotHandled && command->commandID == kHICommandQuit) {
            // Reached only when no handler took the command. A program that answers noErr to the
            // quit command keeps running, for example after the user cancels.
            QuitApplicationEventLoop();
            err = noErr;
        }
    }
    return err;
}

void RunApplicationEventLoop(void) {
    // A call made while the loop is already running returns at once, so there is one application
    // loop at most.
    if (EnsureApplication() == noErr && gEventLoop == nullptr) {
        QEventLoop loop;
        gEventLoop = &loop;
        loop.exec();
        gEventLoop = nullptr;
    }
}

void QuitApplicationEventLoop(void) {
    if (gEventLoop != nullptr) {
        // This only asks the loop to stop. RunApplicationEventLoop returns after the current
        // handler has finished and control is back in the loop. Without a running loop the call
        // does nothing, and the request is not remembered.
        gEventLoop->quit();
    }
}

// ---- alerts --------------------------------------------------------------------------

static QString ButtonText(PLStringRef text, const char *standard) {
    QString result;
    // The constant is a marker compared by address, so it has to be tested before the text is read
    // as a string. It stands for the standard label of whichever button is asked for; null gives
    // an empty text and so no button.
    if (text == kAlertDefaultOKText) {
        result = QString::fromUtf8(standard);
    } else if (text != nullptr) {
        result = StringFromPL(text);
    }
    return result;
}

// Shows the alert modally and answers the item hit.
static DialogItemIndex RunAlert(const ToolkitAlert *alert) {
    QMessageBox box;
    QPushButton *buttons[3] = {nullptr, nullptr, nullptr};
    static const QMessageBox::ButtonRole roles[3] = {
        QMessageBox::AcceptRole, QMessageBox::RejectRole, QMessageBox::DestructiveRole};
    // Stays 0 when the box closes without one of the three buttons below being pressed.
    DialogItemIndex itemHit = 0;

    switch (alert->kind) {
        case kAlertStopAlert:
            box.setIcon(QMessageBox::Critical);
            break;
        case kAlertNoteAlert:
            box.setIcon(QMessageBox::Information);
            break;
        case kAlertCautionAlert:
            box.setIcon(QMessageBox::Warning);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    box.setWindowTitle(QApplication::applicationName());
    box.setWindowModality(Qt::ApplicationModal);
    // Alert texts break their lines with carriage returns.
    QString message = alert->message;
    QString explanation = alert->explanation;
    message.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    explanation.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box.setText(message);
    box.setInformativeText(explanation);
    for (int index = 0; index < 3; index++) {
        // The slots are not closed up when a button is missing. With OK and the third button only,
        // the third still reports item 3.
        if (!alert->buttonTexts[index].isEmpty()) {
            buttons[index] = box.addButton(alert->buttonTexts[index], roles[index]);
        }
    }
    // Button numbers start at 1 and 0 means none given. A number of 3 becomes index 2; a 0, a
    // number out of range or one naming a missing button falls back to the first slot.
    int defaultIndex = alert->param.defaultButton - 1;
    if (defaultIndex < 0 || defaultIndex > 2 || buttons[defaultIndex] == nullptr) {
        defaultIndex = 0;
    }
    if (buttons[defaultIndex] != nullptr) {
        box.setDefaultButton(buttons[defaultIndex]);
    }
    // Without a usable cancel button nothing is set, and Qt applies its own rule for the Escape
    // key.
    int cancelIndex = alert->param.cancelButton - 1;
    if (cancelIndex >= 0 && cancelIndex <= 2 && buttons[cancelIndex] != nullptr) {
        box.setEscapeButton(buttons[cancelIndex]);
    }
    if (gAlertObserver != nullptr) {
        // Observer and refcon are copied now, so the alert uses the pair that was set when it was
        // shown. The timer is started before exec because exec blocks; it fires once the box runs
        // its own loop.
        ToolkitAlertObserver observer = gAlertObserver;
        void *refcon = gAlertObserverRefcon;
        QTimer::singleShot(0, &box, [&box, alert, observer, refcon]() {
            // The observer gets the original texts, still with their carriage returns. The byte
            // arrays end with this function, so an observer that wants to keep a text must copy
            // it.
            QByteArray message = alert->message.toUtf8();
            QByteArray explanation = alert->explanation.toUtf8();
            observer(alert->kind, message.constData(), explanation.constData(), refcon);
            if (box.defaultButton() != nullptr) {
                // Pressing the default button takes the same path as a user's click, so the item
                // number is worked out below in the usual way.
                box.defaultButton()->click();
            } else {
                box.done(0);
            }
        });
    }
    box.exec();
    for (int index = 0; index < 3; index++) {
        if (buttons[index] != nullptr && box.clickedButton() == buttons[index]) {
            itemHit = (DialogItemIndex)(index + 1);
        }
    }
    return itemHit;
}

// Shows an alert with a single OK button. It takes no parameters and refuses a non-null param; a
// null explanation is allowed and shown as empty.
OSStatus StandardAlert(AlertType alertType, ConstStr255Param error, ConstStr255Param explanation,
                       const AlertStdAlertParamRec *param, DialogItemIndex *outItemHit) {
    OSStatus err = noErr;
    ToolkitAlert alert = {};
    DialogItemIndex itemHit = 0;

    if (error == nullptr || param != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EnsureApplication();
    }
    if (err == noErr) {
        alert.kind = alertType;
        alert.message = StringFromPascal(error);
        alert.explanation = StringFromPascal(explanation);
        alert.param.defaultButton = kAlertStdAlertOKButton;
        alert.buttonTexts[0] = QStringLiteral("OK");
        itemHit = RunAlert(&alert);
        if (outItemHit != nullptr) {
            *outItemHit = itemHit;
        }
    }
    return err;
}

// Prepares an alert without showing it. The caller must hand it to RunStandardAlert, which also
// disposes of it, or to DisposeDialog if it is never run.
OSStatus CreateStandardAlert(AlertType alertType, PLStringRef error, PLStringRef explanation,
                             const AlertStdPLStringAlertParamRec *param, DialogRef *outAlert) {
    OSStatus err = noErr;
    ToolkitAlert *alert = nullptr;

    // A parameter record must have version 1 and must not ask for a help button. Without a record
    // the alert gets a single OK button.
    if (error == nullptr || outAlert == nullptr ||
        (param != nullptr && (param->version != 1 || param->helpButton))) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EnsureApplication();
    }
    if (err == noErr) {
        alert = new ToolkitAlert{};
        alert->kind = alertType;
        alert->message = StringFromPL(error);
        alert->explanation = StringFromPL(explanation);
        if (param != nullptr) {
            alert->param = *param;
            alert->buttonTexts[0] = ButtonText(param->defaultText, "OK");
            alert->buttonTexts[1] = ButtonText(param->cancelText, "Cancel");
            alert->buttonTexts[2] = ButtonText(param->otherText, "Don't Save");
        } else {
            alert->param.defaultButton = kAlertStdAlertOKButton;
            alert->buttonTexts[0] = QStringLiteral("OK");
        }
        // The record was copied with the caller's string pointers in it. They are cleared because
        // nothing here retained them.
        alert->param.defaultText = nullptr;  // the texts are copied above
        alert->param.cancelText = nullptr;
        alert->param.otherText = nullptr;
        *outAlert = alert;
    }
    return err;
}

OSStatus RunStandardAlert(DialogRef alert, void *filterProc, DialogItemIndex *outItemHit) {
    OSStatus err = noErr;
    DialogItemIndex itemHit = 0;

    if (alert == nullptr || filterProc != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        itemHit = RunAlert(alert);
        if (outItemHit != nullptr) {
            *outItemHit = itemHit;
        }
    }
    // The alert is used up by this call even when the call fails, so the caller must not run it
    // again or dispose of it. Deleting a null alert does nothing.
    DisposeDialog(alert);
    return err;
}

void DisposeDialog(DialogRef alert) {
    delete alert;
}

// ---- the file chooser ----------------------------------------------------------------

// Chooses one existing object: a file or application as usual, and also the
// folder that is selected when the user presses the action button (a double
// click still opens a folder).
class ChooserDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    // done is called from a connected function outside the class, which this public method makes
    // possible.
    void Finish(int result) { done(result); }
    void accept() override {
        const QStringList files = selectedFiles();
        // In the existing-file mode QFileDialog::accept would enter a selected folder instead of
        // returning it, so a single folder is finished directly.
        if (files.size() == 1 && QFileInfo(files.first()).isDir()) {
            done(QDialog::Accepted);
        } else {
            QFileDialog::accept();
        }
    }
};

NavEventUPP NewNavEventUPP(NavEventProcPtr procedure) {
    return procedure;
}

OSStatus NavGetDefaultDialogCreationOptions(NavDialogCreationOptions *outOptions) {
    OSStatus err = noErr;
    if (outOptions == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        // Zeroing clears the text pointers and the parent window, so a caller need only set the
        // fields it cares about.
        memset(outOptions, 0, sizeof(*outOptions));
        outOptions->version = 0;
        outOptions->optionFlags = 0;
        outOptions->location = {-1, -1};
        outOptions->modality = kWindowModalityAppModal;
    }
    return err;
}

// Only stores what the chooser needs; the dialog is built in NavDialogRun. Preview and filter
// procedures are refused, and a window-modal chooser must have a parent whose widget still exists.
OSStatus NavCreateChooseObjectDialog(const NavDialogCreationOptions *inOptions,
                                     NavEventUPP inEventProc, NavPreviewUPP inPreviewProc,
                                     NavObjectFilterUPP inFilterProc, void *inClientData,
                                     NavDialogRef *outDialog) {
    OSStatus err = noErr;
    ToolkitChooser *chooser = nullptr;

    if (inOptions == nullptr || outDialog == nullptr || inPreviewProc != nullptr ||
        inFilterProc != nullptr ||
        (inOptions->modality == kWindowModalityWindowModal &&
         (inOptions->parentWindow == nullptr || inOptions->parentWindow->widget == nullptr))) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = EnsureApplication();
    }
    if (err == noErr) {
        chooser = new ToolkitChooser{};
        chooser->options = *inOptions;
        chooser->windowTitle = StringFromPL(inOptions->windowTitle);
        chooser->actionButtonLabel = StringFromPL(inOptions->actionButtonLabel);
        chooser->cancelButtonLabel = StringFromPL(inOptions->cancelButtonLabel);
        chooser->message = StringFromPL(inOptions->message);
        chooser->options.clientName = nullptr;  // the texts are copied above
        chooser->options.windowTitle = nullptr;
        chooser->options.actionButtonLabel = nullptr;
        chooser->options.cancelButtonLabel = nullptr;
        chooser->options.saveFileName = nullptr;
        chooser->options.message = nullptr;
        chooser->options.popupExtension = nullptr;
        chooser->eventProc = inEventProc;
        chooser->clientData = inClientData;
        chooser->userAction = kNavUserActionNone;
        *outDialog = chooser;
    }
    return err;
}

// Records the outcome before calling the program, so the event procedure can already ask for the
// user action and the reply. It is called twice: first for the action, then for the end of the
// dialog.
static void ChooserFinished(ToolkitChooser *chooser, Boolean chosen, const QStringList &paths) {
    NavCBRec record = {};
    chooser->userAction = chosen ? kNavUserActionChoose : kNavUserActionCancel;
    chooser->chosenPaths = chosen ? paths : QStringList();
    record.context = chooser;
    record.window = chooser->options.parentWindow;
    record.userAction = chooser->userAction;
    if (chooser->dialog != nullptr) {
        chooser->dialog->hide();
    }
    if (chooser->eventProc != nullptr) {
        // Copied out of the chooser so that the calls do not read it again. After the terminate
        // call the chooser may be gone and must not be touched.
        NavEventUPP eventProc = chooser->eventProc;
        void *clientData = chooser->clientData;
        eventProc(kNavCBUserAction, &record, clientData);
        eventProc(kNavCBTerminate, &record, clientData);  // may dispose of the chooser
    }
}

OSStatus NavDialogRun(NavDialogRef dialog) {
    OSStatus err = noErr;
    QWidget *parent = nullptr;
    ChooserDialog *fileDialog = nullptr;

    // A chooser runs once. Its dialog is only hidden when finished, so the pointer stays set and a
    // second run is refused.
    if (dialog == nullptr || dialog->dialog != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        if (dialog->options.modality == kWindowModalityWindowModal) {
            parent = dialog->options.parentWindow->widget;
        }
        fileDialog = new ChooserDialog(parent);
        // The dialog must be Qt's own, because a native one would not go through the accept
        // override above and folders could not be chosen.
        fileDialog->setOption(QFileDialog::DontUseNativeDialog, true);
        fileDialog->setFileMode(QFileDialog::ExistingFile);
        fileDialog->setWindowTitle(dialog->windowTitle.isEmpty() ? QStringLiteral("Choose an Item")
                                                                 : dialog->windowTitle);
        fileDialog->setLabelText(QFileDialog::Accept, dialog->actionButtonLabel.isEmpty()
                                                          ? QStringLiteral("Choose")
                                                          : dialog->actionButtonLabel);
        if (!dialog->cancelButtonLabel.isEmpty()) {
            fileDialog->setLabelText(QFileDialog::Reject, dialog->cancelButtonLabel);
        }
        // A parent makes the dialog block that window alone. Without one it blocks the whole
        // application, unless the options ask for no modality.
        fileDialog->setWindowModality(parent != nullptr ? Qt::WindowModal
                                      : dialog->options.modality == kWindowModalityNone
                                          ? Qt::NonModal
                                          : Qt::ApplicationModal);
        dialog->dialog = fileDialog;
        ToolkitChooser *chooser = dialog;
        // Every end of the dialog comes through here, whether by button, Escape or observer. The
        // dialog is the context, so NavDialogDispose can cut this off before it deletes the
        // chooser captured here.
        QObject::connect(fileDialog, &QDialog::finished, fileDialog, [chooser](int result) {
            ChooserDialog *shown = chooser->dialog;
            QStringList paths;
            if (result == QDialog::Accepted && shown != nullptr) {
                paths = shown->selectedFiles();
            }
            // An observer's answer replaces the dialog's own selection, which allows paths to be
            // returned that were never selected on screen.
            QVariant answered = shown != nullptr ? shown->property("answeredPaths") : QVariant();
            if (answered.isValid()) {
                paths = answered.toStringList();
            }
            ChooserFinished(chooser, result == QDialog::Accepted, paths);
        });
        // open returns at once, so NavDialogRun ends while the chooser is still on screen. The
        // result arrives later through the event procedure.
        fileDialog->open();
        if (gChooserObserver != nullptr) {
            ToolkitChooserObserver observer = gChooserObserver;
            void *refcon = gChooserObserverRefcon;
            QTimer::singleShot(0, fileDialog, [fileDialog, chooser, observer, refcon]() {
                ToolkitChooserAnswer answer = {};
                // deleteLater leaves the dialog alive for a while, so this timer can still fire
                // after NavDialogDispose. The mark is tested first because the chooser has been
                // deleted by then.
                if (fileDialog->property(kDisposedProperty).toBool()) {
                    return;  // disposed of before it could be answered
                }
                observer(chooser, &answer, refcon);
                if (answer.choose) {
                    QStringList paths;
                    // At most 8 paths are read, even when the answer gives a larger count.
                    for (int32_t index = 0; index < answer.count && index < 8; index++) {
                        paths.append(QString::fromUtf8(answer.paths[index]));
                    }
                    fileDialog->setProperty("answeredPaths", paths);
                    fileDialog->Finish(QDialog::Accepted);
                } else {
                    fileDialog->reject();
                }
            });
        }
    }
    return err;
}

NavUserAction NavDialogGetUserAction(NavDialogRef dialog) {
    return dialog != nullptr ? dialog->userAction : kNavUserActionNone;
}

// Turns the chosen paths into a list of file references. It works once the user has chosen; after
// a cancel, or before the end, it answers kToolkitErrNoReply. The caller frees the result with
// NavDisposeReply.
OSStatus NavDialogGetReply(NavDialogRef dialog, NavReplyRecord *outReply) {
    OSStatus err = noErr;
    OVDescList selection = kOVNull;

    if (dialog == nullptr || outReply == nullptr) {
        err = kStatusParamError;
    } else if (dialog->userAction != kNavUserActionChoose) {
        err = kToolkitErrNoReply;
    }
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, false, &selection);
    }
    // The error test also stops the loop from touching a null dialog. One path that cannot be
    // turned into a reference fails the whole reply, and outReply is then left unwritten.
    for (qsizetype index = 0; err == noErr && index < dialog->chosenPaths.size(); index++) {
        FSRef ref = {};
        QByteArray path = dialog->chosenPaths.at(index).toUtf8();
        err = FSPathMakeRef((const UInt8 *)path.constData(), &ref, nullptr);
        if (err == noErr) {
            err = OVPutPtr(&selection, 0, typeOVFSRef, &ref, sizeof(ref));
        }
    }
    if (err == noErr) {
        outReply->version = 0;
        outReply->validRecord = true;
        outReply->selection = selection;
        // The list now belongs to the reply. Clearing the local copy keeps the common disposal
        // below from freeing it a second time.
        selection = kOVNull;
    }
    OVDisposeDesc(&selection);
    return err;
}

OSStatus NavDisposeReply(NavReplyRecord *reply) {
    OSStatus err = noErr;
    if (reply == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        OVDisposeDesc(&reply->selection);
        reply->validRecord = false;
    }
    return err;
}

// May be called from the event procedure during the terminate call, when Qt is still inside the
// dialog's finished signal. That is why the dialog is deleted later while the chooser record goes
// at once.
void NavDialogDispose(NavDialogRef dialog) {
    if (dialog != nullptr) {
        if (dialog->dialog != nullptr) {
            dialog->dialog->setProperty(kDisposedProperty, true);
            // Cuts the finished connection, so that hiding or deleting the dialog cannot reach the
            // chooser that is freed below.
            dialog->dialog->disconnect();
            dialog->dialog->hide();
            dialog->dialog->deleteLater();
        }
        delete dialog;
    }
}

// ---- for tests -----------------------------------------------------------------------

void ToolkitSetAlertObserver(ToolkitAlertObserver observer, void *refcon) {
    gAlertObserver = observer;
    gAlertObserverRefcon = refcon;
}

// With an observer set, NavDialogRun still opens the dialog but lets the observer answer it on the
// next turn of the event loop. A chooser already running keeps the observer it started with.
void ToolkitSetChooserObserver(ToolkitChooserObserver observer, void *refcon) {
    gChooserObserver = observer;
    gChooserObserverRefcon = refcon;
}

QWidget *ToolkitGetWindowWidget(WindowRef window) {
    return window != nullptr ? window->widget.data() : nullptr;
}

QWidget *ToolkitGetControlWidget(ControlRef control) {
    return control != nullptr ? control->widget.data() : nullptr;
}

QAbstractItemView *ToolkitGetListView(ControlRef control) {
    return IsListView(control) ? static_cast<QTreeView *>(control->widget.data()) : nullptr;
}

DataBrowserItemID ToolkitGetItemAtViewRow(ControlRef browser, int viewRow) {
    DataBrowserItemID item = kDataBrowserNoItem;
    if (IsListView(browser) && viewRow >= 0 && viewRow < browser->proxy->rowCount()) {
        // Goes the opposite way to IsDataBrowserItemSelected, from the row on screen to the row in
        // the model. After sorting, view row 0 may be model row 2, and the item there is the
        // answer.
        QModelIndex source = browser->proxy->mapToSource(browser->proxy->index(viewRow, 0));
        if (source.isValid() && source.row() < (int)browser->model->rows.size()) {
            item = browser->model->rows[source.row()];
        }
    }
    return item;
}

QWidget *ToolkitGetChooserWidget(NavDialogRef chooser) {
    return chooser != nullptr ? chooser->dialog.data() : nullptr;
}

// Asks the callback directly, without the view. The item and property are passed on as given, even
// if the list holds no such item or column.
OSStatus ToolkitAskItemData(ControlRef browser, DataBrowserItemID item,
                            DataBrowserPropertyID property, PLStringRef *outText) {
    OSStatus err = noErr;
    ToolkitItemData itemData = {nullptr};

    if (!IsListView(browser) || outText == nullptr || browser->model->callback == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = browser->model->callback(browser, item, property, &itemData, false);
    }
    if (err == noErr) {
        *outText = itemData.text;
        // The reference taken by SetDataBrowserItemDataText passes to the caller, who must release
        // it. The text is null when the callback succeeded without setting one.
        itemData.text = nullptr;
    }
    // Reached with a text only when the callback set one and then failed; it is released because
    // the caller does not receive it.
    if (itemData.text != nullptr) {
        PLRelease(itemData.text);
    }
    return err;
}
