#include "views/credential_list_dialog.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "views/plain_text.h"

namespace {

constexpr int kLoginColumn = 0;
constexpr int kPasswordColumn = 1;

QLineEdit* editAt(const QTableWidget* table, int row, int column) {
    return qobject_cast<QLineEdit*>(table->cellWidget(row, column));
}

LoginPair pairAt(const QTableWidget* table, int row) {
    return {editAt(table, row, kLoginColumn)->text().toStdString(),
            editAt(table, row, kPasswordColumn)->text().toStdString()};
}

bool empty(const LoginPair& pair) {
    return pair.login.empty() && pair.password.empty();
}

} // namespace

CredentialListDialog::CredentialListDialog(QWidget* parent, const std::vector<LoginPair>& pairs,
                                           bool kept)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Список паролей"));
    setMinimumWidth(460);
    auto* note = plainLabel(
        QStringLiteral("Если камера не принимает логин и пароль своей строки, опрос пробует "
                       "пары списка по порядку: не больше трёх входов на камеру, с паузой в "
                       "секунду. Камеру, которая отказала трижды за пять минут, программа до "
                       "конца этих пяти минут не трогает. Подошедшая пара записывается в "
                       "строку."),
        this);
    note->setWordWrap(true);
    auto* where = plainLabel(kept ? QStringLiteral("Список хранится в связке ключей.")
                                  : QStringLiteral("Связка ключей недоступна: список действует "
                                                   "до закрытия программы."),
                             this);
    where->setObjectName(QStringLiteral("whereKept"));

    table_ = new QTableWidget(0, 2, this);
    table_->setObjectName(QStringLiteral("pairs"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Логин"), QStringLiteral("Пароль")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);

    auto* add = new QPushButton(QStringLiteral("Добавить"), this);
    add->setObjectName(QStringLiteral("bAdd"));
    remove_ = new QPushButton(QStringLiteral("Удалить"), this);
    remove_->setObjectName(QStringLiteral("bRemove"));
    up_ = new QPushButton(QStringLiteral("Выше"), this);
    up_->setObjectName(QStringLiteral("bUp"));
    down_ = new QPushButton(QStringLiteral("Ниже"), this);
    down_->setObjectName(QStringLiteral("bDown"));
    for (QPushButton* b : {add, remove_, up_, down_})
        b->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] {
        addRow({});
        table_->setCurrentCell(table_->rowCount() - 1, kLoginColumn);
        editAt(table_, table_->rowCount() - 1, kLoginColumn)->setFocus();
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        const int row = table_->currentRow();
        if (row >= 0)
            table_->removeRow(row);
        check();
    });
    connect(up_, &QPushButton::clicked, this, [this] { moveCurrent(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { moveCurrent(1); });
    connect(table_, &QTableWidget::currentCellChanged, this, [this] { check(); });

    auto* rowButtons = new QVBoxLayout;
    for (QPushButton* b : {add, remove_, up_, down_})
        rowButtons->addWidget(b);
    rowButtons->addStretch();
    auto* middle = new QHBoxLayout;
    middle->addWidget(table_, 1);
    middle->addLayout(rowButtons);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addLayout(middle, 1);
    layout->addWidget(where);
    layout->addWidget(buttons);
    // The rows come last: each checks the buttons.
    for (const LoginPair& pair : pairs)
        addRow(pair);
    check();
}

void CredentialListDialog::addRow(const LoginPair& pair) {
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* login = new QLineEdit(QString::fromStdString(pair.login));
    auto* password = new QLineEdit(QString::fromStdString(pair.password));
    password->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    // An edit that takes the focus makes its row the current one.
    for (QLineEdit* edit : {login, password}) {
        connect(edit, &QLineEdit::textChanged, this, [this] { check(); });
        edit->installEventFilter(this);
    }
    table_->setCellWidget(row, kLoginColumn, login);
    table_->setCellWidget(row, kPasswordColumn, password);
    check();
}

bool CredentialListDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        for (int row = 0; row < table_->rowCount(); ++row) {
            for (const int column : {kLoginColumn, kPasswordColumn}) {
                if (editAt(table_, row, column) == watched && table_->currentRow() != row)
                    table_->setCurrentCell(row, column);
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Swaps the current row's texts with its neighbour's: the edits stay put.
void CredentialListDialog::moveCurrent(int by) {
    const int row = table_->currentRow();
    const int to = row + by;
    if (row < 0 || to < 0 || to >= table_->rowCount())
        return;
    for (const int column : {kLoginColumn, kPasswordColumn}) {
        QLineEdit* a = editAt(table_, row, column);
        QLineEdit* b = editAt(table_, to, column);
        const QString text = a->text();
        a->setText(b->text());
        b->setText(text);
    }
    table_->setCurrentCell(to,
                           table_->currentColumn() < 0 ? kLoginColumn : table_->currentColumn());
    check();
}

void CredentialListDialog::check() {
    bool fine = true;
    for (int row = 0; row < table_->rowCount(); ++row) {
        const LoginPair pair = pairAt(table_, row);
        fine = fine && (empty(pair) || fitsOneLine(pair));
    }
    ok_->setEnabled(fine);
    const int row = table_->currentRow();
    remove_->setEnabled(row >= 0);
    up_->setEnabled(row > 0);
    down_->setEnabled(row >= 0 && row + 1 < table_->rowCount());
}

std::vector<LoginPair> CredentialListDialog::pairs() const {
    std::vector<LoginPair> out;
    for (int row = 0; row < table_->rowCount(); ++row) {
        LoginPair pair = pairAt(table_, row);
        if (!empty(pair))
            out.push_back(std::move(pair));
    }
    return out;
}
