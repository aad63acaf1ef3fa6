#include "views/credentials_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/credential_fields.h"
#include "views/plain_text.h"

CredentialsDialog::CredentialsDialog(QWidget* parent, int rows, int hidden, const QString& login)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Логин и пароль"));
    QString what = QStringLiteral("Для отмеченных строк: %1.").arg(rows);
    if (hidden > 0)
        what += QStringLiteral(" Из них скрыты фильтром: %1.").arg(hidden);
    auto* note = plainLabel(what, this);

    const CredentialFields fields = makeCredentialFields(this);
    login_ = fields.login;
    login_->setText(login);
    password_ = fields.password;

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A camera takes no log-in without a login.
    auto check = [this] { ok_->setEnabled(!login_->text().isEmpty()); };
    connect(login_, &QLineEdit::textChanged, this, check);
    check();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addLayout(fields.form);
    layout->addWidget(buttons);
}

QString CredentialsDialog::login() const {
    return login_->text();
}

QString CredentialsDialog::password() const {
    return password_->text();
}
