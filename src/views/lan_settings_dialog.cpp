#include "views/lan_settings_dialog.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegExp>
#include <QRegExpValidator>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/log.h"
#include "camera/camera_objects.h"
#include "camera/quelt_link.h"
#include "registry/ip_address.h"
#include "views/credential_fields.h"
#include "views/plain_text.h"

namespace {

const QString kErrorTitle = QStringLiteral("Ошибка");
constexpr int kLinkCheckMs = 100;    // how often the wait looks at the link's state
constexpr int kAfterPublishMs = 200; // lets the client send before the link closes

std::atomic<long long> linkWaitLimitMs{LanSettingsDialog::kDefaultLinkWaitLimit.count()};

// A value the filling needs, or an exception naming what is missing.
template <class T>
const T& value(const std::optional<Json>& object, const Known<T>& known, const char* objectName,
               const char* key) {
    if (!object || !object->is_object())
        throw std::runtime_error(std::string("no ") + objectName + " object");
    if (!known)
        throw std::runtime_error(std::string(objectName) + " object has no usable \"" + key + "\"");
    return *known;
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString onOff(bool on) {
    return on ? QStringLiteral("ON") : QStringLiteral("OFF");
}

// Kills the operation's link on every way out of performIO.
struct LinkCloser {
    std::shared_ptr<QUELTLink> link;
    ~LinkCloser() {
        if (link)
            link->kill();
    }
};

} // namespace

const char* const LanSettingsDialog::kIpv4Pattern =
    "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])"
    "(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])){3}";

void LanSettingsDialog::setLinkWaitLimit(std::chrono::milliseconds limit) {
    linkWaitLimitMs = limit.count();
}

std::chrono::milliseconds LanSettingsDialog::linkWaitLimit() {
    return std::chrono::milliseconds(linkWaitLimitMs.load());
}

LanSettingsDialog::LanSettingsDialog(QWidget* parent, DevicePtr device)
    : QDialog(parent)
    , dev(std::move(device)) {
    const auto [model, sn] =
        dev->read([](const DeviceFields& f) { return std::make_pair(f.model, f.sn); });
    setWindowTitle(QString::fromStdString(model) + QStringLiteral(" - ") +
                   QString::fromStdString(sn));
    setMinimumWidth(400);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->addTab(makeStatusTab(), QStringLiteral("Статус"));
    tabs->addTab(makeSettingsTab(), QStringLiteral("Настройки"));

    const CredentialFields credentials = makeCredentialFields(this);
    loginEdit_ = credentials.login;
    passwordEdit_ = credentials.password;

    bRead = new QPushButton(QStringLiteral("Чтение"), this);
    bRead->setObjectName(QStringLiteral("bRead"));
    bWrite = new QPushButton(QStringLiteral("Запись"), this);
    bWrite->setObjectName(QStringLiteral("bWrite"));
    // A button press must not close the dialog as a default button would.
    bRead->setAutoDefault(false);
    bWrite->setAutoDefault(false);
    connect(bRead, &QPushButton::clicked, this, [this] { performIO(false); });
    connect(bWrite, &QPushButton::clicked, this, [this] { performIO(true); });

    auto* bottom = new QHBoxLayout;
    bottom->addLayout(credentials.form);
    bottom->addWidget(bRead);
    bottom->addWidget(bWrite);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addLayout(bottom);

    updateContents();
}

LanSettingsDialog::~LanSettingsDialog() {
    // Destroyed from inside an operation's wait: let the wait unwind.
    closing_ = true;
    if (waitLoop_)
        waitLoop_->quit();
}

QWidget* LanSettingsDialog::makeStatusTab() {
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);
    snEdit_ = getReadOnlyEdit("snEdit");
    macEdit_ = getReadOnlyEdit("macEdit");
    uuidEdit_ = getReadOnlyEdit("uuidEdit");
    dhcpLabel_ = plainLabel(QString(), tab);
    dhcpLabel_->setObjectName(QStringLiteral("dhcpLabel"));
    statusIpEdit_ = getReadOnlyEdit("statusIpEdit");
    statusNetmaskEdit_ = getReadOnlyEdit("statusNetmaskEdit");
    statusGatewayEdit_ = getReadOnlyEdit("statusGatewayEdit");
    auxLabel_ = plainLabel(QString(), tab);
    auxLabel_->setObjectName(QStringLiteral("auxLabel"));
    form->addRow(QStringLiteral("SN:"), snEdit_);
    form->addRow(QStringLiteral("MAC:"), macEdit_);
    form->addRow(QStringLiteral("UUID:"), uuidEdit_);
    form->addRow(QStringLiteral("DHCP:"), dhcpLabel_);
    form->addRow(QStringLiteral("IP:"), statusIpEdit_);
    form->addRow(QStringLiteral("Netmask:"), statusNetmaskEdit_);
    form->addRow(QStringLiteral("Gateway:"), statusGatewayEdit_);
    form->addRow(QStringLiteral("AUX:"), auxLabel_);
    return tab;
}

