#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// "Логин и пароль": one login and password for every ticked row. The
// password edit shows what is typed only while it is edited, and the
// dialog never starts with a stored password in it. UI thread.
class CredentialsDialog : public QDialog {
    Q_OBJECT
public:
    // `rows`: the ticked rows it will set, `hidden` of them hidden by the
    // filter; `login`: the login to start with (the rows', when they share one).
    CredentialsDialog(QWidget* parent, int rows, int hidden, const QString& login);
    Q_DISABLE_COPY(CredentialsDialog)

    QString login() const;
    QString password() const;

private:
    QLineEdit* login_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* ok_ = nullptr;
};
