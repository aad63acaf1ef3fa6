/*
 * Sets the text format to plain before a box is run or a label is returned, so Qt doesn't guess it
 * from the content.
 */
#include "views/plain_text.h"

#include <QAbstractButton>
#include <QLabel>

QMessageBox::StandardButton showPlainBox(QWidget* parent, QMessageBox::Icon icon,
                                         const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // Here -1 means the box ended without a button to report.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}
