#pragma once

#include <functional>

#include <QDialog>
#include <QString>
#include <QStringList>

class QDialogButtonBox;
class QPlainTextEdit;

// "Диапазоны сканирования": the address ranges "Сканировать" sweeps, one per
// line. OK hands the lines to `save`, which checks them and keeps them;
// what it returns, when not empty, is told in a box and the dialog stays
// open with the text as typed. Cancel keeps nothing. UI thread only.
class RangesDialog : public QDialog {
    Q_OBJECT
public:
    // The lines as typed; an empty answer means they were saved.
    using Save = std::function<QString(const QStringList& lines)>;

    RangesDialog(QWidget* parent, const QStringList& ranges, Save save);
    Q_DISABLE_COPY(RangesDialog)

    QPlainTextEdit* text = nullptr;
    QDialogButtonBox* buttons = nullptr;

public slots:
    void accept() override;

private:
    Save save_;
};
