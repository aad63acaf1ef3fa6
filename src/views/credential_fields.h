#pragma once

class QFormLayout;
class QLineEdit;
class QWidget;

// A dialog's login and password edits, laid out alike wherever the program
// asks for them: "Логин:" and "Пароль:" in a form, the password shown only
// while it is typed. The edits are found by their names "loginEdit" and
// "passwordEdit".
struct CredentialFields {
    QLineEdit* login = nullptr;
    QLineEdit* password = nullptr;
    QFormLayout* form = nullptr; // for the caller to place
};

CredentialFields makeCredentialFields(QWidget* parent);
