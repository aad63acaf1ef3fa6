#include "app/form.h"

#include <exception>

#include <algorithm>
#include <chrono>
#include <thread>

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>

#include "base/background_threads.h"
#include "base/log.h"
#include "base/timing.h"
#include "core/app_state.h"
#include "core/credentials/credential_text.h"
#include "core/credentials/keyring.h"
#include "core/credentials/settings_password.h"
#include "core/discovery_settings.h"
#include "core/discovery_task.h"
#include "core/firmware_image.h"
#include "core/ip_list_import.h"
#include "core/reboot_watch.h"
#include "core/report_csv.h"
#include "registry/batch_record.h"
#include "registry/devices.h"
#include "views/credential_list_dialog.h"
#include "views/credentials_dialog.h"
#include "views/device_table.h"
#include "views/lan_settings_dialog.h"
#include "views/plain_text.h"
#include "views/ranges_dialog.h"

namespace {
// Qt's own dialog, so that it behaves alike on every desktop and can be
// driven headless.
QString askForFile(QWidget* parent, const QString& filter) {
    // A cancelled dialog gives an empty string, which fails the callers' ".txt" and ".dfu" tests,
    // so cancelling needs no branch of its own.
    return QFileDialog::getOpenFileName(parent, "Open file", ".", filter, nullptr,
                                        QFileDialog::DontUseNativeDialog);
}
} // namespace

Form::Form()
    : QDialog(nullptr) {
    setWindowFlags(Qt::Window);
    setWindowTitle("QUELT Updater 2024.10v3");

    bar = new QProgressBar;
    bar->setRange(0, 100);
    // The status line, the file's name and the boxes may show what a camera
    // or a file's name brought: plain text, never markup.
    label = plainLabel();
    label->setAlignment(Qt::AlignCenter);

    table = new DeviceTable(d);
    summary = plainLabel();
    filterEdit = new QLineEdit;
    filterEdit->setPlaceholderText("Фильтр");
    filterEdit->setAccessibleName("Фильтр");
    filterEdit->setClearButtonEnabled(true);
    failedOnly = new QCheckBox("Только неудачные");

    bUdpScan = new QPushButton("Сканировать");
    bRanges = new QPushButton("Диапазоны…");
    bAddIpTxt = new QPushButton("Добавить список IP");
    bGetInfo = new QPushButton("Опрос версии");
    bReset = new QPushButton("Сброс списка");
    bSelectAllDevs = new QPushButton("Выбрать всё");
    bRemoveSelected = new QPushButton("Удалить выбранное");
    bSelectFile = new QPushButton("Выбрать прошивку");
    bBurn = new QPushButton("Прошить выбранное");
    FileLabel = plainLabel("none");
    FilePlatform = plainLabel();

    auto* actions = new QVBoxLayout;
    actions->addWidget(new QLabel("Действия:"));
    actions->addWidget(bUdpScan);
    actions->addWidget(bRanges);
    actions->addWidget(bAddIpTxt);
    actions->addWidget(bGetInfo);
    actions->addWidget(bReset);
    actions->addWidget(bSelectAllDevs);
    actions->addWidget(bRemoveSelected);
    actions->addStretch();
    actions->addWidget(new QLabel("Файл прошивки:"));
    actions->addWidget(FileLabel);
    actions->addWidget(FilePlatform);
    actions->addWidget(bSelectFile);
    actions->addWidget(bBurn);

    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterEdit, 1);
    filterRow->addWidget(failedOnly);
    auto* devices = new QVBoxLayout;
    devices->addLayout(filterRow);
    devices->addWidget(table, 1);
    devices->addWidget(summary);

    auto* top = new QHBoxLayout;
    top->addLayout(devices, 1);
    top->addLayout(actions);

    auto* layout = new QFormLayout(this);
    layout->addRow(top);
    layout->addRow(label);
    layout->addRow(bar);

    connect(this, &Form::barUpdated, this, &Form::ffbarUpdated);
    connect(this, &Form::criticalError, this, &Form::ffcriticalError);
    connect(this, &Form::redrawTable, this, &Form::ffredrawTable);
    connect(this, &Form::setLock, this, &Form::ffsetLock);
    connect(this, &Form::askYN, this, &Form::ffaskYN);
    connect(this, &Form::rebootWaitChanged, this, &Form::ffrebootWaitChanged);

    filepath.clear();
    filePlatformCode = -1;

    connect(bSelectFile, &QPushButton::clicked, this, &Form::selectFile);
    connect(bRemoveSelected, &QPushButton::clicked, this, &Form::deleteSelected);
    connect(bSelectAllDevs, &QPushButton::clicked, this, &Form::selectAllCheckboxes);
    connect(bReset, &QPushButton::clicked, this, &Form::resetDevices);
    connect(bAddIpTxt, &QPushButton::clicked, this, &Form::selectAndAddIpTxt);
    connect(bBurn, &QPushButton::clicked, this, &Form::doBurn);
    connect(bGetInfo, &QPushButton::clicked, this, &Form::doJustScan);
    connect(bUdpScan, &QPushButton::clicked, this, &Form::doUdpScan);
    connect(bRanges, &QPushButton::clicked, this, &Form::editRanges);

    connect(table, &DeviceTable::summaryChanged, summary, &QLabel::setText);
    summary->setText(table->summary());
    connect(filterEdit, &QLineEdit::textChanged, this, &Form::applyFilter);
    connect(failedOnly, &QCheckBox::toggled, this, &Form::applyFilter);

    // Row widgets of the table report what only the window can do.
    connect(table, &DeviceTable::selectionChanged, this, &Form::redrawTable);
    connect(table, &DeviceTable::lanRequested, this, &Form::processLanWindow);
    connect(table, &DeviceTable::selectFailedRequested, this, &Form::selectFailed);
    connect(table, &DeviceTable::unselectAllRequested, this, &Form::unselectAll);
    connect(table, &DeviceTable::saveReportRequested, this, &Form::saveReport);
    connect(table, &DeviceTable::credentialsRequested, this, &Form::editTickedCredentials);
    connect(table, &DeviceTable::credentialListRequested, this, &Form::editCredentialList);
    connect(table, &DeviceTable::restoreSettingsRequested, this, &Form::restoreSettings);
    table->setFailedSelectable([this] { return canSelectFailed(); });

    resetDevices();
    ffsetLock(false);

    // Room for a few dozen rows where the screen has it: the minimum size
    // shows about ten.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size();
        resize(std::min(1500, room.width() * 9 / 10), std::min(900, room.height() * 9 / 10));
    }
}

