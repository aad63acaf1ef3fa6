/*
 * Lends a ready-made widget to Qt as a cell's editor, with the overrides that would destroy, fill
 * or read an editor left empty.
 */
#include "views/row_widget_delegate.h"

QWidget* RowWidgetDelegate::createEditor(QWidget*, const QStyleOptionViewItem&,
                                         const QModelIndex&) const {
    QWidget* widget = offered_;
    // Cleared so that one offer cannot put the same widget into two cells.
    offered_ = nullptr;
    return widget;
}

// The table owns its row widgets and decides when they go.
void RowWidgetDelegate::destroyEditor(QWidget*, const QModelIndex&) const {}

void RowWidgetDelegate::setEditorData(QWidget*, const QModelIndex&) const {}

void RowWidgetDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

bool RowWidgetDelegate::eventFilter(QObject*, QEvent*) {
    return false;
}
