#pragma once

#include <QStyledItemDelegate>

// The delegate of the table's widget columns. The table keeps a small set of
// row widgets and moves them from row to row as the view scrolls; Qt takes a
// widget into a cell only as an editor, so this delegate hands Qt the widget
// the table offers for the cell and gives none back to be destroyed. Cells
// are painted as by the default delegate. The widgets do their own work
// through their signals: nothing travels between them and the model, and
// Qt's editing keys (Tab, Enter, Escape) and focus loss do not close them.
class RowWidgetDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The widget that the next createEditor() returns, once; null clears it.
    void offer(QWidget* widget) { offered_ = widget; }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    mutable QWidget* offered_ = nullptr;
};
