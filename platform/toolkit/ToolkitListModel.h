// The list view's model: a table of row IDs whose cells come from the program's
// item-data callback. Private to the toolkit.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <unordered_map>
#include <vector>

#include "ToolkitPrivate.h"

class ItemDataModel : public QAbstractTableModel {
public:
    ItemDataModel(QObject *parent, ToolkitControl *control,
                  const std::vector<DataBrowserPropertyID> &columns, const QStringList &titles,
                  const QStringList &toolTips)
        : QAbstractTableModel(parent),
          control(control),
          columns(columns),
          titles(titles),
          toolTips(toolTips) {}

    // A valid parent means a cell, and cells of a table have no children, so the count is 0 for
    // it; columnCount answers the same way.
    int rowCount(const QModelIndex &parent) const override {
        return parent.isValid() ? 0 : (int)rows.size();
    }
    int columnCount(const QModelIndex &parent) const override {
        return parent.isValid() ? 0 : (int)columns.size();
    }

    QVariant data(const QModelIndex &index, int role) const override {
        QVariant value;
        // A cell's tooltip is its whole text, for the text that is cut to fit; in a
        // "fileURL" column, also the path that the URL names.
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && callback != nullptr &&
            index.isValid() &&
            index.row() < (int)rows.size() && index.column() < (int)columns.size()) {
            ToolkitItemData itemData = {nullptr};
            (void)callback(control, rows[index.row()], columns[index.column()], &itemData, false);
            if (itemData.text != nullptr) {
                bool fileURL = role == Qt::ToolTipRole && index.column() < toolTips.size() &&
                               toolTips.at(index.column()) == QStringLiteral("fileURL");
                value = fileURL ? FileURLToolTip(itemData.text) : StringFromPL(itemData.text);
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

    // The reset makes attached views ask for every cell again, since a new callback may give other
    // text for the same rows.
    void SetCallback(DataBrowserItemDataUPP newCallback) {
        beginResetModel();
        callback = newCallback;
        endResetModel();
    }

    // Both containers are emptied inside one reset, so no view sees rows without their index.
    void RemoveAll() {
        beginResetModel();
        rows.clear();
        rowOfItem.clear();
        endResetModel();
    }

    // Adds the items below the existing rows. With 3 rows present and a count of 2, Qt is told of
    // rows 3 to 4, and the new items are indexed as 3 and 4.
    void Append(uint32_t count, const DataBrowserItemID *items) {
        int first = (int)rows.size();
        beginInsertRows(QModelIndex(), first, first + (int)count - 1);
        rows.insert(rows.end(), items, items + count);
        for (uint32_t index = 0; index < count; index++) {
            rowOfItem.emplace(items[index], first + (int)index);
        }
        endInsertRows();
    }

    // An ID that is not in the table is ignored, without any signal to the views.
    void RemoveItem(DataBrowserItemID item) {
        auto found = rowOfItem.find(item);
        if (found != rowOfItem.end()) {
            int row = found->second;
            beginRemoveRows(QModelIndex(), row, row);
            rows.erase(rows.begin() + row);
            rowOfItem.erase(found);
            // Rows below the removed one move up, so their index entries must follow. With items
            // 10, 20, 30, removing 20 (row 1) changes the entry of 30 from 2 to 1. This visits the
            // whole map on each removal.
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
    QStringList toolTips;  // per column: "text" (or nothing) or "fileURL"
    DataBrowserItemDataUPP callback = nullptr;
    std::vector<DataBrowserItemID> rows;  // in the order they were added
    std::unordered_map<DataBrowserItemID, int> rowOfItem;
};
