// Runs in place of the updater under scripts/demo.sh (demo_scan_test.sh does
// that): inside the demo's network namespace, in its working folder, with its
// fleet running. Presses "Сканировать" in the real window, waits for the scan
// and the poll after it, and checks the table against the fleet: every camera
// that answers probes is found, and polled to the status its fault gives.
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextStream>

#include "app/form.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/shutdown.h"
#include "modal_watcher.h"
#include "private_network.h"
#include "registry/devices.h"

namespace {

QStringList readLines(const QString& path) {
    QFile file(path);
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

// The fleet's log names each faulty camera: "  10.77.128.34: unreachable".
std::map<std::string, std::string> faultsOf(const QStringList& log) {
    std::map<std::string, std::string> faults;
    const QRegularExpression line("^(\\d+\\.\\d+\\.\\d+\\.\\d+): ([a-z-]+)$");
    for (const QString& text : log) {
        const auto m = line.match(text);
        if (m.hasMatch())
            faults[m.captured(1).toStdString()] = m.captured(2).toStdString();
    }
    return faults;
}

std::string expectedStatus(const std::string& fault) {
    return fault == "refused" ? "Нет авториз." : "Авторизован";
}

} // namespace

int main(int argc, char** argv) {
    // The scan broadcasts on every interface it sees: only in a namespace
    // made for this run, never on the host's.
    if (!quelt::test::inPrivateNetwork()) {
        std::fprintf(stderr, "demo_scan_check: not in a private network namespace; no scan\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QStringList cameras = readLines("cameras.txt");
    const auto faults = faultsOf(readLines("fleet.log"));
    if (cameras.isEmpty()) {
        std::fprintf(stderr, "demo_scan_check: no cameras.txt in the working folder\n");
        return 2;
    }
    std::map<std::string, std::string> expected; // address -> status after the poll
    for (const QString& ip : cameras) {
        const auto fault = faults.find(ip.toStdString());
        const std::string name = fault == faults.end() ? std::string() : fault->second;
        if (name != "unreachable")
            expected[ip.toStdString()] = expectedStatus(name);
    }

    Form window;
    frontEnd = &window;
    quelt::test::ModalWatcher watcher;
    std::thread worker(burnThread);
    window.show();
    std::atomic<int> unlocks{0};
    QObject::connect(&window, &Form::setLock, &window, [&unlocks](bool lock) {
        if (!lock)
            ++unlocks;
    });

    window.bUdpScan->click();
    // About 2 s of scan, then the poll batch, which ends with the unlock.
    QElapsedTimer waited;
    waited.start();
    while (unlocks == 0 && waited.elapsed() < 60000)
        QTest::qWait(50);
    const bool ended = unlocks > 0;

    std::map<std::string, std::string> found;
    bool identified = true;
    for (const auto& dev : d.entries()) {
        const DeviceFields f = dev->snapshot();
        found[dev->ip()] = statusText(f.status);
        identified = identified && !f.sn.empty() && !f.model.empty();
        std::printf("%-15s %-16s %s\n", dev->ip().c_str(), statusText(f.status).c_str(),
                    f.model.c_str());
    }
    window.close();
    finishRun(worker);
    frontEnd = nullptr;

    for (const auto& seen : watcher.seen())
        std::printf("unexpected box: %s \"%s\": %s\n", qPrintable(seen.kind),
                    qPrintable(seen.title), qPrintable(seen.text));
    const bool ok = ended && identified && found == expected && watcher.seen().isEmpty();
    std::printf("scan and poll %s; %zu of %d cameras found, %zu expected (%zu without a "
                "discovery answer)\n",
                ended ? "ended" : "did not end in 60 s", found.size(),
                static_cast<int>(cameras.size()), expected.size(),
                cameras.size() - expected.size());
    std::printf("%s\n", ok ? "demo scan: every answering camera found" : "demo scan: FAILED");
    return ok ? 0 : 1;
}
