#pragma once

#include <string>
#include <vector>

#include <QString>

class Devices;

// The firmware versions that the cameras of one update came back on. Without
// a version to expect, "back" means only "on another firmware than before":
// a fleet that came back on two versions (some on a recovery image) is told
// so, with the counts, rather than counted a success.
struct VersionCount {
    std::string version;
    int count = 0;
};

// Over the rows of update batch `batchId` whose camera proved to be back on
// a new firmware ("Обновлено, связь есть", "Неожиданная версия"), most
// common first, then by version.
std::vector<VersionCount> versionsAfterUpdate(const Devices& registry, int batchId);

// "2025.02.1 (34), 2019.01.0-recovery (1)"
QString versionsText(const std::vector<VersionCount>& versions);
