#pragma once

#include <optional>
#include <string>
#include <vector>

#include "registry/device_entry.h"

// An integer of any length, kept as its decimal or hexadecimal digits so that
// serials longer than 64 bits still compare by value.
struct BigNumber {
    bool negative = false;
    std::string magnitude; // lowercase digits, no leading zeros, "0" for zero
};

// The key of one entry for one column of the device table.
struct SortKey {
    std::vector<BigNumber> numbers; // compared field by field, shorter first on a tie
    std::string text;               // UTF-8: byte order is code point order
    bool isText = false;
};

// Decimal integer with optional white space around it and one leading sign.
std::optional<BigNumber> parseDecimal(const std::string& text);
// The same in hexadecimal, digits a-f in either case.
std::optional<BigNumber> parseHex(const std::string& text);

// Key of an entry for the table's column at `column`, read from the text the
// column shows as its SortBy says; nothing when that text cannot be read as
// such a key, or the column does not sort.
std::optional<SortKey> sortKey(int column, const DeviceFields& fields);

// <0, 0, >0 as a is before, level with, after b in ascending order.
int compareSortKeys(const SortKey& a, const SortKey& b);

// The entries (given in registry order) in their new row order: stable in
// both directions, so equal keys keep registry order even when descending.
// Nothing when the key of any entry cannot be computed.
std::optional<std::vector<DevicePtr>> sortedOrder(const std::vector<DevicePtr>& entries, int column,
                                                  bool descending);
