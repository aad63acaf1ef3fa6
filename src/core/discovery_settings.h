#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "discovery/address_ranges.h"

class QSettings;

// What a scan does besides the broadcast: the address ranges it sweeps
// ("discovery/ranges", a list of CIDR blocks, ranges and single addresses)
// and the cap on the sweep's probes ("discovery/probeRate", 4000 a second).
// Read at start; the window's "Диапазоны…" writes the ranges to the user's
// settings (the first setting the window writes); the command's options
// stand in for both for one run. Any thread.
struct DiscoverySettings {
    QStringList ranges; // as written, one range each
    int probeRate = 4000;
    // False: the sweep alone, no broadcast scan (the command's --no-broadcast).
    bool broadcast = true;
};

DiscoverySettings discoverySettings();
void setDiscoverySettings(const DiscoverySettings& settings);

// Reads both keys. A list given as one text ("a, b", as a hand-edited file
// has it) is split at its commas. A rate that is not a whole number from 1
// to kMaxProbeRate keeps the default; the ranges are checked when a scan
// takes them.
void applyDiscoverySettings(const QSettings& settings);

inline constexpr int kMaxProbeRate = 100000;

// The ranges of `lines` (blank lines skipped), or, for the first line that
// is not one, what the operator is told: "Неверный диапазон: %1",
// "Слишком большой диапазон: %1 (не более 65536 адресов)" or, where the
// lines so far hold more addresses than a sweep takes, "Слишком много
// адресов: %1 (всего не более 262144 адресов)".
struct RangesCheck {
    std::vector<discovery::AddressRange> ranges; // only when `mistake` is empty
    QString mistake;
    std::uint64_t addresses = 0; // of the ranges, as written
};
RangesCheck checkRanges(const QStringList& lines);
// The non-blank lines, trimmed: the ranges as they are kept.
QStringList rangeLines(const QStringList& lines);

// The dialog's OK: checks every line, then writes the ranges to the user's
// settings (the key goes when there are none) and takes them for the next
// scan. Empty when saved; otherwise what to tell the operator, and nothing
// has changed. UI thread.
QString saveScanRanges(const QStringList& lines);
