// The file chooser: a non-native QFileDialog that reports through the event
// callback. See Toolkit.h.
#include <string.h>

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "ToolkitPrivate.h"
#include "platform/Files.h"

// Shows a Qt file dialog for a chooser record and reports the outcome through a callback.
// NavCreateChooseObjectDialog fills the record, NavDialogRun builds the dialog and returns without
// waiting, and the dialog's finished signal later leads to ChooserFinished, which stores the
// answer and then calls the callback. From then on NavDialogGetReply can turn the stored paths
// into file references. The record and the dialog are separate objects, and the dialog's handlers
// hold a bare pointer to the record, so disposal has to cut them off before the record goes.
static const char *const kDisposedProperty = "quarvelChooserDisposed";

// ---- the file chooser ----------------------------------------------------------------

void ChooserDialog::accept() {
    // In ExistingFile mode Qt's own accept() enters a selected folder instead of choosing it. A
    // single folder therefore ends the dialog here, while files and multiple selections still go
    // through Qt's checks.
    const QStringList files = selectedFiles();
    if (files.size() == 1 && QFileInfo(files.first()).isDir()) {
        done(QDialog::Accepted);
    } else {
        QFileDialog::accept();
    }
}

// Qt's dialog sets the button's text again each time the selection or the typed
// name changes. Our handlers run after Qt's (they are connected later), and the
// button's paint events are watched too, so no other text is ever shown.
void ChooserDialog::KeepAcceptLabel(const QString &label) {
    QDialogButtonBox *buttons = findChild<QDialogButtonBox *>();

    acceptLabel = label;
    setLabelText(QFileDialog::Accept, label);
    // The button is the standard Open one because the dialog stays in its default AcceptOpen mode;
    // in AcceptSave mode this lookup would find nothing and the label would no longer be kept.
    acceptButton = buttons != nullptr ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (acceptButton != nullptr) {
        acceptButton->installEventFilter(this);
    }
    for (QLineEdit *edit : findChildren<QLineEdit *>()) {
        connect(edit, &QLineEdit::textChanged, this, [this]() { RestoreAcceptLabel(); });
    }
    connect(this, &QFileDialog::currentChanged, this, [this]() { RestoreAcceptLabel(); });
    connect(this, &QFileDialog::directoryEntered, this, [this]() { RestoreAcceptLabel(); });
    RestoreAcceptLabel();
}

void ChooserDialog::RestoreAcceptLabel() {
    // The comparison also ends a cycle: setText() causes a repaint, and the paint event leads back
    // here through eventFilter(). With the text already right, nothing is set and the repainting
    // stops.
    if (acceptButton != nullptr && acceptButton->text() != acceptLabel) {
        acceptButton->setText(acceptLabel);
    }
}

bool ChooserDialog::eventFilter(QObject *watched, QEvent *event) {
    // A filter runs before the button sees the event, so the text is right by the time it is
    // drawn.
    if (watched == acceptButton && event->type() == QEvent::Paint) {
        RestoreAcceptLabel();
    }
    return QFileDialog::eventFilter(watched, event);
}

// Qt's dialog keeps its history, last folder and layout through QSettings of the
// organization "QtProject" in $XDG_CONFIG_HOME. The program keeps no settings and
// writes nothing but login items, so user-scope settings are pointed at a place
// where no file can be made: the dialog starts fresh each time and stores nothing.
static void KeepNoChooserSettings(void) {
    static bool done = false;
    if (!done) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("/dev/null"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QStringLiteral("/dev/null"));
        done = true;
    }
}

NavEventUPP NewNavEventUPP(NavEventProcPtr procedure) {
    // The UPP is the procedure pointer itself, so nothing is allocated and nothing has to be
    // freed.
    return procedure;
}

OSStatus NavGetDefaultDialogCreationOptions(NavDialogCreationOptions *outOptions) {
    OSStatus err = noErr;
    if (outOptions == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        // Zeroing leaves the text and parent pointers null, so a caller fills in only what it
        // needs. The modality set below needs no parent window and so passes the check at
        // creation.
        memset(outOptions, 0, sizeof(*outOptions));
        outOptions->version = 0;
        outOptions->optionFlags = 0;
        outOptions->location = {-1, -1};
        outOptions->modality = kWindowModalityAppModal;
    }
    return err;
}

