/*
 * Turns stored settings into the rollout rules and reboot wait used by later updates. Each value
 * is checked on its own, so one bad entry costs only that entry and the others still apply. The
 * rollout is filled in locally and handed over once, complete; the reboot wait goes separately.
 */
#include "core/update_settings.h"

#include <QSettings>

#include "base/log.h"
#include "core/not_after.h"
#include "core/reboot_watch.h"
#include "core/rollout_settings.h"

namespace {

// The setting's whole number, when it is one of at least `least`.
int wholeNumber(const QSettings& settings, const char* key, int fallback, int least) {
    // Text that is no number leaves `ok` false, and a number below `least` is refused too: with a
    // least of 0, -3 gives the fallback.
    bool ok = false;
    const int value = settings.value(key, fallback).toInt(&ok);
    return ok && value >= least ? value : fallback;
}

} // namespace

void applyUpdateSettings(const QSettings& settings) {
    RolloutSettings rollout;
    rollout.maxParallelUploads = wholeNumber(settings, "update/maxParallelUploads", 0, 0);
    rollout.canaryCount = wholeNumber(settings, "update/canaryCount", 0, 0);
    rollout.haltMinFinished = wholeNumber(settings, "update/haltMinFinished", 5, 1);
    rollout.haltFailedPercent = wholeNumber(settings, "update/haltFailedPercent", 50, 0);
    // wholeNumber checks only the lower bound, so the upper one is checked here: 150 becomes 50.
    if (rollout.haltFailedPercent > 100)
        rollout.haltFailedPercent = 50;
    // A fraction such as 2.5 is accepted here; zero, a negative rate or unreadable text means no
    // cap.
    bool ok = false;
    const double rate = settings.value("update/maxRateMbit", 0).toDouble(&ok);
    rollout.maxRateMbit = ok && rate > 0 ? rate : 0;
    rollout.restoreSettings = settings.value("update/restoreSettings", false).toBool();
    const QString waves = settings.value("update/waves").toString().trimmed();
    std::string error;
    if (!waves.isEmpty()) {
        if (const auto steps = parseWaves(waves.toStdString(), error))
            rollout.waves = *steps;
        else
            logLine("Settings: update/waves not used: " + error);
    }
    // Parsing only validates the entry against the current time; what is kept is the text itself,
    // not the parsed moment.
    const QString notAfter = settings.value("update/notAfter").toString().trimmed();
    if (!notAfter.isEmpty()) {
        if (parseNotAfter(notAfter, QDateTime::currentDateTime()))
            rollout.notAfter = notAfter.toStdString();
        else
            logLine("Settings: update/notAfter not used: " + notAfter.toStdString());
    }
    setRolloutSettings(rollout);
    setRebootWaitLimit(
        std::chrono::seconds(wholeNumber(settings, "update/rebootWaitSeconds", 300, 0)));
}
