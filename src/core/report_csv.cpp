#include "core/report_csv.h"

#include <QDateTime>
#include <QStringList>

#include "registry/device_columns.h"

namespace {

// Where a spreadsheet may start a cell: the report's own separator, the
// ";" a Russian locale splits on, a tab, a line end.
bool separator(QChar c) {
    return c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('\t') ||
           c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// What makes a spreadsheet read a cell as a formula when it comes first.
bool formulaStart(QChar c) {
    return c == QLatin1Char('=') || c == QLatin1Char('+') || c == QLatin1Char('-') ||
           c == QLatin1Char('@') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

// A field as every reader sees text: quoted when it holds a separator or a
// quote, and an apostrophe before each formula start at the beginning or
// after a separator (spaces between them skipped). A reader that splits on
// another separator than the report's, or ignores the quotes, then finds no
// cell that begins a formula either.
QString field(const QString& value) {
    QString out;
    out.reserve(value.size() + 2);
    bool cellStart = true;
    bool quote = false;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (cellStart) {
            int first = i;
            while (first < value.size() && value[first] == QLatin1Char(' '))
                ++first;
            if (first < value.size() && formulaStart(value[first]))
                out += QLatin1Char('\'');
            cellStart = false;
        }
        if (c == QLatin1Char('"')) {
            out += QLatin1Char('"');
            quote = true;
        }
        out += c;
        if (separator(c)) {
            cellStart = true;
            quote = true;
        }
    }
    return quote ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// The LAN settings' keys an update changed, separated by spaces.
QString changedKeys(const std::vector<std::string>& keys) {
    QStringList names;
    for (const std::string& key : keys)
        names << text(key);
    return names.join(QLatin1Char(' '));
}

} // namespace

QByteArray reportCsv(const std::vector<DeviceFields>& rows, const BatchRecord& batch,
                     const QTimeZone& zone) {
    QString ended;
    if (batch.finished) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(batch.end.time_since_epoch())
                .count();
        ended = QDateTime::fromMSecsSinceEpoch(ms, zone).toString(Qt::ISODate);
    }
    const QString kind = batch.update ? QStringLiteral("update") : QStringLiteral("poll");

    QStringList header;
    for (const DeviceColumn& column : kDeviceColumns) {
        if (column.inReport)
            header << QString::fromUtf8(column.header);
    }
    header << QStringLiteral("batch") << QStringLiteral("ended") << QStringLiteral("image")
           << QStringLiteral("platform") << QStringLiteral("image_sha256")
           << QStringLiteral("settings_changed");

    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    std::string cell;
    for (const DeviceFields& f : rows) {
        const bool inBatch = batch.id > 0 && f.batchId == batch.id;
        QStringList line;
        for (const DeviceColumn& column : kDeviceColumns) {
            if (!column.inReport)
                continue;
            writeColumnText(column.id, f, cell);
            line << field(text(cell));
        }
        line << (inBatch ? kind : QString()) << (inBatch ? ended : QString())
             << (inBatch && batch.update ? field(text(batch.image)) : QString())
             << (inBatch && batch.update ? field(text(batch.platform)) : QString())
             << (inBatch && batch.update ? field(text(batch.imageSha256)) : QString())
             << (inBatch && batch.update ? field(changedKeys(f.settingsChanged)) : QString());
        out += line.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}