QWidget* LanSettingsDialog::makeSettingsTab() {
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);
    dhcpCheck_ = new QCheckBox(tab);
    dhcpCheck_->setObjectName(QStringLiteral("dhcpCheck"));
    ipInput_ = getIpInput("ipInput");
    netmaskInput_ = getIpInput("netmaskInput");
    gatewayInput_ = getIpInput("gatewayInput");
    auxCheck_ = new QCheckBox(tab);
    auxCheck_->setObjectName(QStringLiteral("auxCheck"));
    auxIpInput_ = getIpInput("auxIpInput");
    auxNetmaskInput_ = getIpInput("auxNetmaskInput");
    form->addRow(QStringLiteral("DHCP:"), dhcpCheck_);
    form->addRow(QStringLiteral("IP:"), ipInput_);
    form->addRow(QStringLiteral("Netmask:"), netmaskInput_);
    form->addRow(QStringLiteral("Gateway:"), gatewayInput_);
    form->addRow(QStringLiteral("AUX IP:"), auxCheck_);
    form->addRow(QStringLiteral("Aux IP:"), auxIpInput_);
    form->addRow(QStringLiteral("Aux netmask:"), auxNetmaskInput_);
    auto* warning = plainLabel(QStringLiteral("Внимание: изменение сетевых настроек может\n"
                                              "сделать устройство недоступным!"),
                               tab);
    warning->setObjectName(QStringLiteral("warningLabel"));
    form->addRow(warning);
    return tab;
}

QLineEdit* LanSettingsDialog::getReadOnlyEdit(const char* name) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true); // still selectable, so the operator can copy
    return edit;
}

QLineEdit* LanSettingsDialog::getIpInput(const char* name) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setValidator(new QRegExpValidator(QRegExp(QString::fromLatin1(kIpv4Pattern)), edit));
    return edit;
}

void LanSettingsDialog::updateContents() {
    const auto [login, passw, info, lan] = dev->read(
        [](const DeviceFields& f) { return std::make_tuple(f.login, f.passw, f.info, f.lan); });
    passwordEdit_->setText(QString::fromStdString(passw));
    loginEdit_->setText(QString::fromStdString(login));
    fillStatusGroup(info, lan);
    fillSettingsGroup(info, lan);
}

