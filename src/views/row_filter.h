#pragma once

#include <QString>

// What the filter row above the table lets through: rows whose IP, SN, MAC,
// model, version or status text holds the filter's text (trimmed, any case),
// and, with "Только неудачные", only rows that did not reach the last
// batch's goal. It changes what is shown, never what a batch does.
class RowFilter {
public:
    void set(const QString& text, bool failedOnly);
    // False while it lets every row through.
    bool active() const { return !needle_.isEmpty() || failedOnly_; }
    // `haystack` is haystackOf() of the row's texts.
    bool matches(const QString& haystack, bool failed) const;

    // The row's searchable texts in one lowercase string, with a separator
    // no filter text holds, so that a match never spans two of them.
    static QString haystackOf(const QString* texts, int count);

private:
    QString needle_;
    bool failedOnly_ = false;
};
