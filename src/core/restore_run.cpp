#include "core/restore_run.h"

#include <chrono>
#include <thread>

#include <QString>

#include "base/timing.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "core/reboot_watch.h"
#include "core/settings_restore.h"

void runSettingsRestore() {
    // A restore is work on cameras like a batch: the wait for the last
    // update's cameras ends first, as it does for any batch.
    rebootWatch().stop();
    const QString step = QStringLiteral("Восстановление настроек");
    frontEnd->redraw();
    frontEnd->progress(0, step);
    const std::vector<RestoreJob> jobs = restoreJobsForTickedRows();
    auto stopped = [] { return !running.load(); };
    auto rest = [&](std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (!stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(timing().tick);
        return !stopped();
    };
    if (!jobs.empty()) {
        frontEnd->progress(10, step);
        restoreSettings(jobs, stopped, rest);
    }
    frontEnd->redraw();
    frontEnd->progress(100, QStringLiteral("Ок!"));
    frontEnd->lock(false);
}
