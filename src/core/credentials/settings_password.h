#pragma once

#include <vector>

#include <QString>
#include <QStringList>

// Where the settings file keeps a password (defaults/password), and whether
// anyone but its owner may read it: the password of a file that group or
// others can read or write is not used.

// The files QSettings reads for this program, in its order: the user's own
// (the program's, then the organisation's), then the system-wide ones.
QStringList settingsFiles();

struct FilePassword {
    QString file;
    QString password;
    bool exposed = false; // group or others have access to the file
};

// Every file among `files` that holds defaults/password, in their order.
std::vector<FilePassword> settingsPasswords(const QStringList& files);

// Takes defaults/password out of `file`, keeping the rest and the file's
// mode; false when the file could not be written.
bool removeSettingsPassword(const QString& file);

// The warning for a file whose password is not used, for the window's box
// and the command's standard error.
QString exposedSettingsText(const QString& file);
