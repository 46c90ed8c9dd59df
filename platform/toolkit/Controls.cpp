// Controls: finding them by ID, and the value of a checkbox. See Toolkit.h.
#include <QAbstractButton>

#include "ToolkitPrivate.h"

// ---- controls ------------------------------------------------------------------------

OSStatus GetControlByID(WindowRef window, const ControlID *controlID, ControlRef *outControl) {
    OSStatus err = noErr;
    ControlRef found = nullptr;

    if (window == nullptr || controlID == nullptr || outControl == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        for (ToolkitControl *control : window->controls) {
            // The first match in the window's list wins if two controls share an ID. A control
            // whose widget has been destroyed is passed over.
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

int32_t GetControlValue(ControlRef control) {
    // The result is also 0 for a null control, another kind of control, a destroyed widget or a
    // button that cannot be checked, so 0 alone does not prove an unchecked box.
    int32_t value = 0;
    if (control != nullptr && control->kind == kControlButton && control->widget != nullptr) {
        // The cast is not checked at run time; it relies on kControlButton being given only to
        // controls whose widget is a QAbstractButton.
        QAbstractButton *button = static_cast<QAbstractButton *>(control->widget.data());
        value = button->isCheckable() && button->isChecked() ? 1 : 0;
    }
    return value;
}

void SetControlValue(ControlRef control, int32_t value) {
    if (control != nullptr && control->kind == kControlButton && control->widget != nullptr) {
        QAbstractButton *button = static_cast<QAbstractButton *>(control->widget.data());
        if (button->isCheckable()) {
            // Any nonzero value checks the box, so 2 or -1 reads back as 1.
            button->setChecked(value != 0);
        }
    }
}
