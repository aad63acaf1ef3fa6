#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "registry/device_entry.h"

// "Восстановить настройки": a camera whose LAN settings an update changed is
// sent the object recorded before the update, whole and in its key order,
// on "settings/lan/set" exactly as the LAN dialog's "Запись" sends it (only
// once it has logged in and shown its serial and MAC), then, after a pause
// to apply it, read back where those settings put it (their static address,
// or the row's when they say DHCP) and compared again. Equal: the row shows
// "Настройки восстановлены" and counts as reached, and follows the camera to
// that address; otherwise "Настройки не восстановлены".
struct RestoreJob {
    DevicePtr row;
    Json recorded; // the LAN object before the update
    std::string sn;
    std::string mac;
};

// The rows of `jobs` that are in "Настройки изменились" or "Настройки не
// восстановлены" when it runs; one look to write, `rest` for the pause (false
// when stopped), one look to read back. Returns whether each was restored.
// One thread at a time.
std::vector<bool> restoreSettings(const std::vector<RestoreJob>& jobs,
                                  const std::function<bool()>& stopped,
                                  const std::function<bool(std::chrono::milliseconds)>& rest);

// The jobs for the ticked rows that show "Настройки изменились" or
// "Настройки не восстановлены" and hold a recorded LAN object.
std::vector<RestoreJob> restoreJobsForTickedRows();
