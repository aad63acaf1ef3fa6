#include "core/update_settings.h"

#include <QSettings>

#include "core/batch_worker.h"
#include "core/reboot_watch.h"

void applyUpdateSettings(const QSettings& settings) {
    bool ok = false;
    const int uploads = settings.value("update/maxParallelUploads", 0).toInt(&ok);
    setMaxParallelUploads(ok ? uploads : 0);
    const int waitSeconds = settings.value("update/rebootWaitSeconds", 300).toInt(&ok);
    setRebootWaitLimit(std::chrono::seconds(ok && waitSeconds >= 0 ? waitSeconds : 300));
}
