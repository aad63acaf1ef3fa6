#pragma once

// What the tests of the headless tool share: simulated cameras with
// addresses of their own, the files a run is given, the run itself and its
// JSON Lines read back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camsim.h"
#include "cli_process.h"
#include "temp_dir.h"

namespace quelt::test::cli {

using nlohmann::ordered_json;

constexpr std::int64_t kGoke = 0;
constexpr std::int64_t kRockchip = 0x11090000;

camsim::FleetOptions withoutDiscovery();
// The records of standard output, one JSON object per line.
std::vector<ordered_json> records(const std::string& out);
// One key of every record, as text.
std::vector<std::string> column(const std::vector<ordered_json>& rows, const char* key);
// A password file as its owner would make it: mode 0600.
std::string privateFile(const TempDir& dir, const std::string& name, const std::string& bytes);

// A FIFO of mode 0600 in `dir`, as a shell's <(...) is to its owner.
std::string fifo(const TempDir& dir, const std::string& name);

// The writing end of a FIFO the tool is given, on a thread of its own: it
// opens the FIFO once a reader has it open (within 30 s), writes `bytes`,
// and then closes it or, with `hold`, keeps it open until the object goes.
class FifoWriter {
public:
    FifoWriter(std::string path, std::string bytes, bool hold);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    // A reader had the FIFO open, and `bytes` were written.
    bool written() const { return written_.load(); }

private:
    void run(const std::string& path, const std::string& bytes, bool hold);

    std::atomic<bool> written_{false};
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

class CliTest : public ::testing::Test {
protected:
    // Each camera has an address no earlier test used: a camera of the last
    // test may still be closing its port. `vary` may change it before it starts.
    camsim::Camera& addCamera(std::int64_t platform = kGoke,
                              camsim::Fault fault = camsim::Fault::None,
                              const std::function<void(camsim::CameraConfig&)>& vary = {});
    std::string listOf(const std::vector<camsim::Camera*>& cameras);
    // A firmware image in the test's folder; `version` is what the cameras
    // run once flashed with it.
    std::string image(std::int64_t platform, std::uint64_t size = 300 * 1024,
                      const std::string& version = {});
    CliRun run(CliCall call);
    // The settings file the tool reads, as INI text ("[update]\ncanaryCount=1\n").
    void writeSettings(const std::string& ini);

    TempDir dir;
    TempDir settings;
    camsim::Fleet fleet{withoutDiscovery()};
};

} // namespace quelt::test::cli
