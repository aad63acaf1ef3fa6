#pragma once

#include <array>

#include <QString>

#include "registry/device_status.h"

// What the summary line under the table counts.
struct TableCounts {
    int devices = 0;
    int selected = 0;
    int shown = 0;          // rows the filter lets through; `devices` without one
    int hiddenSelected = 0; // ticked rows the filter hides
    bool filtered = false;  // a filter is set
    std::array<int, kDeviceStateCount> byState{};
};

// "Устройств: 36 · выбрано: 35 · Авторизован: 34 · Нет авториз.: 1 · IP
// недоступен: 1": the devices, the ticked ones, then each status present in
// the table's order of states, rows uploading counted together as "Обновл.",
// rows without a status not at all. While a filter is set, "показано: V"
// follows the devices and "(скрыто: H)" the ticked ones.
QString summaryText(const TableCounts& counts);
