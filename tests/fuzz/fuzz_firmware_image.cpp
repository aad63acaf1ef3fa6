// libFuzzer target: the firmware image check. Any file may be chosen as an
// image; the check must never crash and must read the platform code exactly
// where a marker in the first 128 bytes says there is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QFile>
#include <QString>

#include <unistd.h>

#include "core/firmware_image.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The rule written out again, independently of the product's reading.
std::int64_t expectedCode(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, 128);
    if (head.find("Linux-4.9.37") == std::string_view::npos &&
        head.find("ANDROID!") == std::string_view::npos)
        return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 8);
    return (std::int64_t(p[0]) << 24) | (std::int64_t(p[1]) << 16) | (std::int64_t(p[2]) << 8) |
           std::int64_t(p[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString path =
        QString("/tmp/quelt-fuzz-image-%1.dfu").arg(QString::number(::getpid()));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const std::int64_t code = getFwBinaryPlatformCode(path);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(code == expectedCode(bytes), "the platform code as the image format gives it");
    check(code >= -1 && code <= 0xffffffffLL, "an unsigned 32-bit code or none");
    const QString name = getPlatformName(code);
    check(name.isEmpty() == (code != kPlatformGoke && code != kPlatformRockchip),
          "only the two known codes have a name");
    return 0;
}
