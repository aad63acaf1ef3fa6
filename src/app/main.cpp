#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QSettings>

#include "app/command_line.h"
#include "app/form.h"
#include "base/file_limit.h"
#include "bridge/bridge_globals.h"
#include "core/app_identity.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/credentials/keyring.h"
#include "core/credentials/settings_password.h"
#include "core/credentials/startup_credentials.h"
#include "core/discovery_settings.h"
#include "core/shutdown.h"
#include "core/update_journal.h"
#include "core/update_settings.h"

int main(int argc, char** argv) {
    initBridgeGlobals();
    if (asksForTextOnly(argc, argv)) {
        // Help and version need no display: answered without a GUI, then exit.
        QCoreApplication app(argc, argv);
        setApplicationIdentity();
        parseCommandLine(QCoreApplication::arguments());
        return 0;
    }
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    setApplicationIdentity();
    const CommandLine options = parseCommandLine(QCoreApplication::arguments());
    QApplication::setWindowIcon(QIcon::fromTheme(kDesktopId));
    // Lets Wayland compositors match the window with its menu entry.
    QGuiApplication::setDesktopFileName(kDesktopId);
    const QSettings settings;
    // Before the window: its first rows take these. The keyring has 2 s.
    std::shared_ptr<Keyring> keyring = Keyring::open();
    const StartupCredentials credentials =
        readStartupCredentials(settings, settingsFiles(), keyring.get());
    applyStartupCredentials(credentials);
    applyUpdateSettings(settings);
    useStandardJournalFolder();
    applyDiscoverySettings(settings);

    Form window;
    frontEnd = &window;
    window.setKeyring(std::move(keyring));
    window.warnExposedSettings(credentials.exposed);
    // Not a background thread: main joins it (finishRun) before the others are waited for.
    std::thread worker(burnThread);
    showMainWindow(window, options);
    const int code = app.exec();
    if (!finishRun(worker)) {
        // A thread that did not end in time may still touch the registry or
        // the output: leave without running the destructors it could meet.
        std::fflush(stdout);
        std::_Exit(code);
    }
    return code;
}
