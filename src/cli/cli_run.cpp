#include "cli/cli_run.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <QSettings>

#include <unistd.h>

#include "base/log.h"
#include "base/timing.h"
#include "cli/console_front_end.h"
#include "cli/device_records.h"
#include "cli/password_source.h"
#include "cli/signal_watch.h"
#include "core/app_state.h"
#include "core/batch_worker.h"
#include "core/credential_settings.h"
#include "core/discovery_task.h"
#include "core/firmware_image.h"
#include "core/ip_list_import.h"
#include "core/pinned_image.h"
#include "core/reboot_watch.h"
#include "core/shutdown.h"
#include "core/update_settings.h"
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

// A mistake in what the run was given: said, and nothing is sent.
struct InputError {
    QString text;
};

// The password: the first line of the file, else QUELT_PASSWORD; none
// leaves the settings' default. The environment gives it up either way.
std::optional<QString> readPassword(const CliOptions& options) {
    const std::optional<QString> fromEnvironment = takePasswordFromEnvironment();
    if (options.passwordFile.isEmpty())
        return fromEnvironment;
    try {
        return readPasswordFile(options.passwordFile);
    } catch (const PasswordFileRefused& refused) {
        throw InputError{refused.text};
    }
}

// The image, checked as the window checks a chosen file and read once: the
// update sends these bytes whatever becomes of the file meanwhile.
std::shared_ptr<const PinnedImage> checkImage(const QString& path) {
    if (!path.contains(".dfu"))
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
    const IpImportResult result = importIpList(path, d);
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

void applySettings(const CliOptions& options, const std::optional<QString>& password) {
    const QSettings settings;
    applyCredentialSettings(settings);
    applyUpdateSettings(settings);
    auto [login, passw] = defaultCredentials();
    if (!options.login.isEmpty())
        login = options.login.toStdString();
    if (password)
        passw = password->toStdString();
    setDefaultCredentials(login, passw);
    if (options.maxParallel)
        setMaxParallelUploads(*options.maxParallel);
    if (options.rebootWaitSeconds)
        setRebootWaitLimit(std::chrono::seconds(*options.rebootWaitSeconds));
}

int answeredLastBatch() {
    int answered = 0;
    for (const DevicePtr& dev : d.entries())
        answered += dev->read([](const DeviceFields& f) { return f.batchReached; }) ? 1 : 0;
    return answered;
}

// What the work came to: 2 when the devices do not fit the image, else 0
// (the outcomes decide); and the batch whose goal the devices are judged by:
// the update, or the poll when there is nothing to update; 0 when none ran.
struct WorkEnd {
    int status = 0;
    int goalBatch = 0;
};

WorkEnd runCommand(const CliOptions& options, const std::shared_ptr<const PinnedImage>& image,
                   ConsoleFrontEnd& console) {
    const std::int64_t platform = image ? image->platformCode() : -1;
    if (options.command == CliCommand::Scan) {
        scanIntoRegistry(console);
        if (d.size() == 0) {
            console.say(QStringLiteral("Ни одна камера не ответила на сканирование."));
            return {};
        }
    }
    if (!running.load())
        return {};
    runBatch(std::string());
    const bool updating = options.command == CliCommand::Update;
    if (!updating || !running.load())
        return {0, updating ? 0 : lastBatch().id};

    if (answeredLastBatch() == 0) {
        console.say(QStringLiteral("Ни одно устройство не ответило на опрос. Обновление не "
                                   "начато."));
        return {};
    }
    if (d.narrowToPlatform(platform) == 0) {
        console.say(QStringLiteral("Файл прошивки для платформы %1, а среди ответивших устройств "
                                   "такой нет. Обновление не начато.")
                        .arg(getPlatformName(platform)));
        return {2, 0};
    }
    // The update's own poll must confirm each camera's platform: one that
    // did not answer the first poll is only known now.
    runBatch(BatchRequest{options.image.toStdString(), image, platform, {}});
    const int updateBatch = lastBatch().id;
    // The check that the updated cameras came back runs on; the run ends
    // with it.
    while (running.load() && rebootWatch().running())
        std::this_thread::sleep_for(timing().tick);
    return {0, updateBatch};
}

// Writes the devices' lines and returns 0 when every device reached the
// goal, else 1.
int report(int goalBatch, const std::string& sha256, ConsoleFrontEnd& console) {
    int reached = 0;
    const auto entries = d.entries();
    for (const DevicePtr& dev : entries) {
        const DeviceFields fields = dev->snapshot();
        const char* outcome = outcomeOf(fields, goalBatch);
        reached += std::string_view(outcome) == "ok" ? 1 : 0;
        writeWhole(STDOUT_FILENO, deviceRecord(fields, outcome, sha256));
    }
    console.say(
        QStringLiteral("Цели достигли %1 из %2 устройств.").arg(reached).arg(entries.size()));
    return entries.empty() || reached < static_cast<int>(entries.size()) ? 1 : 0;
}

} // namespace

CliResult runCli(const CliOptions& options, ConsoleFrontEnd& console) {
    std::shared_ptr<const PinnedImage> image;
    try {
        const std::optional<QString> password = readPassword(options);
        if (options.command == CliCommand::Update)
            image = checkImage(options.image);
        // New entries take the credentials in force when they are made.
        applySettings(options, password);
        if (options.command != CliCommand::Scan)
            importList(options.list);
    } catch (const InputError& mistake) {
        console.say(mistake.text);
        return {2, true};
    }

    logConsole = &console;
    setLogWriter(logToConsole);
    frontEnd = &console;
    std::atomic<bool> interrupted{false};
    WorkEnd end;
    std::thread worker;
    bool ended = false;
    {
        // As closing the window: the batch in progress ends at its next
        // look, its links close, and the run reports what it has.
        SignalWatch interruption([&](int count) {
            if (count > 1) {
                console.say(QStringLiteral("Прервано повторно: выход без ожидания."));
                std::_Exit(1);
            }
            interrupted = true;
            running = false;
            console.say(QStringLiteral("Прервано: работа завершается…"));
        });
        worker = std::thread([&] { end = runCommand(options, image, console); });
        worker.join();
        ended = finishRun(worker);
    }
    console.endBar();
    int code = report(end.goalBatch, image ? image->sha256() : std::string(), console);
    if (end.status == 2)
        code = 2;
    else if (interrupted.load())
        code = 1;
    if (ended) {
        // Threads that did not end may still log; their lines keep off the
        // records until the process leaves.
        setLogWriter(nullptr);
        logConsole = nullptr;
        frontEnd = nullptr;
    }
    return {code, ended};
}
