/*
 * Drives a LAN settings dialog through its named child widgets and compares what it shows, stores
 * and sends. A case fills a device entry, builds the dialog over it, then either looks at the
 * fields or clicks Read or Write against a simulated camera. Afterwards it checks three places:
 * the widgets, a snapshot of the entry and the camera's own record. The click returns once the
 * operation is over, so a modal watcher has to be in place before it. The process must enter its
 * private network before the application object exists, and the dialog's static wait limit is the
 * one setting that would leak from one test into the next.
 */
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/json_text.h"
#include "camera/camera_objects.h"
#include "camsim.h"
#include "modal_watcher.h"
#include "private_network.h"
#include "registry/device_entry.h"
#include "registry/devices.h"
#include "views/device_table.h"
#include "views/lan_settings_dialog.h"

using namespace std::chrono_literals;
using quelt::test::ModalWatcher;

namespace {

// Expected when the camera turns the log-in down. The box is compared by its entire text, so a
// change of wording in the dialog has to be repeated here.
const QString kConnectionError =
    QStringLiteral("Ошибка подключения. Проверьте что данные устройства верны и оно доступно.");
// Expected when the wait runs to its limit without an answer. It differs from the text above, so a
// case that ends in the wrong kind of failure can't pass just because some box appeared.
const QString kTimeoutError = QStringLiteral(
    "Устройство не ответило вовремя. Проверьте что данные устройства верны и оно доступно.");

// Cameras of these tests answer on port 80 of their own 127.0.3.x address;
// discovery stays off, no test here probes.
camsim::FleetOptions fleetOptions() {
    camsim::FleetOptions options;
    options.discovery = false;
    return options;
}

// The serial is the part of the address after its last dot, so an address ending in .10 gives
// QS-10, which the read test relies on. MAC and UUID are the same for each camera made here; the
// tests add one camera per fleet, so they don't meet. The netmask and gateway set here are the
// ones the status tab and the DHCP case later expect to see.
camsim::CameraConfig cameraAt(const std::string& ip) {
    camsim::CameraConfig config;
    config.ip = ip;
    config.serial = "QS-" + ip.substr(ip.rfind('.') + 1);
    config.model = "QC-2040";
    config.mac = "02:51:00:00:03:01";
    config.uuid = "5a1e0000-0000-4000-8000-000000000301";
    config.netmask = "255.0.0.0";
    config.gateway = "127.0.0.1";
    return config;
}

// The entry starts without an info or LAN object, so a dialog opened over it shows blank rows
// until the test or a read supplies them. The test keeps its own pointer to the entry, which lets
// it change the entry under an open dialog and look at it after an operation.
DevicePtr entryFor(const std::string& ip) {
    return std::make_shared<DeviceEntry>(ip);
}

// Searches by object name and type through the whole widget tree, including the tab pages. A
// widget with the right name but another class counts as missing, so renaming a control or
// changing its class in the dialog breaks the tests here.
template <class T>
T* child(const QWidget& parent, const char* name) {
    // qFatal ends the whole run. QVERIFY can't be used here because it returns without a value,
    // which a function with a result can't do. Callers can therefore use the pointer without a
    // null check.
    T* widget = parent.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// The text of the label that a form layout of the window shows for `field`.
QString rowLabel(QWidget* field) {
    // A form gives no label for a widget it doesn't hold, so the search moves on to the next form
    // of the window. The fallback text makes a failed comparison readable instead of dereferencing
    // null.
    for (QFormLayout* form : field->window()->findChildren<QFormLayout*>())
        if (auto* label = qobject_cast<QLabel*>(form->labelForField(field)))
            return label->text();
    return QStringLiteral("<no label>");
}

// The eight status rows in the order the dialog fills them. Position matters: index 3 is the DHCP
// label, which dialogAndTableAgree picks out by number.
QStringList statusTexts(const QWidget& dlg) {
    return {child<QLineEdit>(dlg, "snEdit")->text(),
            child<QLineEdit>(dlg, "macEdit")->text(),
            child<QLineEdit>(dlg, "uuidEdit")->text(),
            child<QLabel>(dlg, "dhcpLabel")->text(),
            child<QLineEdit>(dlg, "statusIpEdit")->text(),
            child<QLineEdit>(dlg, "statusNetmaskEdit")->text(),
            child<QLineEdit>(dlg, "statusGatewayEdit")->text(),
            child<QLabel>(dlg, "auxLabel")->text()};
}

// Turns a check box into text, so boxes and edits fit into one string list and a failed QCOMPARE
// names the index that differs.
QString tick(bool on) {
    return on ? QStringLiteral("[x]") : QStringLiteral("[ ]");
}

// Keeps the order of the form's rows, which is also the parameter order of setInputs: index 0 is
// the DHCP box and index 4 the AUX box.
QStringList settingsTexts(const QWidget& dlg) {
    return {tick(child<QCheckBox>(dlg, "dhcpCheck")->isChecked()),
            child<QLineEdit>(dlg, "ipInput")->text(),
            child<QLineEdit>(dlg, "netmaskInput")->text(),
            child<QLineEdit>(dlg, "gatewayInput")->text(),
            tick(child<QCheckBox>(dlg, "auxCheck")->isChecked()),
            child<QLineEdit>(dlg, "auxIpInput")->text(),
            child<QLineEdit>(dlg, "auxNetmaskInput")->text()};
}

// True only when both buttons are enabled. A false result therefore means that at least one is
// disabled, not necessarily both.
bool buttonsEnabled(const QWidget& dlg) {
    return child<QPushButton>(dlg, "bRead")->isEnabled() &&
           child<QPushButton>(dlg, "bWrite")->isEnabled();
}

// setText doesn't consult the edit's validator, so a test can put in addresses that could not be
// typed. Call it after the dialog is built, since the constructor fills the same inputs from the
// entry.
void setInputs(const QWidget& dlg, bool dhcp, const QString& ip, const QString& netmask,
               const QString& gateway, bool aux, const QString& auxIp, const QString& auxNetmask) {
    child<QCheckBox>(dlg, "dhcpCheck")->setChecked(dhcp);
    child<QLineEdit>(dlg, "ipInput")->setText(ip);
    child<QLineEdit>(dlg, "netmaskInput")->setText(netmask);
    child<QLineEdit>(dlg, "gatewayInput")->setText(gateway);
    child<QCheckBox>(dlg, "auxCheck")->setChecked(aux);
    child<QLineEdit>(dlg, "auxIpInput")->setText(auxIp);
    child<QLineEdit>(dlg, "auxNetmaskInput")->setText(auxNetmask);
}

// An empty column stands for an entry that has no such object at all, which is not the same as an
// object with missing keys.
std::optional<Json> jsonOrNone(const QByteArray& text) {
    if (text.isEmpty())
        return std::nullopt;
    return Json::parse(text.toStdString());
}

// Its addresses differ from those of the LAN objects below, so a shown value tells which object it
// was taken from: an IP ending in .9 comes from here, one ending in 1.1 from the LAN object.
const char* const kInfo = R"({"serial_number":"QS-9","product":"QC-2040","camera_sw":"1.0",
    "mac":"02:51:00:00:00:09","uuid":"u-9","ip":"10.0.0.9","netmask":"255.255.255.0",
    "gateway":"10.0.0.1"})";
