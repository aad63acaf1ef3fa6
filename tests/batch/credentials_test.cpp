// Credentials at fleet scale through the real window: one pair for every
// ticked row, a list of pairs (kept in a private keyring) that finds a fleet
// of three password groups, cameras held back before they lock out. Counted
// at the simulated cameras; no password in any log line, box or report.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "app/form.h"
#include "base/log.h"
#include "batch_harness.h"
#include "camera/login_tries.h"
#include "core/credentials/credential_text.h"
#include "core/credentials/keyring.h"
#include "private_keyring.h"
#include "qtest_private_network_main.h"
#include "registry/credential_list.h"
#include "registry/devices.h"
#include "views/device_table.h"

using namespace std::chrono_literals;
using namespace batchtest;

namespace {

const LoginPair kFactory{"admin", "bexun"}; // what every row starts with
const LoginPair kSite{"admin", "site-Pw31"};
const LoginPair kOld{"admin", "old-Pw32"};
const LoginPair kNobody{"admin", "nobody-Pw33"};
const LoginPair kBulk{"installer", "bulk-Pw34"};
const std::vector<std::string> kSecrets{"site-Pw31", "old-Pw32", "nobody-Pw33", "bulk-Pw34"};

std::mutex linesMutex;
std::vector<std::string> lines;

void keepLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}

std::vector<std::string> tried(const camsim::Camera& camera) {
    static const std::map<std::string, std::string> names{{"admin:bexun", "factory"},
                                                          {"admin:site-Pw31", "site"},
                                                          {"admin:old-Pw32", "old"},
                                                          {"admin:nobody-Pw33", "nobody"}};
    std::vector<std::string> out;
    for (const auto& login : camera.record().logins) {
        const auto found = names.find(login.credentials);
        out.push_back(found == names.end() ? "(other)" : found->second);
    }
    return out;
}

QAction* menuEntry(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

QLineEdit* rowEdit(DeviceTable& table, int row, int column) {
    return qobject_cast<QLineEdit*>(table.cellWidget(row, column));
}

void clickOk(QWidget* dialog) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    QVERIFY(ok && ok->isEnabled());
    ok->click();
}

} // namespace

class CredentialsTest : public QObject, public BatchHarness {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void bulkDialogSetsEveryTickedRow_data();
    void bulkDialogSetsEveryTickedRow();
    void threePasswordGroupsFoundWithAListOfThreePairs();
    void aCameraThatLocksOutAfterFiveIsNeverLockedByTwoBatches();

private:
    void noSecretAnywhere();

    std::unique_ptr<quelt::test::PrivateKeyring> keyring_;
    std::shared_ptr<Keyring> ring_;
};

void CredentialsTest::initTestCase() {
    keyring_ = std::make_unique<quelt::test::PrivateKeyring>();
    QVERIFY2(keyring_->ready(), "no private session bus with gnome-keyring");
    // This process's keyring is the private one, before libsecret first looks.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(keyring_->address()));
    ring_ = Keyring::open();
    QVERIFY(ring_);
    setLogWriter(keepLine);
}

void CredentialsTest::init() {
    setUpWindow();
    window_->setKeyring(ring_);
    setCredentialList({});
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.clear();
    }
}

void CredentialsTest::cleanup() {
    noSecretAnywhere();
    tearDownWindow();
    setCredentialList({});
}

void CredentialsTest::cleanupTestCase() {
    setLogWriter(nullptr);
    ring_.reset();
    keyring_.reset();
}

void CredentialsTest::noSecretAnywhere() {
    std::lock_guard<std::mutex> lock(linesMutex);
    for (const std::string& secret : kSecrets) {
        for (const std::string& line : lines)
            QVERIFY2(line.find(secret) == std::string::npos, "a password in the log");
        for (const auto& seen : watcher_->seen())
            QVERIFY2(!seen.text.contains(QString::fromStdString(secret)), "a password in a box");
        QVERIFY(!window_->windowTitle().contains(QString::fromStdString(secret)));
    }
}

void CredentialsTest::bulkDialogSetsEveryTickedRow_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("OK sets the ticked rows") << true;
    QTest::newRow("Cancel sets nothing") << false;
}

