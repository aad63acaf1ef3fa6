#include "views/row_filter.h"

namespace {
constexpr QChar kSeparator = QChar(0x1f);
}

void RowFilter::set(const QString& text, bool failedOnly) {
    QString needle = text.trimmed().toLower();
    needle.remove(kSeparator);
    needle_ = needle;
    failedOnly_ = failedOnly;
}

bool RowFilter::matches(const QString& haystack, bool failed) const {
    if (failedOnly_ && !failed)
        return false;
    return needle_.isEmpty() || haystack.contains(needle_);
}

QString RowFilter::haystackOf(const QString* texts, int count) {
    QString joined;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            joined += kSeparator;
        joined += texts[i];
    }
    return joined.toLower();
}