// Has no uuid key, which stops the filling of the status tab at that row although the address keys
// after it are present. The other values differ from kInfo, so a refill shows which rows were
// replaced.
const char* const kInfoNoUuid = R"({"serial_number":"QS-10","product":"QC-2040","camera_sw":"1.0",
    "mac":"02:51:00:00:00:10","ip":"10.0.0.10","netmask":"255.255.0.0","gateway":"10.0.0.254"})";
const char* const kLanStatic = R"({"dhcpEnabled":false,"ip":"10.1.1.1","netmask":"255.0.0.0",
    "gateway":"10.1.1.254","auxEnabled":true,"auxIp":"192.168.5.5","auxNetmask":"255.255.255.0"})";
// The same addresses as kLanStatic with both flags turned round, so a difference in what the
// dialog shows comes from the flags alone.
const char* const kLanDhcp = R"({"dhcpEnabled":true,"ip":"10.1.1.1","netmask":"255.0.0.0",
    "gateway":"10.1.1.254","auxEnabled":false,"auxIp":"192.168.5.5","auxNetmask":"255.255.255.0"})";

} // namespace

// Qt Test runs the private slots in the order of declaration, and a slot once for each row of the
// slot with the same name plus _data. The two names must change together, or the QFETCH calls lose
// their columns. The names initTestCase and cleanup are reserved hooks, not tests.
class LanSettingsDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void layout();
    void titleIsModelDashSerial_data();
    void titleIsModelDashSerial();
    void validator_data();
    void validator();
    void filling_data();
    void filling();
    void fillingKeepsRowsNotReached();
    void dialogAndTableAgree_data();
    void dialogAndTableAgree();

    void readFillsBothTabs();
    void writeSendsExactPayload_data();
    void writeSendsExactPayload();
    void writeWithDhcpShowsPresentAddresses();
    void invalidAddressRefusesWrite_data();
    void invalidAddressRefusesWrite();
    void cameraMarkupIsShownAsText_data();
    void cameraMarkupIsShownAsText();
    void wrongPasswordGivesConnectionBox();
    void silentCameraHitsTheBound();
    void closingDuringTheWaitEndsTheOperation();
};

void LanSettingsDialogTest::initTestCase() {
    // A failure here makes Qt Test skip the test functions, so a run outside the private network
    // gives one clear message instead of a series of connection errors.
    QVERIFY2(quelt::test::inPrivateNetwork(), "cameras on port 80 need the private namespace");
}

// Runs after each test function and each data row, also after a failed one. The limit is static
// and shared by the dialogs of the process, so without this the 1500 ms of the silent-camera test
// would stay in force for the tests after it.
void LanSettingsDialogTest::cleanup() {
    LanSettingsDialog::setLinkWaitLimit(LanSettingsDialog::kDefaultLinkWaitLimit);
}

void LanSettingsDialogTest::layout() {
    LanSettingsDialog dlg(nullptr, entryFor("127.0.3.1"));
    QCOMPARE(dlg.minimumWidth(), 400);

    auto* tabs = child<QTabWidget>(dlg, "tabs");
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Статус"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Настройки"));

    const std::pair<const char*, const char*> statusRows[] = {{"snEdit", "SN:"},
                                                              {"macEdit", "MAC:"},
                                                              {"uuidEdit", "UUID:"},
                                                              {"dhcpLabel", "DHCP:"},
                                                              {"statusIpEdit", "IP:"},
                                                              {"statusNetmaskEdit", "Netmask:"},
                                                              {"statusGatewayEdit", "Gateway:"},
                                                              {"auxLabel", "AUX:"}};
    // The lookup asks for a plain QWidget because the rows mix edits and labels. The read-only
    // check then applies just to those that cast to QLineEdit.
    for (const auto& [name, label] : statusRows) {
        QWidget* field = child<QWidget>(dlg, name);
        QCOMPARE(rowLabel(field), QString::fromUtf8(label));
        QVERIFY(tabs->widget(0)->isAncestorOf(field));
        if (auto* edit = qobject_cast<QLineEdit*>(field))
            QVERIFY2(edit->isReadOnly(), name);
    }
    const std::pair<const char*, const char*> settingsRows[] = {
        {"dhcpCheck", "DHCP:"},
        {"ipInput", "IP:"},
        {"netmaskInput", "Netmask:"},
        {"gatewayInput", "Gateway:"},
        {"auxCheck", "AUX IP:"},
        {"auxIpInput", "Aux IP:"},
        {"auxNetmaskInput", "Aux netmask:"}};
    auto* settingsForm = qobject_cast<QFormLayout*>(tabs->widget(1)->layout());
    QVERIFY(settingsForm);
    // The index in the table is also the expected row in the form: dhcpCheck must sit in row 0 and
    // auxNetmaskInput in row 6. The bound is written out, so it has to grow along with the table.
    for (int i = 0; i < 7; ++i) {
        QWidget* field = child<QWidget>(dlg, settingsRows[i].first);
        QCOMPARE(rowLabel(field), QString::fromUtf8(settingsRows[i].second));
        // A widget that the form doesn't hold gives row -1, which equals no index and fails the
        // comparison below.
        int row = -1;
        QFormLayout::ItemRole role{};
        settingsForm->getWidgetPosition(field, &row, &role);
        QCOMPARE(row, i);
        if (auto* box = qobject_cast<QCheckBox*>(field))
            QVERIFY(box->text().isEmpty());
        if (auto* edit = qobject_cast<QLineEdit*>(field)) {
            QVERIFY(!edit->isReadOnly());
            // This pins only the kind of validator; what it accepts is checked by the validator
            // test.
            auto* validator = qobject_cast<const QRegExpValidator*>(edit->validator());
            QVERIFY2(validator, settingsRows[i].first);
        }
    }
    auto* warning = child<QLabel>(dlg, "warningLabel");
    QCOMPARE(warning->text(), QStringLiteral("Внимание: изменение сетевых настроек может\n"
                                             "сделать устройство недоступным!"));
    int row = -1;
    QFormLayout::ItemRole role{};
    settingsForm->getWidgetPosition(warning, &row, &role);
    // The seven inputs take rows 0 to 6. The warning is tied to the end of the form rather than to
    // a fixed number, and it spans the label and field columns.
    QCOMPARE(row, settingsForm->rowCount() - 1);
    QCOMPARE(role, QFormLayout::SpanningRole);

    QCOMPARE(rowLabel(child<QLineEdit>(dlg, "loginEdit")), QStringLiteral("Логин:"));
    QCOMPARE(rowLabel(child<QLineEdit>(dlg, "passwordEdit")), QStringLiteral("Пароль:"));
    // In this mode the characters show while the user edits the password and are masked otherwise,
    // including when the dialog opens with a stored one.
    QCOMPARE(child<QLineEdit>(dlg, "passwordEdit")->echoMode(), QLineEdit::PasswordEchoOnEdit);
    QCOMPARE(child<QPushButton>(dlg, "bRead")->text(), QStringLiteral("Чтение"));
    QCOMPARE(child<QPushButton>(dlg, "bWrite")->text(), QStringLiteral("Запись"));

    // The boxes steer nothing: every input stays editable whatever is ticked.
    for (bool on : {true, false, true}) {
        // Both boxes start unticked, and the three passes take each of them through a change in
        // both directions: DHCP goes on, off, on while AUX stays off, then goes on and off.
        child<QCheckBox>(dlg, "dhcpCheck")->setChecked(on);
        child<QCheckBox>(dlg, "auxCheck")->setChecked(!on);
        for (const char* name :
             {"ipInput", "netmaskInput", "gatewayInput", "auxIpInput", "auxNetmaskInput"})
            QVERIFY2(child<QLineEdit>(dlg, name)->isEnabled(), name);
    }
    // A fresh entry gives the default credentials to the edits.
    QCOMPARE(child<QLineEdit>(dlg, "loginEdit")->text(), QStringLiteral("admin"));
    QCOMPARE(child<QLineEdit>(dlg, "passwordEdit")->text(), QStringLiteral("bexun"));
}

