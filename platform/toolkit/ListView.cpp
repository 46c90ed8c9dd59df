// The list view: a QTreeView over a QSortFilterProxyModel over ItemDataModel.
// See Toolkit.h.
#include <QFile>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include "ToolkitListModel.h"

static const char *const kColumnPropertyIDsProperty = "columnPropertyIDs";
static const char *const kColumnTitlesProperty = "columnTitles";
static const char *const kColumnWidthsProperty = "columnWidths";
static const char *const kColumnToolTipsProperty = "columnToolTips";

// The URL as it is shown and, on the next line, the path it names, its bytes
// decoded as file names are; the text alone when it is no file URL.
QString FileURLToolTip(PLStringRef text) {
    QString toolTip = StringFromPL(text);
    PLURLRef url = PLURLCreateWithString(nullptr, text);
    PLIndex count = 0;
    const UInt8 *path = url != nullptr ? PLURLGetFileSystemBytes(url, &count) : nullptr;
    if (path != nullptr) {
        toolTip += QLatin1Char('\n') + QFile::decodeName(QByteArray((const char *)path, count));
    }
    if (url != nullptr) {
        PLRelease(url);
    }
    return toolTip;
}

// Makes view a list view when its form gives it columns; false when it gives none.
Boolean SetUpListView(QTreeView *view, ToolkitControl *control) {
    const QStringList idTexts = view->property(kColumnPropertyIDsProperty).toStringList();
    const QStringList titles = view->property(kColumnTitlesProperty).toStringList();
    const QStringList widths = view->property(kColumnWidthsProperty).toStringList();
    const QStringList toolTips = view->property(kColumnToolTipsProperty).toStringList();
    std::vector<DataBrowserPropertyID> columns;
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
        ItemDataModel *model = new ItemDataModel(view, control, columns, titles, toolTips);
        QSortFilterProxyModel *proxy = new QSortFilterProxyModel(view);
        proxy->setSourceModel(model);
        proxy->sort(-1);  // rows in the order they were added until the user sorts
        view->header()->setSortIndicator(-1, Qt::AscendingOrder);
        view->setModel(proxy);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // A width is a number of pixels, "stretch" (the column takes the free width)
        // or "fit" (as wide as its texts and title).
        QHeaderView *header = view->header();
        if (widths.contains(QStringLiteral("stretch")) || widths.contains(QStringLiteral("fit"))) {
            header->setStretchLastSection(false);
        }
        for (int column = 0; column < widths.size() && column < (int)columns.size(); column++) {
            const QString &width = widths.at(column);
            if (width == QStringLiteral("stretch")) {
                header->setSectionResizeMode(column, QHeaderView::Stretch);
            } else if (width == QStringLiteral("fit")) {
                header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
            } else if (width.toInt() > 0) {
                header->resizeSection(column, width.toInt());
            }
        }
        control->kind = kControlListView;
        control->model = model;
        control->proxy = proxy;
    }
    return ok;
}

// ---- the list view -------------------------------------------------------------------

Boolean IsListView(ControlRef control) {
    // The widget is checked as well as the kind because the proxy is a child of the view and is
    // destroyed with it.
    return control != nullptr && control->kind == kControlListView && control->widget != nullptr;
}

DataBrowserItemDataUPP NewDataBrowserItemDataUPP(DataBrowserItemDataProcPtr procedure) {
    return procedure;
}

OSStatus InitDataBrowserCallbacks(DataBrowserCallbacks *callbacks) {
    OSStatus err = noErr;
    // The version is input here: the caller has to set it to 0 before the call.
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
        // Retained before the old text is released, so that passing the text already stored cannot
        // free it in between. The caller keeps its own reference.
        PLRetain(text);
        if (itemData->text != nullptr) {
            PLRelease(itemData->text);
        }
        itemData->text = text;
    }
    return err;
}

OSStatus AddDataBrowserItems(ControlRef browser, DataBrowserItemID container, uint32_t numItems,
                             const DataBrowserItemID *items,
                             DataBrowserPropertyID preSortProperty) {
    OSStatus err = noErr;
    std::unordered_map<DataBrowserItemID, int> given;

    (void)preSortProperty;  // rows keep the order they were added in
    if (!IsListView(browser)) {
        // Rows are counted in a signed 32-bit int on Qt's side, so the total is capped: with 10
        // rows present, at most 2147483637 more are accepted. Subtracting, not adding, keeps the
        // test itself from overflowing.
        err = kToolkitErrWrongControlKind;
    } else if (container != kDataBrowserNoItem || (numItems > 0 && items == nullptr) ||
               numItems > (uint32_t)INT32_MAX - browser->model->rows.size()) {
        err = kStatusParamError;
    }
    if (err == noErr && numItems > 0) {
        given.reserve(numItems);
        // The whole batch is checked before a row is added, so a refused call changes nothing. The
        // IDs 1, 2, 1 fail at the third entry through given, and an ID already in the list fails
        // through rowOfItem. This keeps one row per ID.
        for (uint32_t index = 0; err == noErr && index < numItems; index++) {
            if (items[index] == kDataBrowserNoItem ||
                browser->model->rowOfItem.count(items[index]) > 0 ||
                !given.emplace(items[index], 0).second) {
                err = kStatusParamError;
            }
        }
        if (err == noErr) {
            browser->model->Append(numItems, items);
        }
    }
    return err;
}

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
            // A count of 0 has two meanings: with a null array it clears the list, with a non-null
            // array it removes nothing.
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
            // The selection works in view rows, so the model row is mapped first: an item added
            // first may stand in view row 4 after a sort. An unknown item counts as not selected.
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
