// What the toolkit's files share: the records behind the references handed out,
// the state every window and the application hold, and the helpers more than one
// control kind needs. Private to the toolkit; programs use Toolkit.h.
#pragma once

#include <QAbstractButton>
#include <QByteArray>
#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <vector>

#include "Toolkit.h"

class QMenuBar;
class QObject;
class QSortFilterProxyModel;
class QTreeView;
class QWidget;

// ---- records behind the references ---------------------------------------------------

struct ToolkitFab {
    QByteArray description;
};

class ItemDataModel;

enum ControlKind { kControlPlain, kControlButton, kControlListView };

struct ToolkitControl {
    ControlID controlID;
    ControlKind kind;
    QPointer<QWidget> widget;
    ItemDataModel *model;  // list views: owned by the view
    QSortFilterProxyModel *proxy;
};

struct ToolkitWindow {
    QPointer<QWidget> widget;
    std::vector<ToolkitControl *> controls;
    QObject *closeWatcher;
};

struct ToolkitItemData {
    PLStringRef text;  // retained; null when the callback set nothing
};

struct ToolkitEvent {
    uint32_t eventClass;
    uint32_t eventKind;
    HICommand command;
};

struct ToolkitHandlerEntry {
    EventHandlerUPP handler;
    std::vector<EventTypeSpec> types;
    void *userData;
};

struct ToolkitAlert {
    AlertType kind;
    QString message;
    QString explanation;
    AlertStdPLStringAlertParamRec param;
    QString buttonTexts[3];  // OK, cancel, other; empty: no such button
};

// The chooser's dialog (Chooser.cpp). Its action button chooses a selected folder
// as it does a file, so the button keeps the one label it was given: Qt's dialog
// would show "Open" while a folder is selected (a double click still opens it).
class ChooserDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    void Finish(int result) { done(result); }
    void accept() override;
    // Sets the action button's label and keeps it whatever is selected.
    void KeepAcceptLabel(const QString &label);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void RestoreAcceptLabel();
    QString acceptLabel;
    QPointer<QAbstractButton> acceptButton;
};

struct ToolkitChooser {
    NavDialogCreationOptions options;
    QString windowTitle, actionButtonLabel, cancelButtonLabel, message;
    NavEventUPP eventProc;
    void *clientData;
    QPointer<ChooserDialog> dialog;
    NavUserAction userAction;
    QStringList chosenPaths;
};

struct ToolkitEventTarget {
    int unused;
};

// ---- shared state --------------------------------------------------------------------

// Every window made and not yet disposed of, in the order made (Windows.cpp).
extern std::vector<ToolkitWindow *> &gWindows;
// The test seams' observers; null when none is installed (TestSeams.cpp).
extern ToolkitAlertObserver gAlertObserver;
extern void *gAlertObserverRefcon;
extern ToolkitChooserObserver gChooserObserver;
extern void *gChooserObserverRefcon;
extern ToolkitCursorObserver gCursorObserver;
extern void *gCursorObserverRefcon;

// ---- helpers (Application.cpp) -------------------------------------------------------

// Makes the application object when the program has none. Qt ends the process
// when it cannot reach a display, so the lack of one is found out first.
OSStatus EnsureApplication(void);
// A four-character code from its text form: exactly four Latin-1 characters.
Boolean FourCharCodeFromText(const QString &text, FourCharCode *code);
QString StringFromPL(PLStringRef string);
// A file URL's text and, on the next line, the path it names (ListView.cpp).
QString FileURLToolTip(PLStringRef text);
// Connects every action and button under root that carries a command ID, once.
void ConnectCommands(QObject *root);

// ---- helpers (Interface.cpp) ---------------------------------------------------------

// Builds the whole form of a description; the caller deletes it.
QWidget *LoadForm(const QByteArray &description);
QWidget *FindNamedWidget(QWidget *form, const QString &name);
// Builds the form of fab's description and finds the widget called name in it (the
// form itself or one of its children). The caller deletes *outForm, also on failure.
OSStatus LoadNamedWidget(FabRef fab, PLStringRef name, QWidget **outForm, QWidget **outWidget);
// Gives a main window the installed menu bar, when there is one.
void InstallMenuBarIn(ToolkitWindow *window);

// ---- helpers (ListView.cpp) ----------------------------------------------------------

// Makes view a list view when its form gives it columns; false when it gives none.
Boolean SetUpListView(QTreeView *view, ToolkitControl *control);
Boolean IsListView(ControlRef control);
