// The Qt objects behind the toolkit's references, for tests and benchmarks that
// drive or inspect the real widgets. Programs use Toolkit.h only.
#pragma once

#include "Toolkit.h"

class QWidget;
class QAbstractItemView;

QWidget *ToolkitGetWindowWidget(WindowRef window);
QWidget *ToolkitGetControlWidget(ControlRef control);
// The list view of a list-view control, or null for another kind of control.
QAbstractItemView *ToolkitGetListView(ControlRef control);
// The row ID of the row shown at a view position (0 is the top row), or 0.
DataBrowserItemID ToolkitGetItemAtViewRow(ControlRef browser, int viewRow);
// The chooser's dialog while it is open, else null.
QWidget *ToolkitGetChooserWidget(NavDialogRef chooser);
// Asks the list view's item-data callback for one cell, as the view does when it
// draws it. On 0, *outText holds the text that the callback set (retained: the
// caller releases it) or null when it set none.
OSStatus ToolkitAskItemData(ControlRef browser, DataBrowserItemID item,
                            DataBrowserPropertyID property, PLStringRef *outText);
