#include "cli/cli_run.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <QFile>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include "base/interruptible_read.h"
#include "base/log.h"
#include "base/timing.h"
#include "cli/console_front_end.h"
#include "cli/device_records.h"
#include "cli/password_source.h"
#include "cli/signal_watch.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/credentials/keyring.h"
#include "core/credentials/settings_password.h"
#include "core/credentials/startup_credentials.h"
#include "core/discovery_settings.h"
#include "core/firmware_image.h"
#include "core/ip_list_import.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/rollout.h"
#include "core/rollout_settings.h"
#include "core/shutdown.h"
#include "core/update_journal.h"
#include "core/update_settings.h"
#include "core/update_versions.h"
#include "registry/batch_record.h"
#include "registry/devices.h"

namespace {

// The console that the log's lines go to while a run lives.
std::atomic<ConsoleFrontEnd*> logConsole{nullptr};

void logToConsole(std::string_view line) {
    if (ConsoleFrontEnd* console = logConsole.load())
        console->logText(line);
    else
        writeWhole(STDERR_FILENO, line);
}

// A mistake in what the run was given, or a stop while a file kept the run
// waiting: said, and nothing is sent.
struct InputError {
    QString text;
};

// A FIFO given for a file waits for its writer as long as the writer likes;
// a stop signal ends the wait.
bool stopRequested() {
    return !running.load();
}

// A secret file's read, its refusal or stop said as a mistake of the run.
template <class Read>
auto asInputError(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const PasswordFileRefused& refused) {
        throw InputError{refused.text};
    } catch (const PasswordFileStopped& stopped) {
        throw InputError{stopped.text};
    }
}

// The whole of a file the run was given: `of` and `it` name it in the
// messages ("списка IP", "список IP").
std::string readGivenFile(const QString& path, const QString& of, const QString& it) {
    const FileBytes file = readWholeFile(QFile::encodeName(path).constData(), stopRequested);
    if (file.stopped)
        throw InputError{
            QStringLiteral("Чтение %1 %2 прервано. Ничего не отправлено.").arg(of, path)};
    if (file.error != 0)
        throw InputError{QStringLiteral("Не удалось прочитать %1 %2: %3")
                             .arg(it, path, QString::fromLocal8Bit(std::strerror(file.error)))};
    return file.bytes;
}

// The password: the first line of the file, else QUELT_PASSWORD; none
// leaves the settings' default. The environment gives it up either way.
std::optional<QString> readPassword(const CliOptions& options) {
    const std::optional<QString> fromEnvironment = takePasswordFromEnvironment();
    if (options.passwordFile.isEmpty())
        return fromEnvironment;
    return asInputError([&] { return readPasswordFile(options.passwordFile, stopRequested); });
}

// The pairs of --credentials, or none when it is not given.
std::optional<std::vector<LoginPair>> readCredentials(const CliOptions& options) {
    if (options.credentialsFile.isEmpty())
        return std::nullopt;
    return asInputError(
        [&] { return readCredentialsFile(options.credentialsFile, stopRequested); });
}

// The image, checked as the window checks a chosen file and read once: the
// update sends these bytes whatever becomes of the file meanwhile.
std::shared_ptr<const PinnedImage> checkImage(const QString& path) {
    // The name's end: "notes.dfu.txt" is no image.
    if (!path.endsWith(QLatin1String(".dfu")))
        throw InputError{
            QStringLiteral("Файл прошивки %1: нужен файл .dfu. Обновление невозможно.").arg(path)};
    PinnedImage::Failure failure = PinnedImage::Failure::None;
    std::string error;
    auto image = PinnedImage::pin(path.toStdString(), failure, error);
    if (failure == PinnedImage::Failure::CannotRead)
        throw InputError{QStringLiteral("Не удалось прочитать файл прошивки %1: %2")
                             .arg(path, QString::fromStdString(error))};
    if (!image)
        throw InputError{QStringLiteral("%1: Неправильный файл. Обновление невозможно.").arg(path)};
    return image;
}

void importList(const QString& path) {
    const std::string bytes =
        readGivenFile(path, QStringLiteral("списка IP"), QStringLiteral("список IP"));
    const IpImportResult result = importIpListBytes(QByteArray::fromStdString(bytes), d);
    if (result.failure)
        throw InputError{
            QStringLiteral("Не удалось прочитать список IP %1: %2").arg(path, *result.failure)};
    // A script cannot look at the rows: a line that is not an address would
    // leave its camera out without anyone noticing.
    if (result.errs > 0)
        throw InputError{QStringLiteral("Список IP %1: строк, которые не являются IP адресом: "
                                        "%2. Ничего не отправлено.")
                             .arg(path)
                             .arg(result.errs)};
    if (d.size() == 0)
        throw InputError{QStringLiteral("В списке IP %1 нет ни одного адреса.").arg(path)};
}