// The task started by doUdpScan() holds a reference to this window, so destruction waits for
// discovering_ to clear. The wait is bounded by timing().threadsAtExit, measured on a clock that
// changes of the system time do not move.
Form::~Form() {
    // A discovery task reaches the window until it ends: its broadcast scan
    // runs about 2 s, and a sweep after it ends once `running` is cleared.
    const auto until = std::chrono::steady_clock::now() + timing().threadsAtExit;
    while (discovering_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Form::progress(int percent, const QString& text) {
    emit barUpdated(percent, text);
}

// Called on a worker, this returns without waiting for the box to be closed, unlike question().
void Form::error(const QString& title, const QString& text) {
    emit criticalError(title, text);
}

// Blocks the caller until an answer is put. Answers carry no mark of their question, so the
// pairing holds only while one thread asks at a time.
bool Form::question(const QString& title, const QString& text) {
    emit askYN(title, text);
    // The box is shown by the event loop; once that loop has returned no
    // answer will ever come, so the wait also watches `running`.
    for (;;) {
        // The queue is looked at before `running`, so an answer already there is used even when
        // the program is closing.
        if (const auto answer = queueYN.takeFor(timing().tick))
            return *answer == QMessageBox::Yes;
        // Without an answer the result is No; the caller is released about one tick after
        // `running` goes false.
        if (!running.load())
            return false;
    }
}

void Form::redraw() {
    emit redrawTable();
}

void Form::lock(bool take) {
    emit setLock(take);
}

void Form::rebootsAwaited(int awaited, int total) {
    emit rebootWaitChanged(awaited, total);
}

// Progress that was still queued when `running` went false is dropped here.
void Form::ffbarUpdated(int percent, const QString& text) {
    if (!running.load())
        return;
    bar->setValue(percent);
    label->setText(text);
}

void Form::ffrebootWaitChanged(int awaited, int total) {
    if (!running.load())
        return;
    // The status line belongs to a batch while one runs.
    if (!locked)
        label->setText(rebootWaitText(awaited, total));
    // The rows are redrawn even when a batch owns the status line and the text above was skipped.
    ffredrawTable();
}

void Form::ffcriticalError(const QString& title, const QString& text) {
    showPlainBox(this, QMessageBox::Critical, title, text);
}

void Form::ffaskYN(const QString& title, const QString& text) {
    const auto answer =
        showPlainBox(this, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    // One value is put for each question, whatever the box returned: question() is waiting for it,
    // and anything but Yes counts as No.
    queueYN.put(answer == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No);
}

void Form::ffredrawTable() {
    table->redraw();
}

void Form::ffsetLock(bool lock) {
    if (!running.load())
        return;
    table->setLocked(lock);
    for (QPushButton* b : {bSelectFile, bReset, bSelectAllDevs, bRemoveSelected, bAddIpTxt,
                           bGetInfo, bUdpScan, bRanges})
        b->setEnabled(!lock);
    bBurn->setEnabled(!lock && filepath.contains(".dfu"));
    locked = lock;
}

void Form::doUdpScan() {
    // The lock keeps this button disabled until the batch after the last
    // discovery has ended, so no other task of this window runs now.
    discovering_ = true;
    // The flag is set before the start, or a quick task could clear it first and leave it set for
    // good. Clearing it is the thread's last touch of the window, which lets the destructor go on.
    // When the thread cannot start, its body never runs, so the flag is cleared here.
    if (!startBackgroundThread([this] {
            discoveryTask(*this);
            discovering_ = false;
        }))
        discovering_ = false;
}

void Form::editRanges() {
    RangesDialog dialog(this, discoverySettings().ranges, saveScanRanges);
    dialog.exec();
}

void Form::selectAndAddIpTxt() {
    addIpTxt(askForFile(this, "*.txt"));
}

void Form::addIpTxt(const QString& path) {
    if (!path.contains(".txt"))
        return;
    const IpImportResult result = importIpList(path, d);
    if (result.failure) {
        showPlainBox(this, QMessageBox::Critical, "File exception",
                     "Exception: " + *result.failure);
    } else {
        const QString text = QString("Добавлено %1 IP адресов. Ошибок в файле: %2")
                                 .arg(result.parsed)
                                 .arg(result.errs);
        // A single bad entry is enough for the warning icon: 12 parsed and 1 error warns, 12 and 0
        // informs.
        if (result.errs > 0)
            showPlainBox(this, QMessageBox::Warning, ".txt обработан", text);
        else
            showPlainBox(this, QMessageBox::Information, ".txt обработан", text);
    }
    // Both branches arrive here, so a failed import is followed by a redraw and a poll too.
    ffredrawTable();
    doJustScan();
}

void Form::doJustScan() {
    // Locking in the same UI event as the request leaves no gap in which a second click could ask
    // for another batch. The release comes later, through the setLock signal.
    ffsetLock(true);
    requestBatch(std::string());
}

void Form::doBurn() {
    ffsetLock(true);
    // The worker gets its own UTF-8 copy of the path, so choosing another file later does not
    // alter this request.
    requestBatch(filepath.toStdString());
}

void Form::resetDevices() {
    d.reset();
    ffredrawTable();
}

void Form::selectAllCheckboxes() {
    // The rows shown: with 600 of them filtered out of thousands, "Выбрать
    // всё" ticks the 600.
    table->selectAllShown();
}

void Form::applyFilter() {
    table->setFilter(filterEdit->text(), failedOnly->isChecked());
}

void Form::deleteSelected() {
    d.deleteSelected();
    ffredrawTable();
}

void Form::selectFailed() {
    // The id ties the selection to the latest batch.
    d.selectFailed(lastBatch().id);
    ffredrawTable();
}

void Form::restoreSettings() {
    ffsetLock(true);
    requestRestore();
}

void Form::unselectAll() {
    d.unselectAll();
    ffredrawTable();
}

bool Form::canSelectFailed() const {
    return !locked && lastBatch().finished;
}

void Form::saveReport() {
    // Year first and fixed width, so that the suggested names sort by time.
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString path = QFileDialog::getSaveFileName(this, "Сохранить отчёт",
                                                QString("./quelt-report-%1.csv").arg(stamp),
                                                "*.csv", nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    // Only a name without a suffix is extended: "report" becomes "report.csv", while "report.txt"
    // and "cams.v2" stay as typed.
    if (QFileInfo(path).suffix().isEmpty())
        path += ".csv";
    saveReportTo(path);
}

bool Form::saveReportTo(const QString& path) {
    std::vector<DevicePtr> entries = d.entries();
    std::vector<DeviceFields> rows;
    rows.reserve(entries.size());
    // Each device's fields are copied once, so sorting and formatting work on values that no
    // longer change.
    for (const DevicePtr& dev : entries)
        rows.push_back(dev->snapshot());
    std::sort(rows.begin(), rows.end(),
              [](const DeviceFields& a, const DeviceFields& b) { return a.tableid < b.tableid; });
    const QByteArray bytes = reportCsv(rows, lastBatch());
    // Written whole or not at all: a report cut short would mislead.
    QSaveFile file(path);
    // The steps short-circuit: commit() is reached only after every byte was accepted, and only
    // commit() replaces a file already at `path`.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    // Read before cancelWriting(), so that the text belongs to the step that failed.
    const QString reason = file.errorString();
    file.cancelWriting();
    showPlainBox(this, QMessageBox::Critical, "Ошибка сохранения",
                 QString("Не удалось сохранить отчёт в %1: %2").arg(path, reason));
    return false;
}

void Form::unselectByPlatformCode(std::int64_t pc) {
    d.unselectByPlatformCode(pc);
    ffredrawTable();
}

void Form::selectFile() {
    const QString path = askForFile(this, "*.dfu");
    // The old choice is dropped before the new path is tested, so every early return below leaves
    // no file chosen and bBurn disabled. A non-empty filepath, not filePlatformCode, tells that a
    // choice is in force.
    FileLabel->setText("none");
    FilePlatform->setText(QString());
    filepath.clear();
    ffsetLock(false);
    if (!path.contains(".dfu"))
        return;
    // The later of the two separators wins, and -1 means none. For "C:\fw\cam.dfu" the values are
    // -1 and 5, so mid(6) gives "cam.dfu"; a bare name gives mid(0), the whole of it.
    const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString baseName = path.mid(cut + 1);
    try {
        filePlatformCode = getFwBinaryPlatformCode(path);
    } catch (const std::exception& e) {
        // The file went away or cannot be read; the choice is simply dropped.
        logLine(std::string("Cannot read firmware image: ") + e.what());
        return;
    }
    const QString platform = getPlatformName(filePlatformCode);
    if (filePlatformCode < 0 || platform.isEmpty()) {
        showPlainBox(this, QMessageBox::Critical, "Неправильный файл",
                     "Неправильный файл. Обновление невозможно.");
        return;
    }
    // Set only once the image has a known platform; the ffsetLock(false) below then finds the
    // ".dfu" path and enables bBurn.
    filepath = path;
    FileLabel->setText(baseName);
    FilePlatform->setText(platform);
    ffsetLock(false);
    unselectByPlatformCode(filePlatformCode);
}

void Form::processLanWindow(int row) {
    const DevicePtr dev = d.getDev(row);
    // The row may have no device, in which case no dialog opens.
    if (!dev)
        return;
    LanSettingsDialog dialog(this, dev);
    // exec() runs a nested event loop, so signals queued by workers are still handled while the
    // dialog is open.
    dialog.exec();
    emit redrawTable();
}

void Form::setKeyring(std::shared_ptr<Keyring> keyring) {
    keyring_ = std::move(keyring);
}

void Form::warnExposedSettings(const QStringList& files) {
    for (const QString& file : files)
        showPlainBox(this, QMessageBox::Warning, "Файл настроек", exposedSettingsText(file));
}

void Form::editTickedCredentials() {
    if (locked)
        return;
    int rows = 0;
    int hidden = 0;
    QStringList logins;
    for (const DevicePtr& dev : d.entries()) {
        const auto [selected, login] =
            dev->read([](const DeviceFields& f) { return std::make_pair(f.selected, f.login); });
        if (!selected)
            continue;
        ++rows;
        hidden += table->isRowHidden(dev->tableid()) ? 1 : 0;
        logins << QString::fromStdString(login);
    }
    if (rows == 0)
        return;
    logins.removeDuplicates();
    CredentialsDialog dialog(this, rows, hidden, logins.size() == 1 ? logins.first() : QString());
    if (dialog.exec() != QDialog::Accepted)
        return;
    setTickedCredentials(dialog.login(), dialog.password());
}

void Form::setTickedCredentials(const QString& login, const QString& password) {
    const std::string l = login.toStdString();
    const std::string p = password.toStdString();
    for (const DevicePtr& dev : d.entries()) {
        dev->edit([&](DeviceFields& f) {
            if (!f.selected)
                return;
            f.login = l;
            f.passw = p;
            f.markOwnPair();
        });
    }
    ffredrawTable();
}

void Form::editCredentialList() {
    if (locked)
        return;
    const bool kept = keyring_ && keyring_->available();
    CredentialListDialog dialog(this, credentialList(), kept);
    if (dialog.exec() != QDialog::Accepted)
        return;
    setCredentialListTo(dialog.pairs());
}

void Form::setCredentialListTo(const std::vector<LoginPair>& pairs) {
    setCredentialList(pairs);
    // Written on a thread of its own: the keyring may take its 2 s.
    if (keyring_ && keyring_->available())
        keyring_->writeLater(Keyring::Secret::CredentialList, credentialText(pairs));
}