// Row by row; the first value that cannot be had ends the group and leaves
// the rows below as they were.
void LanSettingsDialog::fillStatusGroup(const std::optional<Json>& info,
                                        const std::optional<Json>& lan) {
    const DeviceInfo i = info ? readDeviceInfo(*info) : DeviceInfo{};
    const LanSettings l = lan ? readLanSettings(*lan) : LanSettings{};
    try {
        snEdit_->setText(qs(value(info, i.serial, "device info", "serial_number")));
        macEdit_->setText(qs(value(info, i.mac, "device info", "mac")));
        uuidEdit_->setText(qs(value(info, i.uuid, "device info", "uuid")));
        dhcpLabel_->setText(onOff(value(lan, l.dhcp, "LAN", "dhcpEnabled")));
        statusIpEdit_->setText(qs(value(info, i.ip, "device info", "ip")));
        statusNetmaskEdit_->setText(qs(value(info, i.netmask, "device info", "netmask")));
        statusGatewayEdit_->setText(qs(value(info, i.gateway, "device info", "gateway")));
        auxLabel_->setText(onOff(value(lan, l.aux, "LAN", "auxEnabled")));
    } catch (const std::exception& e) {
        logLine(std::string("LAN dialog: status not filled in full: ") + e.what());
    }
}

void LanSettingsDialog::fillSettingsGroup(const std::optional<Json>& info,
                                          const std::optional<Json>& lan) {
    const DeviceInfo i = info ? readDeviceInfo(*info) : DeviceInfo{};
    const LanSettings l = lan ? readLanSettings(*lan) : LanSettings{};
    try {
        const bool dhcp = value(lan, l.dhcp, "LAN", "dhcpEnabled");
        dhcpCheck_->setChecked(dhcp);
        auxCheck_->setChecked(value(lan, l.aux, "LAN", "auxEnabled"));
        // Under DHCP the configured addresses are not the ones in use; the
        // operator sees what the camera has now.
        if (dhcp) {
            ipInput_->setText(qs(value(info, i.ip, "device info", "ip")));
            netmaskInput_->setText(qs(value(info, i.netmask, "device info", "netmask")));
            gatewayInput_->setText(qs(value(info, i.gateway, "device info", "gateway")));
        } else {
            ipInput_->setText(qs(value(lan, l.ip, "LAN", "ip")));
            netmaskInput_->setText(qs(value(lan, l.netmask, "LAN", "netmask")));
            gatewayInput_->setText(qs(value(lan, l.gateway, "LAN", "gateway")));
        }
        auxIpInput_->setText(qs(value(lan, l.auxIp, "LAN", "auxIp")));
        auxNetmaskInput_->setText(qs(value(lan, l.auxNetmask, "LAN", "auxNetmask")));
    } catch (const std::exception& e) {
        logLine(std::string("LAN dialog: settings not filled in full: ") + e.what());
    }
}

bool LanSettingsDialog::checkAddresses() {
    // Every input is tested whatever the boxes say: the camera keeps the
    // values even while DHCP or AUX is off.
    for (QLineEdit* input :
         {auxIpInput_, auxNetmaskInput_, ipInput_, gatewayInput_, netmaskInput_}) {
        const QString value = input->text();
        if (!ip_address_is_valid(value.toStdString())) {
            // The text may be the camera's own, put in the field from its LAN
            // object.
            showPlainBox(this, QMessageBox::Critical, kErrorTitle,
                         QStringLiteral("Неверный IP: ") + value +
                             QStringLiteral(" Проверьте настройки"));
            return false;
        }
    }
    return true;
}

void LanSettingsDialog::setButtonsEnabled(bool enabled) {
    bRead->setEnabled(enabled);
    bWrite->setEnabled(enabled);
}

bool LanSettingsDialog::pause(int ms) {
    if (closing_)
        return false;
    QPointer<LanSettingsDialog> self(this);
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    waitLoop_ = &loop;
    // Non-zero when the application is quitting: every loop of the thread
    // is told to exit then, and a new one would return at once.
    const int code = loop.exec();
    if (!self)
        return false;
    waitLoop_ = nullptr;
    if (code != 0)
        closing_ = true;
    return !closing_;
}

