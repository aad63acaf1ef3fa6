#include "views/ranges_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "views/plain_text.h"

RangesDialog::RangesDialog(QWidget* parent, const QStringList& ranges, Save save)
    : QDialog(parent)
    , save_(std::move(save)) {
    setWindowTitle("Диапазоны сканирования");
    auto* hint = new QLabel("По одному в строке: сеть (10.20.0.0/16), диапазон "
                            "(10.30.1.10-10.30.1.200) или адрес (10.30.1.5).");
    hint->setWordWrap(true);
    text = new QPlainTextEdit;
    text->setPlainText(ranges.join('\n'));
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &RangesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RangesDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(text);
    layout->addWidget(buttons);
    resize(420, 320);
}

void RangesDialog::accept() {
    const QString refusal = save_ ? save_(text->toPlainText().split('\n')) : QString();
    if (!refusal.isEmpty()) {
        // The line comes back as typed: the box shows it as text.
        showPlainBox(this, QMessageBox::Warning, windowTitle(), refusal);
        return;
    }
    QDialog::accept();
}
