#include "core/firmware_image.h"

#include <stdexcept>

#include <QFile>

namespace {
constexpr qint64 kMarkerArea = 128;

[[noreturn]] void fail(const QFile& file) {
    throw std::runtime_error(
        QString("%1: %2").arg(file.fileName(), file.errorString()).toStdString());
}
} // namespace

QString getPlatformName(std::int64_t code) {
    if (code == kPlatformGoke)
        return QStringLiteral("Goke GK7205V300");
    if (code == kPlatformRockchip)
        return QStringLiteral("Rockchip RV1109");
    return QString();
}

std::int64_t getFwBinaryPlatformCode(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(file);
    const QByteArray head = file.read(kMarkerArea);
    if (file.error() != QFileDevice::NoError)
        fail(file);
    if (!head.contains("Linux-4.9.37") && !head.contains("ANDROID!"))
        return -1;
    const qint64 size = file.size();
    if (size < 8 || !file.seek(size - 8))
        fail(file);
    const QByteArray code = file.read(4);
    if (code.size() != 4)
        fail(file);
    std::int64_t value = 0;
    for (char c : code)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}
