/*
 * Counts the firmware versions found after an update batch and formats the counts as one line of
 * text.
 */
#include "core/update_versions.h"

#include <algorithm>
#include <map>

#include <QStringList>

#include "registry/devices.h"

std::vector<VersionCount> versionsAfterUpdate(const Devices& registry, int batchId) {
    // The map keeps versions in text order, and the stable sort below preserves that order among
    // equal counts. With A on 1 camera, B on 34 and C on 1, the result is B, A, C.
    std::map<std::string, int> counts;
    registry.readAll([&](const DeviceFields& f) {
        if (f.batchId != batchId)
            return;
        if (f.status == DeviceState::Back || f.status == DeviceState::UnexpectedVersion)
            ++counts[f.fw_ver];
    });
    std::vector<VersionCount> versions;
    for (const auto& [version, count] : counts)
        versions.push_back({version, count});
    std::stable_sort(
        versions.begin(), versions.end(),
        [](const VersionCount& a, const VersionCount& b) { return a.count > b.count; });
    return versions;
}

QString versionsText(const std::vector<VersionCount>& versions) {
    QStringList parts;
    for (const VersionCount& v : versions)
        parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(v.version)).arg(v.count);
    return parts.join(", ");
}
