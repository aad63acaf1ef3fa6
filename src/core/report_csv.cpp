#include "core/report_csv.h"

#include <QDateTime>
#include <QStringList>

#include "registry/dhcp_text.h"

namespace {

QString field(QString value) {
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!value.isEmpty() && formulaStarts.contains(value.front()))
        value.prepend(QLatin1Char('\''));
    if (value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
        value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) {
        value.replace(QLatin1String("\""), QLatin1String("\"\""));
        value = QLatin1Char('"') + value + QLatin1Char('"');
    }
    return value;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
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

    QString out;
    out += QStringLiteral(
        "SN,MAC,IP,DHCP,model,version,status,batch,ended,image,platform,image_sha256\r\n");
    for (const DeviceFields& f : rows) {
        const bool inBatch = batch.id > 0 && f.batchId == batch.id;
        QStringList line{field(text(f.sn)),    field(text(f.mac)),
                         field(text(f.ip)),    field(text(dhcpText(f.lan))),
                         field(text(f.model)), field(text(f.fw_ver)),
                         field(text(f.status))};
        line << (inBatch ? kind : QString()) << (inBatch ? ended : QString())
             << (inBatch && batch.update ? field(text(batch.image)) : QString())
             << (inBatch && batch.update ? field(text(batch.platform)) : QString())
             << (inBatch && batch.update ? field(text(batch.imageSha256)) : QString());
        out += line.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}
