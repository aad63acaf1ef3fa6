#pragma once

#include <vector>

#include <QDialog>

#include "registry/credential_list.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// "Список паролей": the ordered pairs a batch tries on a camera that
// refuses its row's pair. A row of the table is a login edit and a password
// edit (shown only while edited, as everywhere); "Добавить", "Удалить",
// "Выше" and "Ниже" act on the current row. Rows left wholly empty are
// dropped; OK waits until every other row has a login, and neither edit a
// tab in the login or a line break. UI thread.
class CredentialListDialog : public QDialog {
    Q_OBJECT
public:
    // `kept`: whether the list will be kept in the keyring, or only while
    // the program runs.
    CredentialListDialog(QWidget* parent, const std::vector<LoginPair>& pairs, bool kept);
    Q_DISABLE_COPY(CredentialListDialog)

    // The pairs as they stand, in order.
    std::vector<LoginPair> pairs() const;

    QTableWidget* table() const { return table_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addRow(const LoginPair& pair);
    void moveCurrent(int by);
    void check();

    QTableWidget* table_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* down_ = nullptr;
};
