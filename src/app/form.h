#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "base/blocking_queue.h"
#include "core/batch_front_end.h"
#include "registry/credential_list.h"

class DeviceTable;
class Keyring;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The main window. Worker threads reach it only through its six signals (the
// five of the batch and the reboot wait's count), which are queued to the UI
// thread when emitted elsewhere, and through queueYN for the operator's
// answers; as the batch's front end it emits them.
// Everything else runs on the UI thread.
class Form : public QDialog, public BatchFrontEnd {
    Q_OBJECT
public:
    Form();
    ~Form() override;
    Q_DISABLE_COPY(Form)

    // The batch's front end: the six signals, and the answer's wait on
    // queueYN. Any thread.
    void progress(int percent, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    void redraw() override;
    void lock(bool take) override;
    void rebootsAwaited(int awaited, int total) override;

    // "Выбрать неудачные" needs a finished batch and free controls.
    bool canSelectFailed() const;
    // Writes the report to `path` whole or not at all; on failure a critical
    // box names the file and the reason, and false is returned.
    bool saveReportTo(const QString& path);

    // Where "Список паролей" keeps the list: the keyring, or (null) nowhere
    // but this run. Set at start.
    void setKeyring(std::shared_ptr<Keyring> keyring);
    // One warning box for each settings file whose password is not used,
    // as the program starts.
    void warnExposedSettings(const QStringList& files);
    // What the two dialogs change, for the menu's entries and the tests:
    // every ticked row takes the pair, and the row edits show it at once;
    // the list is the one batches try, and goes to the keyring.
    void setTickedCredentials(const QString& login, const QString& password);
    void setCredentialListTo(const std::vector<LoginPair>& pairs);

    // Answers to askYN, put by the UI thread, taken by the batch worker.
    BlockingQueue<QMessageBox::StandardButton> queueYN;

    bool locked = false;
    QProgressBar* bar = nullptr;
    QLabel* label = nullptr;
    DeviceTable* table = nullptr;
    // The line under the table that counts the rows by status.
    QLabel* summary = nullptr;
    // The filter row above the table; usable while the controls are locked,
    // since it changes what is shown, not what is done.
    QLineEdit* filterEdit = nullptr;
    QCheckBox* failedOnly = nullptr;

    QPushButton* bUdpScan = nullptr;
    // "Диапазоны…": the ranges "Сканировать" sweeps; locked with it.
    QPushButton* bRanges = nullptr;
    QPushButton* bAddIpTxt = nullptr;
    QPushButton* bGetInfo = nullptr;
    QPushButton* bReset = nullptr;
    QPushButton* bSelectAllDevs = nullptr;
    QPushButton* bRemoveSelected = nullptr;
    QPushButton* bSelectFile = nullptr;
    QPushButton* bBurn = nullptr;

    QLabel* FileLabel = nullptr;
    QLabel* FilePlatform = nullptr;
    QString filepath;
    std::int64_t filePlatformCode = -1;

signals:
    void barUpdated(int percent, const QString& text);
    void criticalError(const QString& title, const QString& text);
    void askYN(const QString& title, const QString& text);
    void redrawTable();
    void setLock(bool lock);
    // How many updated cameras are still awaited after their reboot, of how
    // many; 0 when the wait is over.
    void rebootWaitChanged(int awaited, int total);

public slots:
    void ffbarUpdated(int percent, const QString& text);
    void ffcriticalError(const QString& title, const QString& text);
    void ffaskYN(const QString& title, const QString& text);
    void ffredrawTable();
    void ffsetLock(bool lock);
    void ffrebootWaitChanged(int awaited, int total);

    void doUdpScan();
    // The dialog "Диапазоны сканирования"; its OK saves to the user's settings.
    void editRanges();
    void selectAndAddIpTxt();
    // The import of selectAndAddIpTxt for a path already chosen: the same
    // ".txt" test, counting, summary box, redraw and poll request.
    void addIpTxt(const QString& path);
    void doJustScan();
    void resetDevices();
    void selectAllCheckboxes();
    void deleteSelected();
    void selectFile();
    void doBurn();
    void processLanWindow(int row);
    void unselectByPlatformCode(std::int64_t pc);
    // The table's context menu.
    void selectFailed();
    void unselectAll();
    void saveReport();
    // "Логин и пароль…" and "Список паролей…": their dialogs.
    void editTickedCredentials();
    void editCredentialList();
    // "Восстановить настройки": the worker writes back, for the ticked rows,
    // the LAN settings their update changed.
    void restoreSettings();
    // The filter row's text or tick changed.
    void applyFilter();

private:
    // Set while a discovery task this window started runs on its thread.
    std::atomic<bool> discovering_{false};
    std::shared_ptr<Keyring> keyring_;
};
