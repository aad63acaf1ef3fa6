/*
 * Sets up what one run of the tool needs and reads back what it printed. CliTest places simulated
 * cameras in its fleet, writes the list, image and settings files, and hands the call to runTool
 * together with the settings folder; records and column then turn standard output into values to
 * compare. FifoWriter feeds a FIFO from a thread of its own and shares two atomic flags with the
 * test: one reports the write, the other tells the thread to end. Settings have to be written
 * before the run, since the tool reads them in its own process.
 */
#include "cli_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelt::test::cli {

camsim::FleetOptions withoutDiscovery() {
    camsim::FleetOptions options;
    options.discovery = false;
    return options;
}

std::vector<ordered_json> records(const std::string& out) {
    std::vector<ordered_json> result;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        // ADD_FAILURE marks the test as failed but lets the function go on, so the caller still
        // gets the rows parsed so far.
        if (end == std::string::npos) {
            ADD_FAILURE() << "standard output ends without a line end: " << out.substr(start);
            break;
        }
        result.push_back(ordered_json::parse(out.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> column(const std::vector<ordered_json>& rows, const char* key) {
    std::vector<std::string> values;
    for (const auto& row : rows)
        values.push_back(row.at(key).get<std::string>());
    return values;
}

std::string privateFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.write(name, bytes);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
}

std::string fifo(const TempDir& dir, const std::string& name) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

// The thread starts in the initialiser list and uses both flags at once, so thread_ has to stay
// the last member declared.
FifoWriter::FifoWriter(std::string path, std::string bytes, bool hold)
    : thread_([this, path = std::move(path), bytes = std::move(bytes), hold] {
        run(path, bytes, hold);
    }) {}

FifoWriter::~FifoWriter() {
    ending_ = true;
    thread_.join();
}

void FifoWriter::run(const std::string& path, const std::string& bytes, bool hold) {
    using namespace std::chrono_literals;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    auto waiting = [&] { return !ending_.load() && std::chrono::steady_clock::now() < limit; };
    // Without a reader a non-blocking open fails with ENXIO; a blocking one
    // would wait past the object's end.
    int fd = -1;
    while (fd < 0 && waiting()) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // ENXIO means no reader yet and is retried; another error, such as a path that is gone,
        // ends the thread with written_ still false.
        if (fd < 0 && errno != ENXIO)
            break;
        if (fd < 0)
            std::this_thread::sleep_for(5ms);
    }
    if (fd < 0)
        return;
    // What the tests write fits a pipe's buffer: one write takes it all.
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
        written_ = true;
    // The 30 s limit covers the wait for a reader alone; a held FIFO stays open until the
    // destructor sets ending_.
    while (hold && !ending_.load())
        std::this_thread::sleep_for(5ms);
    ::close(fd);
}

camsim::Camera& CliTest::addCamera(std::int64_t platform, camsim::Fault fault,
                                   const std::function<void(camsim::CameraConfig&)>& vary) {
    static std::atomic<int> next{0};
    const int n = next.fetch_add(1);
    camsim::CameraConfig config;
    config.ip = "127.41." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 2);
    config.serial = "QC" + std::to_string(5000 + n);
    config.mac = "02:51:00:00:" + std::to_string(10 + n / 90) + ":" + std::to_string(10 + n % 90);
    config.model = platform == kGoke ? "QC-2040" : "QC-3110";
    config.firmware = "2024.10.1";
    config.platformCode = static_cast<std::uint32_t>(platform);
    config.fault = fault;
    config.uploadRate = 64 * 1024;
    if (vary)
        vary(config);
    return fleet.add(config);
}

std::string CliTest::listOf(const std::vector<camsim::Camera*>& cameras) {
    std::string text;
    for (const auto* camera : cameras)
        text += camera->ip() + "\n";
    return dir.write("cameras.txt", text);
}

std::string CliTest::image(std::int64_t platform, std::uint64_t size, const std::string& version) {
    const std::string path = dir.path() + "/firmware.dfu";
    camsim::writeImage(path, platform, size, camsim::Marker::Linux, version);
    return path;
}

// mkdir fails on a folder that exists, so a test can call this once.
void CliTest::writeSettings(const std::string& ini) {
    // Where QSettings looks under XDG_CONFIG_HOME: organisation, application.
    ASSERT_EQ(::mkdir((settings.path() + "/QUELT").c_str(), 0700), 0);
    settings.write("QUELT/QUELT Updater.conf", ini);
}

CliRun CliTest::run(CliCall call) {
    return runTool(call, settings.path());
}

} // namespace quelt::test::cli
