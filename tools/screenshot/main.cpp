// Draws the main window as an operator sees it after polling a simulated
// fleet (the colours of the outcomes, the summary line), and saves the
// screen to a PNG file. Run it on a display of
// its own inside a private network namespace (docs/make-screenshot.sh does),
// since the cameras listen on port 80 of 127.0.30.x addresses.

#include <chrono>
#include <cstdio>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include "app/form.h"
#include "camsim.h"
#include "core/app_state.h"
#include "core/burn_thread.h"
#include "core/shutdown.h"
#include "registry/devices.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quelt-screenshot OUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);

    // A fleet as the demo has it: most cameras answer, one refuses the
    // password, two are switched off.
    constexpr int kCameras = 30;
    camsim::Fleet fleet;
    camsim::CameraConfig base;
    fleet.addMany(kCameras, "127.0.30.11", base, [](int i, camsim::CameraConfig& c) {
        c.platformCode = i % 3 == 2 ? camsim::kPlatformRockchip : camsim::kPlatformGoke;
        c.model = i % 3 == 2 ? "QC-4110R" : "QC-2040";
        c.firmware = i % 2 ? "2024.09.4" : "2024.10.1";
        if (i == 7)
            c.password = "changed-by-site";
        if (i == 12 || i == 23)
            c.fault = camsim::Fault::Unreachable;
    });

    Form window;
    frontEnd = &window;
    std::thread worker(burnThread);
    window.resize(1480, 780);
    window.show();

    for (int i = 0; i < kCameras; ++i) {
        auto dev = std::make_shared<DeviceEntry>("127.0.30." + std::to_string(11 + i));
        dev->setStatus(DeviceState::Imported);
        d.insert(dev);
    }
    window.ffredrawTable();
    window.doJustScan();

    QElapsedTimer waited;
    waited.start();
    while (window.label->text() != "Ок!" && waited.elapsed() < 30000)
        QTest::qWait(50);
    window.ffredrawTable();
    QTest::qWait(300);

    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const bool saved = shot.copy(window.frameGeometry()).save(argv[1]);
    window.close();
    finishRun(worker);
    fleet.stop();
    return saved ? 0 : 1;
}
