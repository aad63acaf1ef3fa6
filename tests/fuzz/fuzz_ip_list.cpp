// libFuzzer target: the IP list import. Any file may be chosen; the import
// must never crash, and what it counts and inserts must agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "core/ip_list_import.h"
#include "registry/devices.h"
#include "registry/ip_address.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QString listPath() {
    static const QString path =
        QString("/tmp/quelt-fuzz-ip-list-%1.txt").arg(QString::number(::getpid()));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile file(listPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    Devices registry;
    const IpImportResult result = importIpList(listPath(), registry);
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // Every counted line holds at least five characters with its line end.
    const int lines = bytes.count('\n') + bytes.count('\r') + 1;
    check(result.parsed >= 0 && result.errs >= 0, "counts are not negative");
    check(result.parsed + result.errs <= lines, "no more counted lines than lines");
    check(static_cast<int>(registry.size()) <= result.parsed, "each entry from an added line");
    int row = 0;
    for (const auto& dev : registry.entries()) {
        check(ip_address_is_valid(dev->ip()), "only valid addresses are inserted");
        check(dev->tableid() == row++, "rows numbered in insertion order");
        check(statusText(dev->status()) == ".TXT импорт", "new entries say where they came from");
    }
    return 0;
}