void LanSettingsDialogTest::titleIsModelDashSerial_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("title");
    QTest::newRow("both") << "QC-2040"
                          << "QS-77"
                          << "QC-2040 - QS-77";
    // The separator stays when a part is missing, so two empty strings still give a title of three
    // characters: space, dash, space.
    QTest::newRow("empty") << ""
                           << ""
                           << " - ";
    QTest::newRow("no serial") << "QC-2040"
                               << ""
                               << "QC-2040 - ";
}

void LanSettingsDialogTest::titleIsModelDashSerial() {
    QFETCH(QString, model);
    QFETCH(QString, sn);
    QFETCH(QString, title);
    DevicePtr dev = entryFor("127.0.3.1");
    // The title comes from the plain model and sn fields, with no info object in the entry. They
    // have to be set before the dialog is built, because that is when the title is put together.
    dev->edit([&](DeviceFields& f) {
        f.model = model.toStdString();
        f.sn = sn.toStdString();
    });
    LanSettingsDialog dlg(nullptr, dev);
    QCOMPARE(dlg.windowTitle(), title);
    // Set once: later changes to the entry do not reach it.
    dev->edit([](DeviceFields& f) { f.model = "other"; });
    dlg.updateContents();
    QCOMPARE(dlg.windowTitle(), title);
}

// Acceptable is a complete address. Intermediate is a text that further typing can still complete,
// so the edit must let it stand. Invalid can't be completed by adding characters, and the edit
// refuses the keystroke that would lead there. A pattern that is too strict about partial text
// would make an address impossible to type.
void LanSettingsDialogTest::validator_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    const int ok = QValidator::Acceptable;
    const int partial = QValidator::Intermediate;
    const int refused = QValidator::Invalid;
    QTest::newRow("zeros") << "0.0.0.0" << ok;
    QTest::newRow("all 255") << "255.255.255.255" << ok;
    QTest::newRow("usual") << "192.168.1.23" << ok;
    QTest::newRow("two digits") << "10.20.30.99" << ok;
    QTest::newRow("200-249") << "249.200.201.248" << ok;
    QTest::newRow("100-199") << "100.199.150.1" << ok;
    QTest::newRow("empty") << "" << partial;
    QTest::newRow("one number") << "192" << partial;
    // Deleting or typing from left to right passes through such texts, so a dot with nothing after
    // it has to be allowed as long as fewer than four numbers are there.
    QTest::newRow("trailing dot") << "192.168." << partial;
    QTest::newRow("three numbers") << "192.168.1" << partial;
    QTest::newRow("last dot") << "1.2.3." << partial;
    // A number may reach 255 and no further. After 25 a third digit from 0 to 5 is fine, but 6
    // already rules the text out.
    QTest::newRow("256") << "256.1.1.1" << refused;
    QTest::newRow("300") << "1.300.1.1" << refused;
    QTest::newRow("260 last") << "1.1.1.260" << refused;
    // A lone 0 is a valid number, yet a 0 followed by another digit is refused in the first
    // position, in the middle and in the last one.
    QTest::newRow("leading zero") << "01.1.1.1" << refused;
    QTest::newRow("leading zero last") << "1.1.1.01" << refused;
    QTest::newRow("double zero") << "1.00.1.1" << refused;
    QTest::newRow("four digits") << "1000.1.1.1" << refused;
    QTest::newRow("five numbers") << "1.1.1.1.1" << refused;
    QTest::newRow("fifth dot") << "1.1.1.1." << refused;
    QTest::newRow("double dot") << "1..1.1" << refused;
    QTest::newRow("leading dot") << ".1.1.1" << refused;
    QTest::newRow("leading space") << " 1.1.1.1" << refused;
    QTest::newRow("trailing space") << "1.1.1.1 " << refused;
    QTest::newRow("inner space") << "1.1. 1.1" << refused;
    QTest::newRow("plus") << "+1.1.1.1" << refused;
    QTest::newRow("minus") << "-1.1.1.1" << refused;
    QTest::newRow("hex") << "0x1.1.1.1" << refused;
    QTest::newRow("letters") << "a.b.c.d" << refused;
    QTest::newRow("comma") << "1,1,1,1" << refused;
    // U+0661 is a digit in Unicode. QRegExp's \d matches such digits too, so this row fails if the
    // pattern uses \d instead of the range 0-9.
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0661.1.1.1") << refused;
}

