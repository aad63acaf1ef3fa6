/*
 * Formats each connected Form signal as one line of text and appends it to a single list, which
 * starting() later filters by prefix.
 */
#include "signal_log.h"

#include "app/form.h"

SignalLog::SignalLog(Form& form) {
    connect(&form, &Form::barUpdated, this, [this](int percent, const QString& text) {
        events_ << QString("bar %1 %2").arg(percent).arg(text);
    });
    connect(&form, &Form::criticalError, this, [this](const QString& title, const QString& text) {
        // Both strings go in with one arg() call, so a "%2" inside the title stays plain text.
        events_ << QString("critical %1|%2").arg(title, text);
    });
    connect(&form, &Form::askYN, this, [this](const QString& title, const QString& text) {
        events_ << QString("ask %1|%2").arg(title, text);
    });
    connect(&form, &Form::redrawTable, this, [this] { events_ << "redraw"; });
    connect(&form, &Form::setLock, this,
            [this](bool lock) { events_ << (lock ? "lock true" : "lock false"); });
}

QStringList SignalLog::starting(const QString& prefix) const {
    QStringList out;
    for (const QString& e : events_) {
        // The match is case-sensitive, and an empty prefix keeps every entry.
        if (e.startsWith(prefix))
            out << e;
    }
    return out;
}
