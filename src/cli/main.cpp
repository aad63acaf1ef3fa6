#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QCoreApplication>

#include "base/file_limit.h"
#include "base/log.h"
#include "bridge/bridge_globals.h"
#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "cli/console_front_end.h"
#include "cli/signal_watch.h"
#include "core/app_identity.h"

int main(int argc, char** argv) {
    // Before any thread starts: every thread inherits the mask, and only the
    // run's signal watch takes Ctrl+C. A reader of the records that went away
    // must not end a run in the middle of an upload: a write then fails, and
    // the run says so with its exit status.
    blockStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    initBridgeGlobals();
    raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    setApplicationIdentity();

    const CliParse parse = parseCliArguments(QCoreApplication::arguments());
    if (!parse.options) {
        const int fd = parse.exitCode == 0 ? STDOUT_FILENO : STDERR_FILENO;
        QString text = parse.text;
        if (!text.endsWith('\n'))
            text += '\n';
        writeWhole(fd, text.toStdString());
        return parse.exitCode;
    }

    ConsoleFrontEnd console(STDERR_FILENO, isatty(STDERR_FILENO) == 1, parse.options->yes);
    const CliResult result = runCli(*parse.options, console);
    if (!result.threadsEnded) {
        // A thread that did not end in time may still touch the registry:
        // leave without running the destructors it could meet.
        std::_Exit(result.exitCode);
    }
    return result.exitCode;
}
