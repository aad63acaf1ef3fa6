#pragma once

#include <QString>
#include <QStringList>

class Form;

// What the command line asks of a run. The window has no other options;
// Qt's own (-platform, -style, ...) are taken by QApplication before this.
struct CommandLine {
    QString ipList; // IP list file to import at start; empty for none
};

// True when the arguments ask for help or the version only: main() then
// answers without a display, with a QCoreApplication.
bool asksForTextOnly(int argc, char** argv);

// Parses the program's arguments (QCoreApplication::arguments()). Help,
// version and mistakes are printed as QCommandLineParser prints them, and the
// process exits: 0 after help or version, 1 after a mistake.
CommandLine parseCommandLine(const QStringList& arguments);

// Shows the window and, once the event loop runs, imports the IP list named
// on the command line as "Добавить список IP" imports a chosen file.
void showMainWindow(Form& window, const CommandLine& options);
