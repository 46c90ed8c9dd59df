// The test seams of Toolkit.h and ToolkitQt.h.
#include <QSortFilterProxyModel>
#include <QTreeView>

#include "ToolkitListModel.h"
#include "ToolkitQt.h"

// Holds the observers that toolkit code reports to and gives tests access to the Qt objects behind
// the toolkit's references. There is one observer of each kind, so setting one replaces the last,
// and null switches it off. With a chooser observer set, NavDialogRun lets it answer the dialog in
// the user's place.
ToolkitAlertObserver gAlertObserver = nullptr;
void *gAlertObserverRefcon = nullptr;
ToolkitChooserObserver gChooserObserver = nullptr;
void *gChooserObserverRefcon = nullptr;
ToolkitCursorObserver gCursorObserver = nullptr;
void *gCursorObserverRefcon = nullptr;

// ---- for tests -----------------------------------------------------------------------

void ToolkitSetAlertObserver(ToolkitAlertObserver observer, void *refcon) {
    gAlertObserver = observer;
    gAlertObserverRefcon = refcon;
}

void ToolkitSetChooserObserver(ToolkitChooserObserver observer, void *refcon) {
    gChooserObserver = observer;
    gChooserObserverRefcon = refcon;
}

void ToolkitSetCursorObserver(ToolkitCursorObserver observer, void *refcon) {
    gCursorObserver = observer;
    gCursorObserverRefcon = refcon;
}

QWidget *ToolkitGetWindowWidget(WindowRef window) {
    // Null for a null window and also for one whose widget has been destroyed.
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
        // The row is counted as shown, so it goes through the proxy: after a sort, view row 0 may
        // be model row 5. A row out of range gives kDataBrowserNoItem.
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
        // The text's reference passes to the caller, who has to release it; clearing the field
        // keeps the release below from taking it back. The text may be null if the callback
        // succeeded without setting one.
        itemData.text = nullptr;
    }
    // Reached with a text only when the callback set one and then failed.
    if (itemData.text != nullptr) {
        PLRelease(itemData.text);
    }
    return err;
}