// "Логин и пароль…" on the ticked rows; the unticked one keeps its pair,
// and the row edits show the new one at once.
void CredentialsTest::bulkDialogSetsEveryTickedRow() {
    QFETCH(bool, accept);
    const auto cams = addCameras(3);
    addEntries(cams);
    d.find(cams[1]->ip())->edit([](DeviceFields& f) { f.selected = false; });
    window_->ffredrawTable();

    bool handled = false;
    watcher_->setOtherHandler([&](QWidget* dialog) {
        handled = true;
        QCOMPARE(dialog->windowTitle(), QString("Логин и пароль"));
        auto* login = dialog->findChild<QLineEdit*>("loginEdit");
        auto* password = dialog->findChild<QLineEdit*>("passwordEdit");
        QVERIFY(login && password);
        // The ticked rows share their login; no password is shown, and
        // what is typed shows only while it is typed.
        QCOMPARE(login->text(), QString("admin"));
        QVERIFY(password->text().isEmpty());
        QCOMPARE(password->echoMode(), QLineEdit::PasswordEchoOnEdit);
        login->setText(QString::fromStdString(kBulk.login));
        password->setText(QString::fromStdString(kBulk.password));
        if (accept)
            clickOk(dialog);
        else
            qobject_cast<QDialog*>(dialog)->reject();
    });
    auto menu = window_->table->contextMenu();
    QAction* entry = menuEntry(*menu, "Логин и пароль…");
    QVERIFY(entry && entry->isEnabled());
    entry->trigger();
    QVERIFY(handled);

    for (int i = 0; i < 3; ++i) {
        const DevicePtr dev = d.find(cams[i]->ip());
        const bool set = accept && i != 1;
        const auto [login, passw] = dev->credentials();
        QCOMPARE(login, set ? kBulk.login : kFactory.login);
        QVERIFY(passw == (set ? kBulk.password : kFactory.password));
        // The row's own edits, as the operator sees them now.
        const int row = dev->tableid();
        QLineEdit* loginEdit = rowEdit(*window_->table, row, DeviceTable::ColLogin);
        QLineEdit* passwordEdit = rowEdit(*window_->table, row, DeviceTable::ColPassword);
        QVERIFY(loginEdit && passwordEdit);
        QCOMPARE(loginEdit->text(), QString::fromStdString(login));
        QVERIFY(passwordEdit->text() == QString::fromStdString(passw));
        QCOMPARE(passwordEdit->echoMode(), QLineEdit::PasswordEchoOnEdit);
    }
    // A poll sends each ticked camera what its row now holds.
    QVERIFY(runFromButton(window_->bGetInfo, 20000));
    for (int i = 0; i < 3; ++i) {
        const auto logins = cams[i]->record().logins;
        if (i == 1) {
            QVERIFY(logins.empty());
            continue;
        }
        QVERIFY(!logins.empty());
        const LoginPair sent = accept ? kBulk : kFactory;
        QVERIFY(logins.front().credentials == sent.login + ":" + sent.password);
    }
}

