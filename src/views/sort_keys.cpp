/*
 * Turns a column's shown text into a comparable key and orders device entries by it. sortedOrder()
 * builds one key per entry through sortKey(), then sorts the pairs with compareSortKeys(). A key
 * holds either text or a list of numbers, so addresses compare field by field instead of as
 * strings. Numbers stay as digit strings, which leaves their length unbounded. A value that cannot
 * be parsed yields no key, and one such entry makes sortedOrder() give up the whole sort.
 */
#include "views/sort_keys.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "registry/device_columns.h"

namespace {

constexpr const char* kSpace = " \t\n\r\f\v";

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Accepts blanks around the number and one leading sign. Leading zeros go and hex letters become
// lower case, which compareMagnitude() relies on: hex " -00FF" becomes negative "ff".
std::optional<BigNumber> parseDigits(const std::string& text, bool hex) {
    std::string s = trimmed(text);
    BigNumber n;
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        n.negative = s[pos] == '-';
        ++pos;
    }
    // Catches blank text as well as a lone sign.
    if (pos == s.size())
        return std::nullopt;
    std::string digits;
    for (; pos < s.size(); ++pos) {
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c))
            return std::nullopt;
        digits.push_back(static_cast<char>(std::tolower(c)));
    }
    const auto nonZero = digits.find_first_not_of('0');
    n.magnitude = nonZero == std::string::npos ? "0" : digits.substr(nonZero);
    // Without this "-0" would sort below "0".
    if (n.magnitude == "0")
        n.negative = false;
    return n;
}

// With no leading zeros the longer string is the larger number: "9" is below "10". At equal length
// character order decides, and it holds for hex since '9' comes before 'a'.
int compareMagnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareNumbers(const BigNumber& a, const BigNumber& b) {
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    const int c = compareMagnitude(a.magnitude, b.magnitude);
    // Among negatives the larger magnitude is the smaller number: for -10 and -9 the magnitudes
    // give 1, the result is -1.
    return a.negative ? -c : c;
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and empty text gives one empty part.
// fieldsKey() then fails on them.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::optional<SortKey> fieldsKey(const std::string& text, char sep, bool hex) {
    SortKey key;
    for (const auto& part : split(text, sep)) {
        auto n = parseDigits(part, hex);
        if (!n)
            return std::nullopt;
        key.numbers.push_back(std::move(*n));
    }
    return key;
}

SortKey numberKey(int value) {
    SortKey key;
    key.numbers.push_back(BigNumber{false, std::to_string(value)});
    return key;
}

SortKey textKey(std::string text) {
    SortKey key;
    key.isText = true;
    key.text = std::move(text);
    return key;
}

} // namespace

std::optional<BigNumber> parseDecimal(const std::string& text) {
    return parseDigits(text, false);
}

std::optional<BigNumber> parseHex(const std::string& text) {
    return parseDigits(text, true);
}

std::optional<SortKey> sortKey(int column, const DeviceFields& f) {
    const DeviceColumn* c = deviceColumn(column);
    if (!c || c->sort == SortBy::Nothing)
        return std::nullopt;
    std::string shown = columnText(c->id, f);
    switch (c->sort) {
    case SortBy::Number: {
        // Entries found by an IP list have no serial until polled.
        if (shown.empty())
            return numberKey(0);
        auto n = parseDecimal(shown);
        if (!n)
            return std::nullopt;
        SortKey key;
        key.numbers.push_back(std::move(*n));
        return key;
    }
    case SortBy::HexFields:
        // An empty field also rules out an empty MAC and separators other than ':'.
        return fieldsKey(shown, ':', true);
    case SortBy::DecimalFields:
        return fieldsKey(shown, '.', false);
    case SortBy::OnOffUnknown:
        // Ascending order is therefore unknown, OFF, ON.
        return numberKey(shown == "ON" ? 3 : (shown == "OFF" ? 2 : 1));
    case SortBy::Text:
        return textKey(std::move(shown));
    case SortBy::Nothing:
        break;
    }
    return std::nullopt;
}

int compareSortKeys(const SortKey& a, const SortKey& b) {
    if (a.isText || b.isText) {
        const int c = a.text.compare(b.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    const std::size_t common = std::min(a.numbers.size(), b.numbers.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int c = compareNumbers(a.numbers[i], b.numbers[i]);
        if (c != 0)
            return c;
    }
    // All shared fields are equal, so the key with fewer fields goes first: 10.0 before 10.0.1.
    if (a.numbers.size() == b.numbers.size())
        return 0;
    return a.numbers.size() < b.numbers.size() ? -1 : 1;
}

std::optional<std::vector<DevicePtr>> sortedOrder(const std::vector<DevicePtr>& entries, int column,
                                                  bool descending) {
    std::vector<std::pair<SortKey, DevicePtr>> keyed;
    keyed.reserve(entries.size());
    for (const auto& dev : entries) {
        // Keys are taken once, before sorting, so an entry edited meanwhile cannot make the
        // comparisons contradict each other.
        auto key = dev->read([column](const DeviceFields& f) { return sortKey(column, f); });
        if (!key)
            return std::nullopt;
        keyed.emplace_back(std::move(*key), dev);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
        const int c = compareSortKeys(a.first, b.first);
        // Descending flips the test rather than reversing the result, so entries with equal keys
        // keep their incoming order both ways.
        return descending ? c > 0 : c < 0;
    });
    std::vector<DevicePtr> order;
    order.reserve(keyed.size());
    for (auto& k : keyed)
        order.push_back(std::move(k.second));
    return order;
}
