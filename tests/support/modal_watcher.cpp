#include "modal_watcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace quelt::test {

namespace {
QString kindOf(const QMessageBox* box) {
    switch (box->icon()) {
    case QMessageBox::Critical:
        return "critical";
    case QMessageBox::Warning:
        return "warning";
    case QMessageBox::Information:
        return "information";
    case QMessageBox::Question:
        return "question";
    default:
        return "other";
    }
}
} // namespace

ModalWatcher::ModalWatcher(QObject* parent)
    : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, &ModalWatcher::poll);
    timer_.start(5);
}

void ModalWatcher::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen_.append({kindOf(box), box->windowTitle(), box->text(), box->textFormat()});
        if (box->icon() == QMessageBox::Question) {
            if (QAbstractButton* b = box->button(questionAnswer_)) {
                b->click();
                return;
            }
        }
        QAbstractButton* def = box->defaultButton();
        box->done(def ? box->standardButton(def) : QMessageBox::Ok);
        return;
    }
    if (auto* dlg = qobject_cast<QFileDialog*>(modal)) {
        seen_.append({"file", dlg->windowTitle(), dlg->nameFilters().join(";;")});
        const QString path = files_.isEmpty() ? QString() : files_.dequeue();
        if (path.isEmpty()) {
            dlg->reject();
        } else {
            // The name typed in full: selectFile() leaves the name field empty
            // when the dialog opens in a folder that is gone (the last one
            // visited, a test's temporary folder), and accept() then only
            // changes folders.
            if (auto* name = dlg->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(path);
            else
                dlg->selectFile(path);
            QMetaObject::invokeMethod(dlg, "accept", Qt::DirectConnection);
        }
        return;
    }
    if (modal != lastOther_ && other_) {
        lastOther_ = modal;
        seen_.append({"other", modal->windowTitle(), QString()});
        other_(modal);
    }
}

bool ModalWatcher::waitForSeen(int count, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (seen_.size() < count && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return seen_.size() >= count;
}

} // namespace quelt::test