void LanSettingsDialogTest::validator() {
    QFETCH(QString, text);
    QFETCH(int, state);
    LanSettingsDialog dlg(nullptr, entryFor("127.0.3.1"));
    for (const char* name :
         {"ipInput", "netmaskInput", "gatewayInput", "auxIpInput", "auxNetmaskInput"}) {
        const QValidator* validator = child<QLineEdit>(dlg, name)->validator();
        QVERIFY(validator);
        // validate takes the text and the cursor by reference and may change both, so each input
        // gets a fresh copy of the row's text.
        QString probe = text;
        int pos = probe.size();
        QCOMPARE(static_cast<int>(validator->validate(probe, pos)), state);
    }
}

// The rows spell out how far the filling gets. The status tab goes top to bottom and stops at the
// first thing it lacks: no info leaves it blank, no uuid stops it after MAC, and no usable LAN
// object stops it after UUID. The settings tab needs a LAN object with a usable DHCP flag. Without
// DHCP its addresses come from that object; with DHCP the first three come from the info object.
void LanSettingsDialogTest::filling_data() {
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("lan");
    QTest::addColumn<QStringList>("status");
    QTest::addColumn<QStringList>("settings");
    // What a dialog shows before anything is filled in: eight blank status rows, and seven
    // settings of which positions 0 and 4 are unticked boxes.
    const QStringList emptyStatus{"", "", "", "", "", "", "", ""};
    const QStringList emptySettings{"[ ]", "", "", "", "[ ]", "", ""};

    QTest::newRow("static") << QByteArray(kInfo) << QByteArray(kLanStatic)
                            << QStringList{"QS-9",     "02:51:00:00:00:09", "u-9",      "OFF",
                                           "10.0.0.9", "255.255.255.0",     "10.0.0.1", "ON"}
                            << QStringList{"[ ]", "10.1.1.1",    "255.0.0.0",    "10.1.1.254",
                                           "[x]", "192.168.5.5", "255.255.255.0"};
    // IP, netmask and gateway come from the info object, ending in .9 for the IP, although the LAN
    // object carries its own. The AUX pair still comes from the LAN object.
    QTest::newRow("dhcp shows present addresses")
        << QByteArray(kInfo) << QByteArray(kLanDhcp)
        << QStringList{"QS-9",     "02:51:00:00:00:09", "u-9",      "ON",
                       "10.0.0.9", "255.255.255.0",     "10.0.0.1", "OFF"}
        << QStringList{"[x]", "10.0.0.9",    "255.255.255.0", "10.0.0.1",
                       "[ ]", "192.168.5.5", "255.255.255.0"};
    QTest::newRow("info without uuid")
        << QByteArray(kInfoNoUuid) << QByteArray(kLanStatic)
        << QStringList{"QS-10", "02:51:00:00:00:10", "", "", "", "", "", ""}
        << QStringList{"[ ]", "10.1.1.1",    "255.0.0.0",    "10.1.1.254",
                       "[x]", "192.168.5.5", "255.255.255.0"};
    QTest::newRow("no info, static")
        << QByteArray() << QByteArray(kLanStatic) << emptyStatus
        << QStringList{"[ ]", "10.1.1.1",    "255.0.0.0",    "10.1.1.254",
                       "[x]", "192.168.5.5", "255.255.255.0"};
    // The box is ticked first, then the present addresses are missing and the filling ends there.
    // Even the AUX address, which the LAN object does have, stays blank.
    QTest::newRow("no info, dhcp") << QByteArray() << QByteArray(kLanDhcp) << emptyStatus
                                   << QStringList{"[x]", "", "", "", "[ ]", "", ""};
    QTest::newRow("no lan") << QByteArray(kInfo) << QByteArray()
                            << QStringList{"QS-9", "02:51:00:00:00:09", "u-9", "", "", "", "", ""}
                            << emptySettings;
    // A text is not taken for a flag, so this object counts for as little as none at all: the
    // status rows end after UUID, and the AUX box stays unticked although auxEnabled is true.
    QTest::newRow("dhcpEnabled not a boolean")
        << QByteArray(kInfo) << QByteArray(R"({"dhcpEnabled":"yes","auxEnabled":true})")
        << QStringList{"QS-9", "02:51:00:00:00:09", "u-9", "", "", "", "", ""} << emptySettings;
    QTest::newRow("neither") << QByteArray() << QByteArray() << emptyStatus << emptySettings;
    // Older firmware sends its flags as numbers.
    QTest::newRow("flags as 1 and 0")
        << QByteArray(kInfo)
        << QByteArray(R"({"dhcpEnabled":1,"ip":"10.1.1.1","netmask":"255.0.0.0",
            "gateway":"10.1.1.254","auxEnabled":0,"auxIp":"192.168.5.5","auxNetmask":"255.0.0.0"})")
        << QStringList{"QS-9",     "02:51:00:00:00:09", "u-9",      "ON",
                       "10.0.0.9", "255.255.255.0",     "10.0.0.1", "OFF"}
        << QStringList{"[x]", "10.0.0.9",    "255.255.255.0", "10.0.0.1",
                       "[ ]", "192.168.5.5", "255.0.0.0"};
}

void LanSettingsDialogTest::filling() {
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, lan);
    QFETCH(QStringList, status);
    QFETCH(QStringList, settings);
    DevicePtr dev = entryFor("127.0.3.1");
    // The credentials are fields of their own beside the two JSON objects, so they must show up
    // even in the rows where both objects are missing.
    dev->edit([&](DeviceFields& f) {
        f.info = jsonOrNone(info);
        f.lan = jsonOrNone(lan);
        f.login = "operator";
        f.passw = "p@ss word";
    });
    // There is no call to updateContents here: the constructor alone has to fill both tabs and the
    // credentials.
    LanSettingsDialog dlg(nullptr, dev);
    QCOMPARE(statusTexts(dlg), status);
    QCOMPARE(settingsTexts(dlg), settings);
    QCOMPARE(child<QLineEdit>(dlg, "loginEdit")->text(), QStringLiteral("operator"));
    QCOMPARE(child<QLineEdit>(dlg, "passwordEdit")->text(), QStringLiteral("p@ss word"));
}