OSStatus NavCreateChooseObjectDialog(const NavDialogCreationOptions *inOptions,
                                     NavEventUPP inEventProc, NavPreviewUPP inPreviewProc,
                                     NavObjectFilterUPP inFilterProc, void *inClientData,
                                     NavDialogRef *outDialog) {
    // Only the record is made here; no window appears before NavDialogRun. On failure *outDialog
    // is left as it was. On success the caller owns the record and ends it with NavDialogDispose,
    // even if it was never run.
    OSStatus err = noErr;
    ToolkitChooser *chooser = nullptr;

    // Preview and filter procedures are refused, not silently ignored. A window-modal chooser
    // needs a parent with a living widget, since NavDialogRun follows parentWindow without another
    // check.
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
        // The struct copy takes the caller's string pointers without owning them. They are cleared
        // below so that the chooser cannot reach a string the caller has since released.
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

static void ChooserFinished(ToolkitChooser *chooser, Boolean chosen, const QStringList &paths) {
    // The event record lives on this stack frame, so a callback must not keep its address.
    NavCBRec record = {};
    // The outcome is stored before the callback runs, so the callback can already ask for the user
    // action and the reply.
    chooser->userAction = chosen ? kNavUserActionChoose : kNavUserActionCancel;
    chooser->chosenPaths = chosen ? paths : QStringList();
    record.context = chooser;
    record.window = chooser->options.parentWindow;
    record.userAction = chooser->userAction;
    if (chooser->dialog != nullptr) {
        chooser->dialog->hide();
    }
    if (chooser->eventProc != nullptr) {
        // Both values are copied first, so nothing below reads the chooser once the callbacks have
        // begun.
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

    // A chooser that has been run is refused for as long as its Qt dialog exists, even after a
    // cancel; asking again takes a new chooser.
    if (dialog == nullptr || dialog->dialog != nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        if (dialog->options.modality == kWindowModalityWindowModal) {
            parent = dialog->options.parentWindow->widget;
        }
        // Has to come before the dialog is constructed, because QSettings::setPath() does not
        // affect QSettings objects that already exist.
        KeepNoChooserSettings();
        fileDialog = new ChooserDialog(parent);
        // Has to come before KeepAcceptLabel, which searches the dialog's child widgets; a native
        // dialog would have no button box or line edit to find.
        fileDialog->setOption(QFileDialog::DontUseNativeDialog, true);
        fileDialog->setFileMode(QFileDialog::ExistingFile);
        fileDialog->setWindowTitle(dialog->windowTitle.isEmpty() ? QStringLiteral("Choose an Item")
                                                                 : dialog->windowTitle);
        fileDialog->KeepAcceptLabel(dialog->actionButtonLabel.isEmpty()
                                        ? QStringLiteral("Choose")
                                        : dialog->actionButtonLabel);
        if (!dialog->cancelButtonLabel.isEmpty()) {
            fileDialog->setLabelText(QFileDialog::Reject, dialog->cancelButtonLabel);
        }
        fileDialog->setWindowModality(parent != nullptr ? Qt::WindowModal
                                      : dialog->options.modality == kWindowModalityNone
                                          ? Qt::NonModal
                                          : Qt::ApplicationModal);
        // Set before open(), since the finished handler reaches the dialog through the record.
        dialog->dialog = fileDialog;
        ToolkitChooser *chooser = dialog;
        QObject::connect(fileDialog, &QDialog::finished, fileDialog, [chooser](int result) {
            ChooserDialog *shown = chooser->dialog;
            QStringList paths;
            if (result == QDialog::Accepted && shown != nullptr) {
                paths = shown->selectedFiles();
            }
            // Paths left by an observer replace the dialog's own selection. An empty list is still
            // a valid QVariant, so an answer with a count of 0 gives no paths and does not fall
            // back to the selection.
            QVariant answered = shown != nullptr ? shown->property("answeredPaths") : QVariant();
            if (answered.isValid()) {
                paths = answered.toStringList();
            }
            // Has to stay the last step, because the callback may delete the chooser.
            ChooserFinished(chooser, result == QDialog::Accepted, paths);
        });
        fileDialog->open();
        if (gChooserObserver != nullptr) {
            // Copied now, so that setting another observer before the timer fires does not change
            // who answers this dialog.
            ToolkitChooserObserver observer = gChooserObserver;
            void *refcon = gChooserObserverRefcon;
            // The timer fires from the event loop, after NavDialogRun has returned, so an
            // observer's answer arrives as late as a user's would. With the dialog as context, the
            // timer is dropped if the dialog is deleted first.
            QTimer::singleShot(0, fileDialog, [fileDialog, chooser, observer, refcon]() {
                ToolkitChooserAnswer answer = {};
                // NavDialogDispose deletes the record at once but the dialog only later, so the
                // timer can fire in between. The mark sits on the dialog because the record can no
                // longer be read then.
                if (fileDialog->property(kDisposedProperty).toBool()) {
                    return;  // disposed of before it could be answered
                }
                observer(chooser, &answer, refcon);
                if (answer.choose) {
                    QStringList paths;
                    // At most eight paths are taken: a count of 10 gives indexes 0 to 7, and a
                    // count of 0 or less gives none.
                    for (int32_t index = 0; index < answer.count && index < 8; index++) {
                        paths.append(QString::fromUtf8(answer.paths[index]));
                    }
                    // Stored before the dialog is finished, since the finished handler reads it.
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
    // The first path that cannot be made into a reference ends the loop and fails the whole reply;
    // outReply is then not written.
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
        // Hands the list to the caller, who frees it with NavDisposeReply. Without this line the
        // dispose below would free the list just given away; on failure that same dispose frees a
        // partly filled one.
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

void NavDialogDispose(NavDialogRef dialog) {
    if (dialog != nullptr) {
        if (dialog->dialog != nullptr) {
            dialog->dialog->setProperty(kDisposedProperty, true);
            // Cuts the finished handler, which holds a bare pointer to the record deleted below.
            // Disposing of an open chooser therefore ends it without calling the callback.
            dialog->dialog->disconnect();
            dialog->dialog->hide();
            // Deletion is put off because this may run inside the dialog's own finished signal,
            // from the callback.
            dialog->dialog->deleteLater();
        }
        delete dialog;
    }
}
