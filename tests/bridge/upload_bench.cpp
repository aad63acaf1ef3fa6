// Upload throughput to one simulated camera on loopback: post_firmware
// against `curl --data-binary @file` to the same camera in the same run.
// Runs in a private network namespace; not part of the test suite.
//
//   upload_bench [MiB] [rounds]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>

#include "bridge/bridge_globals.h"
#include "bridge/mqtt_over_http.h"
#include "bridge_test_support.h"
#include "camsim.h"
#include "private_network.h"
#include "temp_dir.h"

// Times the same image going to one simulated camera by two routes, post_firmware in this process
// and a spawned curl, and prints each round and the best of each. Both clocks stop at the same
// event, the camera's record showing that upload as finished. Uploads are told apart by their
// place in that record, so the two routes draw from one running index and must not overlap. The
// client has to log in first, because curl borrows its cookie.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The entry for an upload appears only once the camera has seen it, so the size is checked before
// indexing: index 3 needs four entries.
bool uploadComplete(const camsim::Camera& camera, std::size_t index) {
    const auto record = camera.record();
    return record.uploads.size() > index && record.uploads[index].finished;
}

double ours(MqttOverHttp& client, const camsim::Camera& camera, const std::string& path,
            std::int64_t size, std::size_t index) {
    // A fresh descriptor for each round starts at offset 0. A reused one would stand at the end of
    // the image, since the upload reads from the current position.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    client.post_firmware(fd, size);
    // The return of post_firmware does not end the timing; bytes may still sit in socket buffers
    // until the camera has taken them.
    quelt::test::waitUntil([&] { return uploadComplete(camera, index); }, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return seconds;
}

double withCurl(const camsim::Camera& camera, const std::string& path, const std::string& token,
                std::size_t index) {
    const std::string url = "http://" + camera.ip() + "/post/fw_update";
    // The empty "Expect:" header stops curl from asking for a 100-continue before a large body,
    // and "--noproxy *" keeps a proxy set in the environment out of the path.
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "--noproxy",
                                     "*",
                                     "-H",
                                     "Content-Type: application/octet-stream",
                                     "-H",
                                     "Cookie: auth=" + token,
                                     "-H",
                                     "Expect:",
                                     "--data-binary",
                                     "@" + path,
                                     url};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    quelt::test::waitUntil([&] { return uploadComplete(camera, index); }, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The camera answers after the image; curl then ends by itself.
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    quelt::test::enterPrivateNetwork(argc, argv);
    initBridgeGlobals();
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 128;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::int64_t size = mib * 1048576;

    quelt::test::TempDir dir;
    const std::string path = dir.path() + "/bench.dfu";
    camsim::writeImage(path, camsim::kPlatformGoke, static_cast<std::uint64_t>(size));

    camsim::FleetOptions options;
    options.discovery = false;
    camsim::Fleet fleet(options);
    camsim::CameraConfig config;
    config.ip = "127.30.0.2";
    auto& camera = fleet.add(config);
    auto client = std::make_shared<MqttOverHttp>(camera.ip(), 80, "admin", "bexun");
    client->start();
    // A held poll means the log-in is over, so the cookie needed by both routes exists.
    if (!quelt::test::waitUntil([&] { return camera.heldPolls() == 1; })) {
        std::printf("log-in failed\n");
        return 1;
    }
    std::string token;
    for (const auto& request : camera.record().requests) {
        if (request.command == 4)
            token = request.cookie();
    }

    std::vector<double> ourTimes, curlTimes;
    // With three rounds post_firmware gets uploads 0, 2 and 4, and curl gets 1, 3 and 5.
    std::size_t index = 0;
    for (int r = 0; r < rounds; ++r) {
        ourTimes.push_back(ours(*client, camera, path, size, index++));
        curlTimes.push_back(withCurl(camera, path, token, index++));
    }
    const double bestOurs = *std::min_element(ourTimes.begin(), ourTimes.end());
    const double bestCurl = *std::min_element(curlTimes.begin(), curlTimes.end());
    for (int r = 0; r < rounds; ++r)
        std::printf("round %d: post_firmware %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n",
                    r + 1, ourTimes[r], mib / ourTimes[r], curlTimes[r], mib / curlTimes[r]);
    // The ratio is curl's time over ours, so above 1 means post_firmware was faster: 0.20 s
    // against 0.10 s prints 2.00.
    std::printf("best of %d, %lld MiB: post_firmware %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n",
                rounds, static_cast<long long>(mib), mib / bestOurs, mib / bestCurl,
                bestCurl / bestOurs);
    client->stop();
    fleet.stop();
    quelt::test::allClientThreadsEnded();
    return 0;
}
