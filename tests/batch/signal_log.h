#pragma once

#include <QObject>
#include <QStringList>

class Form;

// One ordered record of the five signals of a Form that a batch emits (the
// reboot wait's count is not recorded), kept on the UI thread. The batch
// emits on its worker thread; connected through this object the signals
// arrive queued, in the order of emission across all five, and the
// list is only ever touched by the UI thread (a QSignalSpy would append on
// the emitting thread, racing the test's reads).
//
// Entries: "redraw", "bar <percent> <text>", "critical <title>|<text>",
// "ask <title>|<text>", "lock true" / "lock false".
class SignalLog : public QObject {
    Q_OBJECT
public:
    explicit SignalLog(Form& form);
    Q_DISABLE_COPY(SignalLog)

    const QStringList& events() const { return events_; }
    int count(const QString& event) const { return events_.count(event); }
    // Entries starting with `prefix`, in order.
    QStringList starting(const QString& prefix) const;
    void clear() { events_.clear(); }

private:
    QStringList events_;
};
