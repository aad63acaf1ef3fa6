#include "cli/password_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QFile>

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

// Blanks what held the password on every way out, thrown ones included.
struct Blanked {
    std::string& line;
    char* buffer;
    std::size_t size;
    ~Blanked() {
        // The whole capacity: a shortened line keeps bytes past its end.
        // explicit_bzero: stores into memory about to go may be dropped.
        line.resize(line.capacity());
        ::explicit_bzero(line.data(), line.size());
        ::explicit_bzero(buffer, size);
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
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 доступен не только владельцу (права %2). Закройте "
                           "его: chmod 600 %1.")
                .arg(path)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))};
}

} // namespace

QString readPasswordFile(const QString& path, const StopTest& stopped) {
    const QByteArray name = QFile::encodeName(path);
    Descriptor file;
    // Not waiting on the open: a FIFO without a writer would hold it.
    file.fd = openWithoutWaiting(name.constData());
    if (file.fd < 0)
        throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                      .arg(path, systemError(errno))};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                      .arg(path, systemError(errno))};
    judge(path, st);

    std::string line;
    char buffer[512];
    // Room for all that is read: a string that grows leaves copies behind.
    line.reserve(kMostBytes + sizeof buffer);
    const Blanked blanked{line, buffer, sizeof buffer};
    while (line.size() < kMostBytes && line.find('\n') == std::string::npos) {
        std::size_t got = 0;
        const ReadStep step = readWhenReady(file.fd, buffer, sizeof buffer, got, stopped);
        if (step == ReadStep::Stopped)
            throw PasswordFileStopped{
                QStringLiteral("Чтение файла пароля %1 прервано. Ничего не отправлено.").arg(path)};
        if (step == ReadStep::Failed)
            throw PasswordFileRefused{QStringLiteral("Не удалось прочитать файл пароля %1: %2")
                                          .arg(path, systemError(errno))};
        if (step == ReadStep::End)
            break;
        line.append(buffer, got);
    }
    line.resize(std::min({line.find('\n'), line.size(), kMostBytes}));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString password = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    if (password.isEmpty())
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 пуст: пароль - его первая строка.").arg(path)};
    return password;
}

std::optional<QString> takePasswordFromEnvironment() {
    char* value = std::getenv("QUELT_PASSWORD");
    if (!value)
        return std::nullopt;
    const QString password = QString::fromUtf8(value);
    // The string lies in the block the process was started with, which
    // /proc/<pid>/environ keeps showing after unsetenv.
    std::memset(value, 0, std::strlen(value));
    ::unsetenv("QUELT_PASSWORD");
    return password;
}
