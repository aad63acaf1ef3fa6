#include "update_settings.h"

#include <QSettings>

#include "batch_worker.h"

void applyUpdateSettings(const QSettings& settings) {
    bool ok = false;
    const int uploads = settings.value("update/maxParallelUploads", 0).toInt(&ok);
    setMaxParallelUploads(ok ? uploads : 0);
}
