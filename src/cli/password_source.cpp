/*
 * Obtains a password from a file or from the environment and wipes the raw bytes it was read
 * through. The file path opens first, then checks owner and permissions on the open descriptor,
 * and only then reads. Each refusal is thrown as PasswordFileRefused with its text for the user,
 * while a missing variable is an ordinary empty result.
 */
#include "cli/password_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMostBytes = 4096; // of the first line

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

void judge(const QString& path, const struct stat& st) {
    const uid_t me = ::getuid();
    if (st.st_uid != me && st.st_uid != 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 принадлежит другому пользователю (uid %2). Нужен "
                           "свой файл, закрытый для других: chmod 600 %1.")
                .arg(path)
                .arg(st.st_uid)};
    // Any single group or other bit is enough to refuse: 0640 leaves 040 and fails, 0600 leaves 0
    // and passes. The message prints the mode as four octal digits.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 доступен не только владельцу (права %2). Закройте "
                           "его: chmod 600 %1.")
                .arg(path)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))};
}

} // namespace

QString readPasswordFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    Descriptor file;
    // Not blocking on the open: a FIFO without a writer would wait forever.
    file.fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0)
        throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                      .arg(path, systemError(errno))};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                      .arg(path, systemError(errno))};
    judge(path, st);
    // Only the open had to be non-blocking. With the flag still set, reading a FIFO whose writer
    // has sent nothing yet would fail with EAGAIN instead of waiting.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::string line;
    char buffer[512];
    // Reads may come in pieces, so this goes on until a newline, the limit or the end of input.
    // The last piece can carry line past the limit or the newline.
    while (line.size() < kMostBytes && line.find('\n') == std::string::npos) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                          .arg(path, systemError(errno))};
        if (n == 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a newline find() gives npos, and min() then cuts at kMostBytes. Carriage returns go
    // next, so "abc\r\n" yields "abc" and a bare "\r\n" counts as empty.
    line = line.substr(0, std::min(line.find('\n'), kMostBytes));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString password = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    std::memset(buffer, 0, sizeof buffer);
    if (password.isEmpty())
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 пуст: пароль - его первая строка.").arg(path)};
    return password;
}

std::optional<QString> takePasswordFromEnvironment() {
    char* value = std::getenv("QUELT_PASSWORD");
    if (!value)
        return std::nullopt;
    // Copied before the blanking below, which overwrites the very bytes value points to. A
    // variable set to nothing gives an empty string, not nullopt.
    const QString password = QString::fromUtf8(value);
    // The string lies in the block the process was started with, which
    // /proc/<pid>/environ keeps showing after unsetenv.
    std::memset(value, 0, std::strlen(value));
    ::unsetenv("QUELT_PASSWORD");
    return password;
}
