#include "core/firmware_image.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kMarkerArea = 128;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads exactly `count` bytes at `offset`, or fewer at the end of the file.
std::string readAt(int fd, std::int64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, bytes.data() + got, count - got,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read the firmware image");
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

QString getPlatformName(std::int64_t code) {
    if (code == kPlatformGoke)
        return QStringLiteral("Goke GK7205V300");
    if (code == kPlatformRockchip)
        return QStringLiteral("Rockchip RV1109");
    return QString();
}

std::int64_t readPlatformCode(int fd, std::int64_t size) {
    if (size > kMaxImageSize)
        return -1;
    const std::string head = readAt(fd, 0, static_cast<std::size_t>(kMarkerArea));
    if (head.find("Linux-4.9.37") == std::string::npos &&
        head.find("ANDROID!") == std::string::npos)
        return -1;
    // A marker is at least 8 bytes long, so the code lies inside the file.
    const std::string code = readAt(fd, size - 8, 4);
    if (code.size() != 4) {
        errno = EIO;
        fail("the firmware image ends early");
    }
    std::int64_t value = 0;
    for (char c : code)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

std::int64_t getFwBinaryPlatformCode(const QString& path) {
    const std::string name = path.toStdString();
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail(name);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(name);
    if (!S_ISREG(st.st_mode))
        return -1;
    return readPlatformCode(fd, static_cast<std::int64_t>(st.st_size));
}