// The table's DHCP column and the dialog read the camera's flag alike.
void LanSettingsDialogTest::dialogAndTableAgree_data() {
    QTest::addColumn<QByteArray>("flag");
    QTest::addColumn<QString>("shown");
    QTest::newRow("true") << QByteArray("true") << QString("ON");
    QTest::newRow("1") << QByteArray("1") << QString("ON");
    QTest::newRow("0") << QByteArray("0") << QString("OFF");
    // The quotes are part of the JSON, which makes the value a text and not the number 1. Neither
    // view may read it as ON.
    QTest::newRow("text") << QByteArray(R"("1")") << QString();
    QTest::newRow("null") << QByteArray("null") << QString();
}

void LanSettingsDialogTest::dialogAndTableAgree() {
    QFETCH(QByteArray, flag);
    QFETCH(QString, shown);
    Devices reg;
    auto dev = std::make_shared<DeviceEntry>("127.0.3.2");
    dev->edit([&](DeviceFields& f) {
        f.info = Json::parse(kInfo);
        // The flag is pasted into the object as raw JSON, so a row must hold a valid JSON value.
        // The row for 1 gives {"dhcpEnabled":1,"auxEnabled":false}.
        storeLan(
            f, Json::parse(R"({"dhcpEnabled":)" + flag.toStdString() + R"(,"auxEnabled":false})"));
    });
    reg.insert(dev);
    DeviceTable table(reg);
    table.redraw();
    LanSettingsDialog dlg(nullptr, dev);
    QCOMPARE(statusTexts(dlg).at(3), shown);
    // The views agree on the state but not on how they spell an unknown one: the dialog leaves its
    // label empty where the table shows a question mark. Row 0 is the only device in this
    // registry.
    QCOMPARE(table.item(0, DeviceTable::ColDhcp)->text(), shown.isEmpty() ? QString("?") : shown);
}

void LanSettingsDialogTest::fillingKeepsRowsNotReached() {
    DevicePtr dev = entryFor("127.0.3.1");
    dev->edit([&](DeviceFields& f) {
        f.info = Json::parse(kInfo);
        f.lan = Json::parse(kLanStatic);
    });
    LanSettingsDialog dlg(nullptr, dev);
    // Changing the entry doesn't touch the open dialog; the new objects reach it through the
    // updateContents call below.
    dev->edit([&](DeviceFields& f) {
        f.info = Json::parse(kInfoNoUuid);
        f.lan = Json::parse(kLanDhcp);
    });
    dlg.updateContents();
    // SN and MAC follow the new object; UUID and every row after it keep
    // what they showed, while the settings tab is filled in full.
    QCOMPARE(statusTexts(dlg), (QStringList{"QS-10", "02:51:00:00:00:10", "u-9", "OFF", "10.0.0.9",
                                            "255.255.255.0", "10.0.0.1", "ON"}));
    // DHCP is on in the new LAN object, so the first three inputs take the new info's addresses
    // and the AUX pair comes from the LAN object. The box is ticked here while the status tab
    // still says OFF, because each tab is filled by its own rules.
    QCOMPARE(settingsTexts(dlg), (QStringList{"[x]", "10.0.0.10", "255.255.0.0", "10.0.0.254",
                                              "[ ]", "192.168.5.5", "255.255.255.0"}));
}

void LanSettingsDialogTest::readFillsBothTabs() {
    camsim::Fleet fleet(fleetOptions());
    camsim::CameraConfig config = cameraAt("127.0.3.10");
    // The address in this object is not the one the camera answers on, so the status tab (info)
    // and the settings tab (LAN object, DHCP off) must show different values. The mtu key has no
    // input in the dialog.
    config.lan = Json::parse(R"({"dhcpEnabled":false,"ip":"10.20.30.40","netmask":"255.255.0.0",
        "gateway":"10.20.0.1","mtu":1500,"auxEnabled":true,"auxIp":"192.168.9.9",
        "auxNetmask":"255.255.255.0"})");
    camsim::Camera& cam = fleet.add(config);
    DevicePtr dev = entryFor(cam.ip());
    LanSettingsDialog dlg(nullptr, dev);
    // A modal box would hold up the click below until it is dismissed, so the watcher has to exist
    // before the button is pressed.
    ModalWatcher watcher;
    QCOMPARE(statusTexts(dlg), (QStringList{"", "", "", "", "", "", "", ""}));

    child<QPushButton>(dlg, "bRead")->click();

    QVERIFY(watcher.seen().isEmpty());
    QCOMPARE(statusTexts(dlg),
             (QStringList{"QS-10", "02:51:00:00:03:01", "5a1e0000-0000-4000-8000-000000000301",
                          "OFF", "127.0.3.10", "255.0.0.0", "127.0.0.1", "ON"}));
    QCOMPARE(settingsTexts(dlg), (QStringList{"[ ]", "10.20.30.40", "255.255.0.0", "10.20.0.1",
                                              "[x]", "192.168.9.9", "255.255.255.0"}));
    QVERIFY(buttonsEnabled(dlg));
    const DeviceFields f = dev->snapshot();
    QCOMPARE(QString::fromStdString(statusText(f.status)), QStringLiteral("Авторизован"));
    QCOMPARE(QString::fromStdString(f.sn), QStringLiteral("QS-10"));
    // Compares the whole object, so keys the dialog has no input for, such as mtu, must be stored
    // in the entry too. A later write starts from this object and would otherwise lose them.
    QVERIFY(f.lan && *f.lan == config.lan);
    const camsim::Record rec = cam.record();
    // The read is expected to get both objects over a single log-in.
    QCOMPARE(rec.logins.size(), std::size_t(1));
    QVERIFY(rec.logins[0].accepted);
    QVERIFY(rec.lanSets.empty()); // a read writes nothing
}