// Nine cameras of three password groups; the list, edited in "Список
// паролей", holds the three pairs and goes to the keyring. One poll finds
// every camera with at most three log-ins each, the rows keep the pair
// that worked, and the next poll sends each camera that pair alone.
void CredentialsTest::threePasswordGroupsFoundWithAListOfThreePairs() {
    const std::vector<LoginPair> groups{kFactory, kSite, kOld};
    const auto cams = addCameras(9, [&](int i, camsim::CameraConfig& c) {
        c.login = groups[static_cast<std::size_t>(i % 3)].login;
        c.password = groups[static_cast<std::size_t>(i % 3)].password;
    });
    addEntries(cams);

    bool handled = false;
    watcher_->setOtherHandler([&](QWidget* dialog) {
        handled = true;
        QCOMPARE(dialog->windowTitle(), QString("Список паролей"));
        QCOMPARE(dialog->findChild<QLabel*>("whereKept")->text(),
                 QString("Список хранится в связке ключей."));
        auto* table = dialog->findChild<QTableWidget*>("pairs");
        auto* add = dialog->findChild<QPushButton*>("bAdd");
        QVERIFY(table && add);
        QCOMPARE(table->rowCount(), 0);
        for (const LoginPair& pair : groups) {
            add->click();
            const int row = table->rowCount() - 1;
            qobject_cast<QLineEdit*>(table->cellWidget(row, 0))
                ->setText(QString::fromStdString(pair.login));
            auto* password = qobject_cast<QLineEdit*>(table->cellWidget(row, 1));
            QCOMPARE(password->echoMode(), QLineEdit::PasswordEchoOnEdit);
            password->setText(QString::fromStdString(pair.password));
        }
        clickOk(dialog);
    });
    auto menu = window_->table->contextMenu();
    QAction* entry = menuEntry(*menu, "Список паролей…");
    QVERIFY(entry && entry->isEnabled());
    entry->trigger();
    QVERIFY(handled);
    QVERIFY(credentialList() == groups);
    // Kept in the keyring, as another client of it reads it.
    QTRY_VERIFY_WITH_TIMEOUT(keyring_->lookup("credential-list") == credentialText(groups), 10000);

    // Opened again it shows the list, its passwords masked; a row moved up
    // and a Cancel change nothing.
    handled = false;
    watcher_->setOtherHandler([&](QWidget* dialog) {
        handled = true;
        auto* table = dialog->findChild<QTableWidget*>("pairs");
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            const auto* login = qobject_cast<QLineEdit*>(table->cellWidget(row, 0));
            const auto* password = qobject_cast<QLineEdit*>(table->cellWidget(row, 1));
            QCOMPARE(login->text(), QString::fromStdString(groups[row].login));
            QCOMPARE(password->echoMode(), QLineEdit::PasswordEchoOnEdit);
            QVERIFY(password->text() == QString::fromStdString(groups[row].password));
            QVERIFY(password->displayText() != password->text());
        }
        table->setCurrentCell(2, 0);
        dialog->findChild<QPushButton*>("bUp")->click();
        QVERIFY(qobject_cast<QLineEdit*>(table->cellWidget(1, 1))->text() ==
                QString::fromStdString(kOld.password));
        qobject_cast<QDialog*>(dialog)->reject();
    });
    menu = window_->table->contextMenu();
    menuEntry(*menu, "Список паролей…")->trigger();
    QVERIFY(handled);
    QVERIFY(credentialList() == groups);

    QVERIFY(runFromButton(window_->bGetInfo, 30000));
    const std::vector<std::vector<std::string>> expected{
        {"factory"}, {"factory", "site"}, {"factory", "site", "old"}};
    for (std::size_t i = 0; i < cams.size(); ++i) {
        const camsim::Camera& cam = *cams[i];
        QCOMPARE(status(cam.ip()), QString("Авторизован"));
        QVERIFY2(tried(cam) == expected[i % 3], qPrintable(QString::number(i)));
        const auto logins = cam.record().logins;
        for (std::size_t k = 1; k < logins.size(); ++k)
            QVERIFY(logins[k].at - logins[k - 1].at >= 1s);
        const DevicePtr dev = d.find(cam.ip());
        const DeviceFields f = dev->snapshot();
        QVERIFY((LoginPair{f.login, f.passw} == groups[i % 3]));
        QCOMPARE(f.credential, i % 3 == 0 ? 0 : static_cast<int>(i % 3) + 1);
        // The row edits show it since the batch's last redraw.
        QLineEdit* loginEdit = rowEdit(*window_->table, f.tableid, DeviceTable::ColLogin);
        QLineEdit* passwordEdit = rowEdit(*window_->table, f.tableid, DeviceTable::ColPassword);
        QVERIFY(loginEdit && passwordEdit);
        QCOMPARE(loginEdit->text(), QString::fromStdString(f.login));
        QVERIFY(passwordEdit->text() == QString::fromStdString(f.passw));
    }

    // The report names no login or password.
    const QString report = QString::fromStdString(dir_->path()) + "/report.csv";
    QVERIFY(window_->saveReportTo(report));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const std::string& secret : kSecrets)
        QVERIFY(!bytes.contains(secret.c_str()));

    for (camsim::Camera* cam : cams)
        cam->clearRecord();
    QVERIFY(runFromButton(window_->bGetInfo, 30000));
    for (std::size_t i = 0; i < cams.size(); ++i) {
        QCOMPARE(status(cams[i]->ip()), QString("Авторизован"));
        QVERIFY(tried(*cams[i]) == std::vector<std::string>{expected[i % 3].back()});
    }
}

// The camera refuses every pair and locks out after five refusals: the first
// poll sends it three, the second none, and it never locks.
void CredentialsTest::aCameraThatLocksOutAfterFiveIsNeverLockedByTwoBatches() {
    const auto cams = addCameras(2, [](int i, camsim::CameraConfig& c) {
        if (i == 0) {
            c.password = kNobody.password;
            c.lockoutAfter = 5;
            c.lockoutWindow = 60s;
            c.lockoutTime = 30s;
        }
    });
    addEntries(cams);
    window_->setCredentialListTo({kSite, kOld});
    for (int batch = 0; batch < 2; ++batch) {
        QVERIFY(runFromButton(window_->bGetInfo, 30000));
        QCOMPARE(status(cams[0]->ip()), QString("Нет авториз."));
        QCOMPARE(status(cams[1]->ip()), QString("Авторизован"));
    }
    QVERIFY(tried(*cams[0]) == (std::vector<std::string>{"factory", "site", "old"}));
    QCOMPARE(cams[0]->record().lockouts, 0);
    QCOMPARE(cams[1]->record().logins.size(), std::size_t(2));
    std::lock_guard<std::mutex> lock(linesMutex);
    int heldBack = 0;
    for (const std::string& line : lines)
        heldBack += line.find(cams[0]->ip() + ": log-in held back") != std::string::npos ? 1 : 0;
    QCOMPARE(heldBack, 1);
}

QUELT_QTEST_MAIN_PRIVATE_NETWORK(CredentialsTest)

#include "credentials_test.moc"
