#include "core/discovery_settings.h"

#include <string>

#include <QSettings>

#include "base/shared_value.h"

namespace {

const char* const kRangesKey = "discovery/ranges";
const char* const kRateKey = "discovery/probeRate";

SharedValue<DiscoverySettings>& current() {
    static SharedValue<DiscoverySettings> settings;
    return settings;
}

// The texts name the limits.
static_assert(discovery::kMaxRangeAddresses == 65536);
static_assert(discovery::kMaxSweepAddresses == 262144);

} // namespace

DiscoverySettings discoverySettings() {
    return current().get();
}

void setDiscoverySettings(const DiscoverySettings& settings) {
    current().set(settings);
}

void applyDiscoverySettings(const QSettings& settings) {
    DiscoverySettings read;
    QStringList items;
    for (const QString& item : settings.value(kRangesKey).toStringList())
        items << item.split(',');
    read.ranges = rangeLines(items);
    bool ok = false;
    const int rate = settings.value(kRateKey, read.probeRate).toInt(&ok);
    if (ok && rate >= 1 && rate <= kMaxProbeRate)
        read.probeRate = rate;
    setDiscoverySettings(read);
}

QStringList rangeLines(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines) {
        const QString text = line.trimmed();
        if (!text.isEmpty())
            kept << text;
    }
    return kept;
}

RangesCheck checkRanges(const QStringList& lines) {
    std::vector<std::string> items;
    for (const QString& line : lines)
        items.push_back(line.toStdString());
    const discovery::RangeListParse parse = discovery::parseRanges(items);
    RangesCheck check;
    const QString offender = QString::fromStdString(parse.offender);
    switch (parse.fault) {
    case discovery::RangeFault::None:
        check.ranges = parse.ranges;
        check.addresses = parse.total;
        break;
    case discovery::RangeFault::Invalid:
        check.mistake = QStringLiteral("Неверный диапазон: %1").arg(offender);
        break;
    case discovery::RangeFault::TooLarge:
        check.mistake =
            QStringLiteral("Слишком большой диапазон: %1 (не более 65536 адресов)").arg(offender);
        break;
    case discovery::RangeFault::TooMany:
        check.mistake = QStringLiteral("Слишком много адресов: %1 (всего не более 262144 адресов)")
                            .arg(offender);
        break;
    }
    return check;
}

QString saveScanRanges(const QStringList& lines) {
    const QStringList kept = rangeLines(lines);
    const RangesCheck check = checkRanges(kept);
    if (!check.mistake.isEmpty())
        return check.mistake;
    QSettings settings;
    if (kept.isEmpty())
        settings.remove(kRangesKey);
    else
        settings.setValue(kRangesKey, kept);
    settings.sync();
    switch (settings.status()) {
    case QSettings::NoError:
        break;
    case QSettings::AccessError:
        return QStringLiteral("Не удалось сохранить диапазоны: нет доступа к файлу настроек %1")
            .arg(settings.fileName());
    case QSettings::FormatError:
        return QStringLiteral("Не удалось сохранить диапазоны: файл настроек %1 повреждён")
            .arg(settings.fileName());
    }
    DiscoverySettings updated = discoverySettings();
    updated.ranges = kept;
    setDiscoverySettings(updated);
    return QString();
}