void LanSettingsDialogTest::writeSendsExactPayload_data() {
    QTest::addColumn<QString>("cameraIp");
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("unknown keys, spaces, non-ASCII")
        << "127.0.3.20"
        << QByteArray(u8R"({"dhcpEnabled":true,"ip":"10.1.1.1","note":"two words  here",
            "netmask":"255.0.0.0","gateway":"10.1.1.254","auxEnabled":false,
            "auxIp":"192.168.10.1","auxNetmask":"255.255.255.0","location":"Склад №2",
            "mtu":1500,"extra":{"list":[1,2.5,null,"a\tb"],"on":true}})")
        << QByteArray(R"({"dhcpEnabled":false,"ip":"127.0.3.120","note":"two words  here",)"
                      R"("netmask":"255.255.0.0","gateway":"127.0.0.1","auxEnabled":true,)"
                      R"("auxIp":"192.168.77.2","auxNetmask":"255.255.255.0",)"
                      R"("location":"\u0421\u043a\u043b\u0430\u0434 \u21162","mtu":1500,)"
                      R"("extra":{"list":[1,2.5,null,"a\tb"],"on":true}})");
    // ip is already there and keeps its second place. The six missing keys follow at the end,
    // gateway first and auxNetmask last; as the payload is compared byte by byte, reordering the
    // assignments in the dialog changes the result.
    QTest::newRow("missing keys appended in order")
        << "127.0.3.21" << QByteArray(R"({"mtu":1400,"ip":"10.1.1.1","description":"Cam"})")
        << QByteArray(R"({"mtu":1400,"ip":"127.0.3.120","description":"Cam",)"
                      R"("gateway":"127.0.0.1","netmask":"255.255.0.0","dhcpEnabled":false,)"
                      R"("auxEnabled":true,"auxIp":"192.168.77.2","auxNetmask":"255.255.255.0"})");
}

// The write goes out over the object the entry held when it began, even
// though the new link stores the camera's own, different, LAN object.
void LanSettingsDialogTest::writeSendsExactPayload() {
    QFETCH(QString, cameraIp);
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, payload);
    camsim::Fleet fleet(fleetOptions());
    camsim::Camera& cam = fleet.add(cameraAt(cameraIp.toStdString()));
    // The two objects must differ, or the test could not tell whether the write was based on the
    // entry's object or on the one the camera sends after the log-in.
    const Json cameraLan = cam.lan();
    const Json baseObject = Json::parse(base.toStdString());
    QVERIFY(cameraLan != baseObject);

    DevicePtr dev = entryFor(cam.ip());
    dev->edit([&](DeviceFields& f) {
        f.info = cam.deviceInfo();
        f.lan = baseObject;
    });
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;
    // These values replace what the constructor took from the base object. They also differ from
    // it in both flags, so the payload shows that each input was read.
    setInputs(dlg, false, "127.0.3.120", "255.255.0.0", "127.0.0.1", true, "192.168.77.2",
              "255.255.255.0");

    child<QPushButton>(dlg, "bWrite")->click();

    QVERIFY(watcher.seen().isEmpty());
    // The end of the click doesn't prove that the camera has already handled the message, so the
    // test waits for it, at most 5 seconds, before copying the record.
    QVERIFY(cam.waitFor([](const camsim::Record& r) { return !r.lanSets.empty(); }, 5000ms));
    const camsim::Record rec = cam.record();
    QCOMPARE(rec.lanSets.size(), std::size_t(1));
    // Compares bytes, not parsed objects, since key order, spacing and escaping are part of what
    // is tested.
    QCOMPARE(QByteArray::fromStdString(rec.lanSets[0].payload), payload);
    QVERIFY(rec.lanSets[0].applied);
    // The camera did publish its own LAN object during the operation...
    QVERIFY(rec.messagesSent >= 2);
    // ...yet the entry holds the object written.
    const DeviceFields f = dev->snapshot();
    QVERIFY(f.lan.has_value());
    // Writing the stored object out in compact form must give the very bytes that were sent, so
    // entry and camera hold the same settings without another read.
    QCOMPARE(QByteArray::fromStdString(compactJson(*f.lan)), payload);
    QCOMPARE(QString::fromStdString(statusText(f.status)), QStringLiteral("Авторизован"));
    QVERIFY(buttonsEnabled(dlg));
    // The refill shows what was written.
    QCOMPARE(settingsTexts(dlg), (QStringList{"[ ]", "127.0.3.120", "255.255.0.0", "127.0.0.1",
                                              "[x]", "192.168.77.2", "255.255.255.0"}));
    // QoS 1 makes the receiver acknowledge the message, whereas with QoS 0 a lost write would go
    // unnoticed.
    for (const camsim::Publish& p : rec.publishes)
        if (p.topic == "settings/lan/set")
            QCOMPARE(p.qos, 1);
}

void LanSettingsDialogTest::writeWithDhcpShowsPresentAddresses() {
    camsim::Fleet fleet(fleetOptions());
    camsim::Camera& cam = fleet.add(cameraAt("127.0.3.30"));
    DevicePtr dev = entryFor(cam.ip());
    // As a poll batch leaves the entry.
    dev->edit([&](DeviceFields& f) {
        f.info = cam.deviceInfo();
        f.lan = cam.lan();
    });
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;

    // The typed addresses differ from the ones the camera is using, so what was sent and what is
    // shown afterwards can be told apart.
    setInputs(dlg, true, "10.9.9.9", "255.255.255.0", "10.9.9.1", false, "192.168.1.2",
              "255.255.255.0");
    child<QPushButton>(dlg, "bWrite")->click();

    // QVERIFY2 builds its message even when the check passes. value(0) gives a default item for an
    // empty list, where indexing with [0] would go out of range.
    QVERIFY2(watcher.seen().isEmpty(), qPrintable(watcher.seen().value(0).text));
    QVERIFY(cam.waitFor([](const camsim::Record& r) { return !r.lanSets.empty(); }, 5000ms));
    const Json sent = Json::parse(cam.record().lanSets[0].payload);
    // Ticking DHCP doesn't drop or blank the typed addresses: they are sent along with the flag as
    // they were entered.
    QCOMPARE(sent["dhcpEnabled"].get<bool>(), true);
    QCOMPARE(QString::fromStdString(sent["ip"].get<std::string>()), QStringLiteral("10.9.9.9"));
    QCOMPARE(QString::fromStdString(sent["netmask"].get<std::string>()),
             QStringLiteral("255.255.255.0"));
    QCOMPARE(QString::fromStdString(sent["gateway"].get<std::string>()),
             QStringLiteral("10.9.9.1"));
    // Under DHCP the inputs show the addresses in use again, not those written.
    QCOMPARE(settingsTexts(dlg), (QStringList{"[x]", "127.0.3.30", "255.0.0.0", "127.0.0.1", "[ ]",
                                              "192.168.1.2", "255.255.255.0"}));
    QCOMPARE(child<QLabel>(dlg, "dhcpLabel")->text(), QStringLiteral("ON"));
}

