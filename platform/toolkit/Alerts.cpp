// Alerts: modal message boxes. See Toolkit.h.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "ToolkitPrivate.h"

// ---- alerts --------------------------------------------------------------------------

static QString StringFromPascal(ConstStr255Param text) {
    QString result;
    if (text != nullptr) {
        // Byte 0 holds the length, so the text starts at byte 1 and needs no terminator: the bytes
        // 2, 'O', 'K' give "OK". A null pointer skips this and gives an empty string, which is how
        // StandardAlert can go without an explanation.
        result = QString::fromUtf8((const char *)text + 1, text[0]);
    }
    return result;
}

// The marker kAlertDefaultOKText is recognised by its pointer value, so it is tested before the
// text is read. It selects the standard label of whichever button is asked for, not just of OK. A
// null text gives an empty string, and RunAlert then leaves that button out.
static QString ButtonText(PLStringRef text, const char *standard) {
    QString result;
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
    // The order matches buttonTexts and the item numbers: index 0 is item 1, index 1 is item 2 and
    // index 2 is item 3.
    static const QMessageBox::ButtonRole roles[3] = {
        QMessageBox::AcceptRole, QMessageBox::RejectRole, QMessageBox::DestructiveRole};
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
    // A button without text leaves its slot null and the later ones keep their places. With only
    // the first and third texts set, the third button still answers 3.
    for (int index = 0; index < 3; index++) {
        if (!alert->buttonTexts[index].isEmpty()) {
            buttons[index] = box.addButton(alert->buttonTexts[index], roles[index]);
        }
    }
    // Item numbers count from 1. A defaultButton of 2 becomes index 1; 0, a number above 3 or a
    // button that was left out falls back to the first button.
    int defaultIndex = alert->param.defaultButton - 1;
    if (defaultIndex < 0 || defaultIndex > 2 || buttons[defaultIndex] == nullptr) {
        defaultIndex = 0;
    }
    if (buttons[defaultIndex] != nullptr) {
        box.setDefaultButton(buttons[defaultIndex]);
    }
    // Unlike the default button, this has no fallback: a cancelButton of 0 becomes -1 and no
    // escape button is set here.
    int cancelIndex = alert->param.cancelButton - 1;
    if (cancelIndex >= 0 && cancelIndex <= 2 && buttons[cancelIndex] != nullptr) {
        box.setEscapeButton(buttons[cancelIndex]);
    }
    if (gAlertObserver != nullptr) {
        ToolkitAlertObserver observer = gAlertObserver;
        void *refcon = gAlertObserverRefcon;
        // The zero timer is queued before exec and fires once the box runs its own event loop, so
        // the observer sees the alert while it is open. The box is the timer's context, which ties
        // the captured reference to the box's lifetime.
        QTimer::singleShot(0, &box, [&box, alert, observer, refcon]() {
            // These come from the alert and not from the box, so carriage returns are still in
            // them. The byte arrays are local to the lambda: the observer must copy any text that
            // it wants to keep.
            QByteArray message = alert->message.toUtf8();
            QByteArray explanation = alert->explanation.toUtf8();
            observer(alert->kind, message.constData(), explanation.constData(), refcon);
            if (box.defaultButton() != nullptr) {
                // With an observer set, the alert answers itself: the click ends exec and the
                // default button's item is returned.
                box.defaultButton()->click();
            } else {
                box.done(0);
            }
        });
    }
    box.exec();
    // If the box closes without one of our buttons being clicked, nothing matches and the answer
    // stays 0.
    for (int index = 0; index < 3; index++) {
        if (buttons[index] != nullptr && box.clickedButton() == buttons[index]) {
            itemHit = (DialogItemIndex)(index + 1);
        }
    }
    return itemHit;
}

// Builds the alert on the stack, with a single OK button, and blocks until it is answered. Custom
// parameters are not supported, so a non-null param is refused. On an error outItemHit is left
// untouched.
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

// Only prepares the alert; RunStandardAlert shows it. The caller owns the result until it passes
// it to RunStandardAlert or DisposeDialog. A null param gives a single OK button, while a param
// must have version 1 and ask for no help button.
OSStatus CreateStandardAlert(AlertType alertType, PLStringRef error, PLStringRef explanation,
                             const AlertStdPLStringAlertParamRec *param, DialogRef *outAlert) {
    OSStatus err = noErr;
    ToolkitAlert *alert = nullptr;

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
        alert->param.defaultText = nullptr;  // the texts are copied above
        alert->param.cancelText = nullptr;
        alert->param.otherText = nullptr;
        *outAlert = alert;
    }
    return err;
}

// Takes over the alert and disposes of it on every path, even when a filterProc makes the call
// fail. The caller must not run or dispose of the same reference again.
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
    DisposeDialog(alert);
    return err;
}

void DisposeDialog(DialogRef alert) {
    delete alert;
}