// The journal the command reads back and appends to: a file of its own (a
// FIFO or a folder would not keep what it is given).
void useJournal(const QString& path) {
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        throw InputError{QStringLiteral("Журнал %1 не является файлом.").arg(path)};
    useJournalFile(name.toStdString());
}

// The credentials as the window would take them (the settings, the
// keyring), under what the run was given: the keyring is asked only for
// what the run still lacks.
void applyCredentials(const CliOptions& options, const std::optional<QString>& password,
                      const std::optional<std::vector<LoginPair>>& list, ConsoleFrontEnd& console) {
    const QSettings settings;
    std::shared_ptr<Keyring> keyring;
    if (!password || !list)
        keyring = Keyring::open();
    StartupCredentials credentials =
        readStartupCredentials(settings, settingsFiles(), keyring.get(), !list);
    for (const QString& file : credentials.exposed)
        console.say(exposedSettingsText(file));
    if (!options.login.isEmpty())
        credentials.login = options.login.toStdString();
    if (password)
        credentials.password = password->toStdString();
    if (list)
        credentials.list = *list;
    applyStartupCredentials(credentials);
}

void applySettings(const CliOptions& options) {
    const QSettings settings;
    applyUpdateSettings(settings);
    applyDiscoverySettings(settings);
    RolloutSettings rollout = rolloutSettings();
    rollout.maxParallelUploads = options.maxParallel.value_or(rollout.maxParallelUploads);
    rollout.canaryCount = options.canary.value_or(rollout.canaryCount);
    rollout.haltFailedPercent = options.haltFailed.value_or(rollout.haltFailedPercent);
    rollout.haltMinFinished = options.haltMin.value_or(rollout.haltMinFinished);
    rollout.maxRateMbit = options.maxRateMbit.value_or(rollout.maxRateMbit);
    rollout.restoreSettings = rollout.restoreSettings || options.restoreSettings;
    // A canary proves the image by coming back on the version the image
    // brings: without that version, any other firmware would pass for it.
    // The options were held to the same when they were read.
    if (options.command == CliCommand::Update && rollout.canaryCount > 0 &&
        options.expectVersion.isEmpty())
        throw InputError{QStringLiteral("В настройках задано update/canaryCount=%1: для пробного "
                                        "обновления нужна ожидаемая версия: --expect-version "
                                        "ВЕРСИЯ (или --canary 0).")
                             .arg(rollout.canaryCount)};
    if (!options.waves.empty())
        rollout.waves = options.waves;
    else if (options.command == CliCommand::Update && !rollout.waves.empty() &&
             options.expectVersion.isEmpty())
        throw InputError{QStringLiteral("В настройках задано update/waves=%1: для обновления "
                                        "волнами нужна ожидаемая версия: --expect-version "
                                        "ВЕРСИЯ.")
                             .arg(QString::fromStdString(wavesText(rollout.waves)))};
    if (!options.notAfter.isEmpty())
        rollout.notAfter = options.notAfter.toStdString();
    setRolloutSettings(rollout);
    if (!options.journal.isEmpty())
        useJournal(options.journal);
    if (options.rebootWaitSeconds)
        setRebootWaitLimit(std::chrono::seconds(*options.rebootWaitSeconds));
}

// The ranges a scan sweeps: those given (--range, --ranges-file), else the
// settings'; each checked as the window's dialog checks them, since a
// script cannot see what a bad one would leave out.
void applyScanOptions(const CliOptions& options) {
    if (options.command != CliCommand::Scan)
        return;
    DiscoverySettings discovery = discoverySettings();
    QStringList given = options.ranges;
    if (!options.rangesFile.isEmpty()) {
        const QString& path = options.rangesFile;
        const std::string bytes = readGivenFile(path, QStringLiteral("файла диапазонов"),
                                                QStringLiteral("файл диапазонов"));
        QString text = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
        if (text.startsWith(QChar(0xfeff)))
            text.remove(0, 1);
        const QStringList lines = text.split('\n');
        const RangesCheck check = checkRanges(lines);
        if (!check.mistake.isEmpty())
            throw InputError{QStringLiteral("Файл диапазонов %1: %2").arg(path, check.mistake)};
        if (check.ranges.empty())
            throw InputError{
                QStringLiteral("В файле диапазонов %1 нет ни одного диапазона.").arg(path)};
        given << rangeLines(lines);
    }
    if (!given.isEmpty()) {
        const RangesCheck all = checkRanges(given);
        if (!all.mistake.isEmpty())
            throw InputError{QStringLiteral("--range и --ranges-file: %1").arg(all.mistake)};
        discovery.ranges = given;
    } else if (const RangesCheck set = checkRanges(discovery.ranges); !set.mistake.isEmpty()) {
        throw InputError{QStringLiteral("Настройка discovery/ranges: %1").arg(set.mistake)};
    }
    if (options.probeRate)
        discovery.probeRate = *options.probeRate;
    discovery.broadcast = !options.noBroadcast;
    if (options.noBroadcast && discovery.ranges.isEmpty())
        throw InputError{QStringLiteral("Для --no-broadcast нужны диапазоны: --range, "
                                        "--ranges-file или настройка discovery/ranges.")};
    setDiscoverySettings(discovery);
}

