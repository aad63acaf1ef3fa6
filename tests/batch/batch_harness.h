#pragma once

// What every whole-batch test needs: a simulated fleet on fresh 127.x
// addresses, the real main window with its signals recorded, the modal-box
// driver, a temporary folder for images, and the real worker thread.
// init() and cleanup() run around each test function.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QList>
#include <QString>

#include "base/timing.h"
#include "camsim.h"
#include "modal_watcher.h"
#include "signal_log.h"
#include "temp_dir.h"

class Form;
class QPushButton;

namespace batchtest {

inline const QString kPoll = "Опрос";
inline const QString kUpload = "Загрузка прошивки";
inline const QString kDone = "bar 100 Ок!";
// The text of the box that ends an update batch in which some camera meant
// for the update was not updated.
QString updateReport(int updated, int meant);

// 200000 bytes: three whole chunks of 65536 and a partial fourth.
constexpr std::size_t kImageSize = 200000;
constexpr int kImageChunks = 4;

// The simulated camera hands its queued messages to the oldest poll it holds,
// whichever session sent it, and a closed link's last poll stays open until
// its client's time-out. A batch right after another would see its device
// info swallowed by such a poll, so the cameras answer idle polls quickly and
// the set-up waits until no poll of the earlier batch is held.
constexpr auto kPollHold = std::chrono::milliseconds(300);

QString qs(const std::string& s);
// The status text of the registry's entry for `ip`.
QString status(const std::string& ip);
int percentOf(const QString& barEvent);

class BatchHarness {
protected:
    void setUpWindow();
    void tearDownWindow();

    // Cameras at 127.<subnet>.<n>.1.. on port 80, fresh addresses per case.
    std::vector<camsim::Camera*>
    addCameras(int count, const std::function<void(int, camsim::CameraConfig&)>& vary = {});
    std::string ipOf(int n) const;
    void addEntries(const std::vector<camsim::Camera*>& cams);
    bool waitForUnlocks(int count, int timeoutMs);
    bool runFromButton(QPushButton* button, int timeoutMs);
    std::string writeImage(std::int64_t code, const char* name = "fw.dfu",
                           std::size_t size = kImageSize);
    bool chooseImage(const std::string& path);
    // Poll, then choose an image of `code`, then forget what the cameras got so far.
    void setUpUpdate(const std::vector<camsim::Camera*>& cams, std::int64_t code = 0,
                     std::size_t imageSize = kImageSize);
    QList<quelt::test::ModalWatcher::Seen> seenOf(const QString& kind) const;
    // Checks the order that every finished batch over links follows.
    void checkPollShape(int* ticks = nullptr);
    void stopWorker();
    // The window goes as after its event loop has returned.
    void dropWindow();
    // The update wait's limits for this test (the timing seam).
    void setWaitLimits(std::chrono::milliseconds chunkStall, std::chrono::milliseconds flashing);
    // A shorter tick, so that a poll phase that runs out of time takes its
    // 161 ticks in a few seconds.
    void setTick(std::chrono::milliseconds tick);

    std::unique_ptr<TimingOverride> timing_;
    std::unique_ptr<camsim::Fleet> fleet_;
    std::unique_ptr<Form> window_;
    std::unique_ptr<SignalLog> log_;
    std::unique_ptr<quelt::test::ModalWatcher> watcher_;
    std::unique_ptr<quelt::test::TempDir> dir_;
    std::string image_; // bytes of the last image written
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    int subnet_ = 0;
};

} // namespace batchtest