void LanSettingsDialogTest::invalidAddressRefusesWrite_data() {
    QTest::addColumn<QStringList>("bad"); // input name, text, input name, text...
    QTest::addColumn<QString>("message");
    // The AUX address is checked even while AUX is off. An empty input leaves nothing between the
    // two spaces of the message, which is why the expected text has a double one.
    QTest::newRow("empty aux ip, aux off")
        << QStringList{"auxIpInput", ""} << QStringLiteral("Неверный IP:  Проверьте настройки");
    QTest::newRow("three numbers") << QStringList{"netmaskInput", "255.255.0"}
                                   << QStringLiteral("Неверный IP: 255.255.0 Проверьте настройки");
    QTest::newRow("byte over 255") << QStringList{"ipInput", "256.1.1.1"}
                                   << QStringLiteral("Неверный IP: 256.1.1.1 Проверьте настройки");
    QTest::newRow("word") << QStringList{"gatewayInput", "router"}
                          << QStringLiteral("Неверный IP: router Проверьте настройки");
    // The text paired with dhcpCheck is not used; the name alone ticks the box. DHCP doesn't
    // excuse an empty IP either, just as AUX being off doesn't excuse its address.
    QTest::newRow("empty ip under dhcp") << QStringList{"dhcpCheck", "", "ipInput", ""}
                                         << QStringLiteral("Неверный IP:  Проверьте настройки");
    // Two inputs are wrong but one box appears, naming the first that fails: y from
    // auxNetmaskInput comes before x from netmaskInput. This row and the next fix the order of the
    // checks.
    QTest::newRow("aux ip reported before netmask")
        << QStringList{"netmaskInput", "x", "auxNetmaskInput", "y"}
        << QStringLiteral("Неверный IP: y Проверьте настройки");
    QTest::newRow("gateway reported before netmask")
        << QStringList{"netmaskInput", "1.2.3", "gatewayInput", "5.6"}
        << QStringLiteral("Неверный IP: 5.6 Проверьте настройки");
}

void LanSettingsDialogTest::invalidAddressRefusesWrite() {
    QFETCH(QStringList, bad);
    QFETCH(QString, message);
    camsim::Fleet fleet(fleetOptions());
    camsim::Camera& cam = fleet.add(cameraAt("127.0.3.40"));
    DevicePtr dev = entryFor(cam.ip());
    dev->edit([&](DeviceFields& f) { f.lan = Json::parse(kLanStatic); });
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;
    // Starts from values that all pass, so the refusal can only come from what the row changes
    // below.
    setInputs(dlg, false, "10.1.1.2", "255.0.0.0", "10.1.1.254", false, "192.168.5.5",
              "255.255.255.0");
    // Walks the list two items at a time: the input's name, then its text. The bound i + 1 keeps a
    // list of odd length from being read past its end.
    for (int i = 0; i + 1 < bad.size(); i += 2) {
        if (bad[i] == QLatin1String("dhcpCheck"))
            child<QCheckBox>(dlg, "dhcpCheck")->setChecked(true);
        else
            child<QLineEdit>(dlg, bad[i].toLatin1().constData())->setText(bad[i + 1]);
    }
    // Typed just to show that a refused write doesn't store it: the login of the entry is compared
    // with its default at the end.
    child<QLineEdit>(dlg, "loginEdit")->setText("someone");

    child<QPushButton>(dlg, "bWrite")->click();

    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QStringLiteral("critical"));
    QCOMPARE(watcher.seen()[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(watcher.seen()[0].text, message);
    QVERIFY(buttonsEnabled(dlg));
    // No link was opened, and the entry kept its credentials.
    QVERIFY(!cam.waitFor([](const camsim::Record& r) { return !r.requests.empty(); }, 300ms));
    // The addresses are checked before the entry is touched, so both the login and the still empty
    // status are as they were before the click.
    QCOMPARE(QString::fromStdString(dev->snapshot().login), QStringLiteral("admin"));
    QCOMPARE(QString::fromStdString(statusText(dev->snapshot().status)), QString());
}

// A camera chooses the addresses of its LAN object; the dialog puts them in
// its inputs, and the box that refuses them shows them as the text they are.
void LanSettingsDialogTest::cameraMarkupIsShownAsText_data() {
    QTest::addColumn<QString>("cameraIp");
    QTest::addColumn<QString>("address");
    // Drawn as markup, the tags would vanish and the box would seem to refuse an ordinary address.
    // Shown as text, the message reveals what the input really holds.
    QTest::newRow("bold") << "127.0.3.45" << QStringLiteral("<b>10.0.0.1</b>");
    QTest::newRow("image") << "127.0.3.46" << QStringLiteral("<img src=\"/etc/hostname\">10.0.0.1");
    QTest::newRow("link") << "127.0.3.47"
                          << QStringLiteral("<a href=\"http://203.0.113.9/\">10.0.0.1</a>");
}

void LanSettingsDialogTest::cameraMarkupIsShownAsText() {
    QFETCH(QString, cameraIp);
    QFETCH(QString, address);
    QVERIFY(Qt::mightBeRichText(address)); // what a guessing box would draw as markup
    camsim::Fleet fleet(fleetOptions());
    camsim::CameraConfig config = cameraAt(cameraIp.toStdString());
    config.lan = Json::parse(kLanStatic);
    // DHCP is off in kLanStatic, which is what brings this value into the IP input; with DHCP on,
    // the input would show the address from the info object.
    config.lan["ip"] = address.toStdString();
    camsim::Camera& cam = fleet.add(config);
    DevicePtr dev = entryFor(cam.ip());
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;

    // The read has to accept the value and place it in the input unchanged; the refusal comes with
    // the write that follows, with nothing edited in between.
    child<QPushButton>(dlg, "bRead")->click();
    QVERIFY2(watcher.seen().isEmpty(), qPrintable(watcher.seen().value(0).text));
    QCOMPARE(child<QLineEdit>(dlg, "ipInput")->text(), address);
    child<QPushButton>(dlg, "bWrite")->click();

    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QStringLiteral("critical"));
    QCOMPARE(watcher.seen()[0].text,
             QStringLiteral("Неверный IP: ") + address + QStringLiteral(" Проверьте настройки"));
    // QMessageBox guesses the format from the text by default, so the dialog has to set plain text
    // explicitly. The text comparison above would pass without it.
    QCOMPARE(watcher.seen()[0].format, Qt::PlainText);
    QVERIFY(cam.record().lanSets.empty());
}