const char* plannedWord(Planned planned) {
    switch (planned) {
    case Planned::WouldUpdate:
        return "would-update";
    case Planned::Current:
        return "current";
    case Planned::Skipped:
        return "skipped";
    case Planned::Failed:
        break;
    }
    return "failed";
}

// Writes the devices' lines and returns 0 when every device reached the
// goal (for a dry run: would be updated or is current), else 1; 3 when a
// line could not be written (a closed or full standard output), which a
// script must not take for a run that went well.
int report(const RolloutEnd& end, const std::string& sha256, bool update,
           ConsoleFrontEnd& console) {
    int reached = 0;
    bool written = true;
    const auto entries = d.entries();
    std::vector<DeviceState> states;
    states.reserve(entries.size());
    for (const DevicePtr& dev : entries) {
        const DeviceFields fields = dev->snapshot();
        states.push_back(fields.status.state());
        const auto planned = end.planned.find(dev.get());
        const char* outcome = planned != end.planned.end() ? plannedWord(planned->second)
                                                           : outcomeOf(fields, end.goalBatch);
        const std::string_view word(outcome);
        reached += word == "ok" || word == "would-update" || word == "current" ? 1 : 0;
        written = written && writeAll(STDOUT_FILENO, deviceRecord(fields, outcome, sha256, update));
    }
    if (!written) {
        console.say(QStringLiteral("Не удалось записать результаты в стандартный вывод."));
        return 3;
    }
    console.say(
        QStringLiteral("Цели достигли %1 из %2 устройств.").arg(reached).arg(entries.size()));
    if (!states.empty())
        console.say(QString::fromStdString(stateTally(states)));
    const std::vector<VersionCount> versions = versionsAfterUpdate(d, end.goalBatch);
    if (!versions.empty())
        console.say(QStringLiteral("Версии после обновления: %1.").arg(versionsText(versions)));
    return entries.empty() || reached < static_cast<int>(entries.size()) ? 1 : 0;
}

RolloutCommand rolloutCommand(CliCommand command) {
    switch (command) {
    case CliCommand::Scan:
        return RolloutCommand::Scan;
    case CliCommand::Update:
        return RolloutCommand::Update;
    case CliCommand::Poll:
        break;
    }
    return RolloutCommand::Poll;
}

} // namespace

CliResult runCli(const CliOptions& options, ConsoleFrontEnd& console) {
    // Taken before any file is read: reading a FIFO may wait, and a Ctrl+C
    // meanwhile must still end the run. Like closing the window: the batch in
    // progress ends at its next look, its links close, and the run reports
    // what it has.
    std::atomic<int> interruptedBy{0};
    SignalWatch interruption([&](int count, int signal) {
        if (count > 1) {
            console.say(QStringLiteral("Прервано повторно: выход без ожидания."));
            std::_Exit(128 + signal);
        }
        interruptedBy = signal;
        running = false;
        console.say(QStringLiteral("Прервано: работа завершается…"));
    });

    // The log's lines keep off standard output, the records', from the start.
    setLogWriter(logToConsole);
    std::shared_ptr<const PinnedImage> image;
    try {
        const std::optional<QString> password = readPassword(options);
        const std::optional<std::vector<LoginPair>> list = readCredentials(options);
        if (options.command == CliCommand::Update)
            image = checkImage(options.image);
        // New entries take the credentials in force when they are made.
        applyCredentials(options, password, list, console);
        applySettings(options);
        applyScanOptions(options);
        if (options.command != CliCommand::Scan)
            importList(options.list);
    } catch (const InputError& mistake) {
        console.say(mistake.text);
        return {interruptedBy ? 128 + interruptedBy : 2, true};
    }

    logConsole = &console;
    frontEnd = &console;
    RolloutPlan plan;
    plan.command = rolloutCommand(options.command);
    plan.image = image;
    plan.expectVersion = options.expectVersion.toStdString();
    plan.dryRun = options.dryRun;
    RolloutEnd end;
    // Not a background thread: joined here before the others are waited for.
    std::thread worker([&] { end = runRollout(plan, console); });
    worker.join();
    const bool ended = finishRun(worker);
    console.endBar();
    int code = report(end, image ? image->sha256() : std::string(),
                      options.command == CliCommand::Update, console);
    if (code != 3 && end.misfit)
        code = 2;
    if (code != 3 && interruptedBy)
        code = 128 + interruptedBy;
    if (ended) {
        // Threads that did not end may still log; their lines keep off the
        // records until the process leaves.
        setLogWriter(nullptr);
        logConsole = nullptr;
        frontEnd = nullptr;
    }
    return {code, ended};
}
