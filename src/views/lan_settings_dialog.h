#pragma once

#include <QDialog>

#include <chrono>
#include <memory>

#include "registry/device_entry.h"

class QCheckBox;
class QEventLoop;
class QLabel;
class QLineEdit;
class QPushButton;
class QUELTLink;

// One camera's identity and addressing, with a read and a write of its LAN
// settings. Each operation opens a short-lived link of its own with the
// credentials typed here and closes it before it ends. UI thread only.
class LanSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // How long an operation waits for its link to leave Connecting: the
    // batch's poll limit, since the camera answers both alike.
    static constexpr std::chrono::milliseconds kDefaultLinkWaitLimit{16000};
    // Tests shorten the wait; applies to operations started afterwards.
    static void setLinkWaitLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds linkWaitLimit();

    // The rule of the IPv4 inputs: a dotted quad of 0..255 without leading zeros.
    static const char* const kIpv4Pattern;

    LanSettingsDialog(QWidget* parent, DevicePtr dev);
    ~LanSettingsDialog() override;
    Q_DISABLE_COPY(LanSettingsDialog)

    // Fills every field from the entry; see the two groups in the .cpp.
    void updateContents();
    // One read (false) or write (true). Returns when the operation is over;
    // the event loop runs meanwhile.
    void performIO(bool needWrite);

    bool operationRunning() const { return running_; }

public slots:
    // Closing during an operation ends it: its link is killed on the way out.
    void done(int result) override;

private:
    enum class WaitOutcome { Ready, Dead, TimedOut, Closed };

    QWidget* makeStatusTab();
    QWidget* makeSettingsTab();
    QLineEdit* getReadOnlyEdit(const char* name);
    QLineEdit* getIpInput(const char* name);

    void fillStatusGroup(const std::optional<Json>& info, const std::optional<Json>& lan);
    void fillSettingsGroup(const std::optional<Json>& info, const std::optional<Json>& lan);
    bool checkAddresses();
    WaitOutcome waitForLink(const QUELTLink& link);
    // Runs the event loop for `ms`; false when the dialog was closed meanwhile.
    bool pause(int ms);
    void setButtonsEnabled(bool enabled);
    void writeSettings(Json& base) const;

    DevicePtr dev;

    QLineEdit* loginEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;

    QLineEdit* snEdit_ = nullptr;
    QLineEdit* macEdit_ = nullptr;
    QLineEdit* uuidEdit_ = nullptr;
    QLabel* dhcpLabel_ = nullptr;
    QLineEdit* statusIpEdit_ = nullptr;
    QLineEdit* statusNetmaskEdit_ = nullptr;
    QLineEdit* statusGatewayEdit_ = nullptr;
    QLabel* auxLabel_ = nullptr;

    QCheckBox* dhcpCheck_ = nullptr;
    QLineEdit* ipInput_ = nullptr;
    QLineEdit* netmaskInput_ = nullptr;
    QLineEdit* gatewayInput_ = nullptr;
    QCheckBox* auxCheck_ = nullptr;
    QLineEdit* auxIpInput_ = nullptr;
    QLineEdit* auxNetmaskInput_ = nullptr;

    QPushButton* bRead = nullptr;
    QPushButton* bWrite = nullptr;

    bool running_ = false;
    bool closing_ = false;
    QEventLoop* waitLoop_ = nullptr; // the loop an operation waits in, while it waits
};
