#include "views/table_summary.h"

#include <QStringList>

namespace {

const QString kSeparator = QStringLiteral(" · ");

// The text a state is counted under: its own, or "Обновл." for every
// percentage of an upload.
QString stateLabel(DeviceState state) {
    if (state == DeviceState::Uploading)
        return QStringLiteral("Обновл.");
    return QString::fromStdString(statusText(state));
}

} // namespace

QString summaryText(const TableCounts& counts) {
    QStringList parts;
    QString devices = QStringLiteral("Устройств: %1").arg(counts.devices);
    if (counts.filtered)
        devices += kSeparator + QStringLiteral("показано: %1").arg(counts.shown);
    parts << devices;
    QString selected = QStringLiteral("выбрано: %1").arg(counts.selected);
    if (counts.filtered)
        selected += QStringLiteral(" (скрыто: %1)").arg(counts.hiddenSelected);
    parts << selected;
    for (int i = 0; i < kDeviceStateCount; ++i) {
        const auto state = static_cast<DeviceState>(i);
        const int count = counts.byState[static_cast<std::size_t>(i)];
        if (state == DeviceState::New || count == 0)
            continue;
        parts << QStringLiteral("%1: %2").arg(stateLabel(state)).arg(count);
    }
    return parts.join(kSeparator);
}
