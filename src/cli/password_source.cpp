#include "cli/password_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QFile>

#include "core/credentials/credential_text.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMostBytes = 4096;          // of the first line
constexpr std::size_t kMostListBytes = 64 * 1024; // of a credential list

// Which file a message speaks of: "Файл пароля", "Файл списка паролей".
struct Kind {
    const char* noun; // in the genitive
};
constexpr Kind kPasswordFile{"пароля"};
constexpr Kind kListFile{"списка паролей"};

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString cannotRead(const Kind& kind, const QString& path, int error) {
    return QStringLiteral("Не удалось прочитать файл %1 %2: %3")
        .arg(QString::fromUtf8(kind.noun), path, systemError(error));
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Blanks what held the secret on every way out, thrown ones included.
struct Blanked {
    std::string& text;
    char* buffer;
    std::size_t size;
    ~Blanked() {
        // The whole capacity: a shortened text keeps bytes past its end.
        // explicit_bzero: stores into memory about to go may be dropped.
        text.resize(text.capacity());
        ::explicit_bzero(text.data(), text.size());
        ::explicit_bzero(buffer, size);
    }
};

void judge(const Kind& kind, const QString& path, const struct stat& st) {
    const QString noun = QString::fromUtf8(kind.noun);
    const uid_t me = ::getuid();
    if (st.st_uid != me && st.st_uid != 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл %3 %1 принадлежит другому пользователю (uid %2). Нужен "
                           "свой файл, закрытый для других: chmod 600 %1.")
                .arg(path)
                .arg(st.st_uid)
                .arg(noun)};
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл %3 %1 доступен не только владельцу (права %2). Закройте "
                           "его: chmod 600 %1.")
                .arg(path)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
                .arg(noun)};
}

// Opens the file once, judges that open file (nobody can swap it between
// the check and the read) and reads it into `text`: up to its first line
// end with `firstLine`, else to its end; at most `most` bytes either way,
// more being a mistake when `tooLong` is set. A FIFO is waited for until its
// writer gives it or leaves, or `stopped` holds.
void readPrivate(const Kind& kind, const QString& path, const StopTest& stopped, bool firstLine,
                 std::size_t most, std::string& text, char* buffer, std::size_t size,
                 const QString& tooLong = {}) {
    const QByteArray name = QFile::encodeName(path);
    Descriptor file;
    // Not waiting on the open: a FIFO without a writer would hold it.
    file.fd = openWithoutWaiting(name.constData());
    if (file.fd < 0)
        throw PasswordFileRefused{cannotRead(kind, path, errno)};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throw PasswordFileRefused{cannotRead(kind, path, errno)};
    judge(kind, path, st);

    while (text.size() <= most && !(firstLine && text.find('\n') != std::string::npos)) {
        std::size_t got = 0;
        const ReadStep step = readWhenReady(file.fd, buffer, size, got, stopped);
        if (step == ReadStep::Stopped)
            throw PasswordFileStopped{
                QStringLiteral("Чтение файла %1 %2 прервано. Ничего не отправлено.")
                    .arg(QString::fromUtf8(kind.noun), path)};
        if (step == ReadStep::Failed)
            throw PasswordFileRefused{cannotRead(kind, path, errno)};
        if (step == ReadStep::End)
            break;
        text.append(buffer, got);
    }
    if (text.size() > most && !tooLong.isEmpty())
        throw PasswordFileRefused{tooLong};
}

} // namespace

QString readPasswordFile(const QString& path, const StopTest& stopped) {
    std::string line;
    char buffer[512];
    // Room for all that is read: a string that grows leaves copies behind.
    line.reserve(kMostBytes + sizeof buffer);
    const Blanked blanked{line, buffer, sizeof buffer};
    readPrivate(kPasswordFile, path, stopped, true, kMostBytes, line, buffer, sizeof buffer);
    line.resize(std::min({line.find('\n'), line.size(), kMostBytes}));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString password = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    if (password.isEmpty())
        throw PasswordFileRefused{
            QStringLiteral("Файл пароля %1 пуст: пароль - его первая строка.").arg(path)};
    return password;
}

std::vector<LoginPair> readCredentialsFile(const QString& path, const StopTest& stopped) {
    std::string text;
    char buffer[4096];
    text.reserve(kMostListBytes + sizeof buffer);
    const Blanked blanked{text, buffer, sizeof buffer};
    readPrivate(
        kListFile, path, stopped, false, kMostListBytes, text, buffer, sizeof buffer,
        QStringLiteral("Файл списка паролей %1 больше 64 КиБ: это не список паролей.").arg(path));
    CredentialText parsed = parseCredentialText(text);
    if (parsed.badLine > 0)
        throw PasswordFileRefused{
            QStringLiteral("Файл списка паролей %1, строка %2: нужны логин и пароль через "
                           "табуляцию.")
                .arg(path)
                .arg(parsed.badLine)};
    if (parsed.pairs.empty())
        throw PasswordFileRefused{
            QStringLiteral("Файл списка паролей %1 пуст: в нём нет ни одной пары логин и пароль.")
                .arg(path)};
    return std::move(parsed.pairs);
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
