#include "views/credential_fields.h"

#include <QFormLayout>
#include <QLineEdit>

CredentialFields makeCredentialFields(QWidget* parent) {
    CredentialFields f;
    f.login = new QLineEdit(parent);
    f.login->setObjectName(QStringLiteral("loginEdit"));
    f.password = new QLineEdit(parent);
    f.password->setObjectName(QStringLiteral("passwordEdit"));
    f.password->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    f.form = new QFormLayout;
    f.form->addRow(QStringLiteral("Логин:"), f.login);
    f.form->addRow(QStringLiteral("Пароль:"), f.password);
    return f;
}