void LanSettingsDialogTest::wrongPasswordGivesConnectionBox() {
    camsim::Fleet fleet(fleetOptions());
    camsim::Camera& cam = fleet.add(cameraAt("127.0.3.50"));
    DevicePtr dev = entryFor(cam.ip());
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;
    // The entry still holds its default credentials; the pair typed here is what the log-in must
    // use.
    child<QLineEdit>(dlg, "loginEdit")->setText("operator");
    child<QLineEdit>(dlg, "passwordEdit")->setText("wrong pass");

    child<QPushButton>(dlg, "bRead")->click();

    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QStringLiteral("critical"));
    QCOMPARE(watcher.seen()[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(watcher.seen()[0].text, kConnectionError);
    QVERIFY(buttonsEnabled(dlg));
    const DeviceFields f = dev->snapshot();
    QCOMPARE(QString::fromStdString(statusText(f.status)), QStringLiteral("Нет авториз."));
    // Unlike a write refused for a bad address, an operation that gets as far as the log-in keeps
    // the typed credentials in the entry, even though the camera rejected them.
    QCOMPARE(QString::fromStdString(f.login), QStringLiteral("operator"));
    QCOMPARE(QString::fromStdString(f.passw), QStringLiteral("wrong pass"));
    const camsim::Record rec = cam.record();
    // The number of attempts is left open, so just the first one is examined.
    QVERIFY(!rec.logins.empty());
    QVERIFY(!rec.logins[0].accepted);
    // The fields are not refilled: nothing came, nothing shows.
    QCOMPARE(child<QLineEdit>(dlg, "snEdit")->text(), QString());
}

// A camera that takes the log-in but never sends its objects keeps the link
// Connecting: the wait ends at its bound while the UI thread keeps working.
void LanSettingsDialogTest::silentCameraHitsTheBound() {
    camsim::Fleet fleet(fleetOptions());
    camsim::CameraConfig config = cameraAt("127.0.3.60");
    config.fault = camsim::Fault::NoDeviceInfo;
    camsim::Camera& cam = fleet.add(config);
    DevicePtr dev = entryFor(cam.ip());
    // Shortens the wait for this test. The setting is static, and cleanup puts the default back
    // even if a check below fails.
    LanSettingsDialog::setLinkWaitLimit(1500ms);
    LanSettingsDialog dlg(nullptr, dev);
    ModalWatcher watcher;

    // Ticks of a UI-thread timer during the operation's wait.
    int ticks = 0;
    // Counts ticks at which Read and Write were both enabled during the wait. It has to stay at
    // zero, since an enabled pair would let the user start a second operation inside the first.
    int ticksWithButtonsEnabled = 0;
    // Declared after the dialog and the counters its lambda refers to, so it is destroyed before
    // them and can't fire on dead objects.
    QTimer ui;
    QObject::connect(&ui, &QTimer::timeout, [&] {
        // Ticks outside an operation don't count, so the total proves that events were handled
        // during the wait itself.
        if (!dlg.operationRunning())
            return;
        ++ticks;
        if (buttonsEnabled(dlg))
            ++ticksWithButtonsEnabled;
    });
    // At 50 ms a wait of 1500 ms has room for about 30 ticks. The check for 20 leaves slack for a
    // busy machine but fails if the UI thread is blocked.
    ui.start(50);
    QElapsedTimer elapsed;
    elapsed.start();

    child<QPushButton>(dlg, "bRead")->click();

    const qint64 ms = elapsed.elapsed();
    ui.stop();
    // The lower bound shows that the wait wasn't cut short, and the upper one that it ended soon
    // after its limit, with 3.5 seconds to spare.
    QVERIFY2(ms >= 1500 && ms < 5000, qPrintable(QString::number(ms)));
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QCOMPARE(ticksWithButtonsEnabled, 0);
    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QStringLiteral("critical"));
    QCOMPARE(watcher.seen()[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(watcher.seen()[0].text, kTimeoutError);
    QVERIFY(buttonsEnabled(dlg));
    QCOMPARE(QString::fromStdString(statusText(dev->snapshot().status)), QStringLiteral("Timeout"));
    const camsim::Record rec = cam.record();
    QCOMPARE(rec.refreshes, 1); // logged in and asked: the camera just never answered
}

void LanSettingsDialogTest::closingDuringTheWaitEndsTheOperation() {
    camsim::Fleet fleet(fleetOptions());
    camsim::CameraConfig config = cameraAt("127.0.3.70");
    config.fault = camsim::Fault::NoDeviceInfo;
    // The camera accepts just this password, so the refresh counted at the end proves that the
    // typed text, not the entry's default, was used.
    config.password = "typed";
    camsim::Camera& cam = fleet.add(config);
    DevicePtr dev = entryFor(cam.ip());
    LanSettingsDialog dlg(nullptr, dev);
    // Without this the dialog would never be visible, and the later check that it is hidden would
    // prove nothing.
    dlg.show();
    ModalWatcher watcher;
    child<QLineEdit>(dlg, "passwordEdit")->setText("typed");
    // Fires from the event loop that runs inside the click below, which is how a close can arrive
    // in mid-operation. Having dlg as its context, the timer is dropped if the dialog is gone
    // first.
    QTimer::singleShot(400, &dlg, [&] { dlg.reject(); });
    QElapsedTimer elapsed;
    elapsed.start();

    child<QPushButton>(dlg, "bRead")->click();

    QVERIFY2(elapsed.elapsed() < 3000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(!dlg.isVisible());
    QVERIFY(!dlg.operationRunning());
    // Closing is the user's own choice, so the operation ends without an error box.
    QVERIFY(watcher.seen().isEmpty());
    QCOMPARE(QString::fromStdString(dev->snapshot().passw), QStringLiteral("typed"));
    QVERIFY(cam.waitFor([](const camsim::Record& r) { return r.refreshes == 1; }, 2000ms));
    // A closed dialog starts nothing more.
    dlg.performIO(false);
    // Still the single log-in of the click: the performIO call above returned without opening a
    // new link.
    QCOMPARE(cam.record().logins.size(), std::size_t(1));
}

int main(int argc, char** argv) {
    // Comes ahead of the application object, so the network is switched before Qt sets anything
    // up. The arguments are passed on to it and afterwards to QApplication and qExec.
    quelt::test::enterPrivateNetwork(argc, argv);
    QApplication app(argc, argv);
    LanSettingsDialogTest test;
    // Returns the number of failed tests, so the exit code is zero only if nothing failed.
    return QTest::qExec(&test, argc, argv);
}

#include "lan_settings_dialog_test.moc"