// Looks at the link every 0.1 s from the event loop, so that the dialog and
// the main window keep painting and their timers keep running.
LanSettingsDialog::WaitOutcome LanSettingsDialog::waitForLink(const QUELTLink& link) {
    QElapsedTimer elapsed;
    elapsed.start();
    const long long limit = linkWaitLimit().count();
    for (;;) {
        const LinkStatus state = link.state();
        if (state == LinkStatus::Ready)
            return WaitOutcome::Ready;
        if (state == LinkStatus::Dead)
            return WaitOutcome::Dead;
        const long long left = limit - elapsed.elapsed();
        if (left <= 0)
            return WaitOutcome::TimedOut;
        if (!pause(static_cast<int>(std::min<long long>(left, kLinkCheckMs))))
            return WaitOutcome::Closed;
    }
}

void LanSettingsDialog::writeSettings(Json& base) const {
    LanSettings settings;
    settings.gateway = gatewayInput_->text().toStdString();
    settings.netmask = netmaskInput_->text().toStdString();
    settings.ip = ipInput_->text().toStdString();
    settings.dhcp = dhcpCheck_->isChecked();
    settings.aux = auxCheck_->isChecked();
    settings.auxIp = auxIpInput_->text().toStdString();
    settings.auxNetmask = auxNetmaskInput_->text().toStdString();
    putLanSettings(base, settings);
}

void LanSettingsDialog::performIO(bool needWrite) {
    if (running_ || closing_)
        return;
    // Held here too: the entry must be settled even if the dialog goes away
    // while the operation waits.
    const DevicePtr entry = dev;
    // The operator edited the fields over this object: it is what gets
    // written, not whatever the new link brings meanwhile.
    std::optional<Json> base = entry->read([](const DeviceFields& f) { return f.lan; });

    if (needWrite && !checkAddresses())
        return;

    running_ = true;
    setButtonsEnabled(false);
    bRead->repaint();
    bWrite->repaint();

    entry->edit([&](DeviceFields& f) {
        const std::string passw = passwordEdit_->text().toStdString();
        const std::string login = loginEdit_->text().toStdString();
        if (passw == f.passw && login == f.login)
            return;
        f.passw = passw;
        f.login = login;
        f.markOwnPair();
    });

    QPointer<LanSettingsDialog> self(this);
    LinkCloser closer{QUELTLink::create(entry)};
    const WaitOutcome outcome = waitForLink(*closer.link);
    if (!self)
        return;

    if (outcome == WaitOutcome::Closed) {
        running_ = false;
        return;
    }
    if (outcome == WaitOutcome::Dead || outcome == WaitOutcome::TimedOut) {
        closer.link->kill();
        const bool dead = outcome == WaitOutcome::Dead;
        if (!dead)
            entry->setStatus(DeviceState::Timeout);
        running_ = false;
        setButtonsEnabled(true);
        showPlainBox(this, QMessageBox::Critical, kErrorTitle,
                     dead ? QStringLiteral("Ошибка подключения. Проверьте что данные устройства "
                                           "верны и оно доступно.")
                          : QStringLiteral("Устройство не ответило вовремя. Проверьте что данные "
                                           "устройства верны и оно доступно."));
        return;
    }

    if (needWrite) {
        // An entry that held no LAN object when the operation began has the
        // camera's own by now (Ready needs one): writing the seven keys
        // alone would drop the camera's other settings.
        if (!base || !base->is_object())
            base = entry->read([](const DeviceFields& f) { return f.lan; });
        Json object = base && base->is_object() ? *base : Json::object();
        writeSettings(object);
        if (closer.link->writeLanSettings(object)) {
            // The message is queued; a close during this pause still lets the
            // client send it, so the entry takes the object either way.
            const bool stayed = pause(kAfterPublishMs);
            entry->edit([&](DeviceFields& f) { storeLan(f, object); });
            if (!self)
                return;
            if (!stayed) {
                running_ = false;
                return;
            }
        }
    }

    closer.link->kill();
    running_ = false;
    setButtonsEnabled(true);
    updateContents();
}

void LanSettingsDialog::done(int result) {
    if (running_) {
        closing_ = true;
        if (waitLoop_)
            waitLoop_->quit();
    }
    QDialog::done(result);
}
