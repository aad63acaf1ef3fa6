#pragma once

#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

// Texts that may hold what a camera chose (addresses, names, statuses) or a
// file's name are shown as they are. QMessageBox and QLabel guess rich text
// from the text itself: "<b>10.0.0.1</b>" would be drawn bold, and an <img>
// or a link would make the box load or offer what the sender named.

// A modal box like QMessageBox's static functions, its text plain. Returns
// the button pressed, Cancel when the box was closed otherwise. UI thread.
QMessageBox::StandardButton showPlainBox(QWidget* parent, QMessageBox::Icon icon,
                                         const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A label that never reads its text as markup.
QLabel* plainLabel(const QString& text = QString(), QWidget* parent = nullptr);
