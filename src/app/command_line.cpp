#include "app/command_line.h"

#include <cstdlib>
#include <cstring>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include "app/form.h"
#include "base/log.h"

namespace {

// --help-all is not among them: Qt lists its GUI options only for a QApplication.
const char* const kTextOnlyOptions[] = {"-h", "--help", "-v", "--version"};

} // namespace

bool asksForTextOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        for (const char* option : kTextOnlyOptions)
            if (std::strcmp(argv[i], option) == 0)
                return true;
    }
    return false;
}

CommandLine parseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Finds QUELT network cameras, reads their settings and updates their firmware.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        "list", "IP list (.txt) imported at start, as by \"Добавить список IP\".", "[list]");
    parser.process(arguments);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        // A mistake of the command line, for the one who typed it: standard
        // error, as Qt's own parser says its mistakes.
        writeWhole(STDERR_FILENO, QCoreApplication::applicationName().toStdString() +
                                      ": Only one IP list file can be given.\n");
        std::exit(EXIT_FAILURE);
    }
    CommandLine options;
    if (!positional.isEmpty())
        options.ipList = positional.first();
    return options;
}

void showMainWindow(Form& window, const CommandLine& options) {
    window.show();
    if (options.ipList.isEmpty())
        return;
    // Queued, so that the summary box opens over the window that is shown.
    const QString path = options.ipList;
    QTimer::singleShot(0, &window, [&window, path] { window.addIpTxt(path); });
}
