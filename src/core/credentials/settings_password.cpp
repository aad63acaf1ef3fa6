#include "core/credentials/settings_password.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace {

const char* const kPasswordKey = "defaults/password";

bool exposedFile(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return false;
    return (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

} // namespace

QStringList settingsFiles() {
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QStringList files;
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        files << QSettings(QSettings::NativeFormat, scope, organisation, application).fileName();
        files << QSettings(QSettings::NativeFormat, scope, organisation).fileName();
    }
    files.removeDuplicates();
    return files;
}

std::vector<FilePassword> settingsPasswords(const QStringList& files) {
    std::vector<FilePassword> found;
    for (const QString& file : files) {
        if (!QFileInfo(file).isFile())
            continue;
        const QSettings settings(file, QSettings::IniFormat);
        if (!settings.contains(kPasswordKey))
            continue;
        found.push_back({file, settings.value(kPasswordKey).toString(), exposedFile(file)});
    }
    return found;
}

bool removeSettingsPassword(const QString& file) {
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.remove(kPasswordKey);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
    }
    return !QSettings(file, QSettings::IniFormat).contains(kPasswordKey);
}

QString exposedSettingsText(const QString& file) {
    return QStringLiteral(
               "Файл настроек открыт для других пользователей: %1. Пароль из него не используется.")
        .arg(file);
}
