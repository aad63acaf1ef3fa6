
/*
 * Uploads firmware images to a simulated camera and checks what it answers, records and reports. A
 * test calls start(), which adds a camera and logs in for the cookie, then streams an image with
 * send() and waits until finished() holds for the record. After that, drain() polls for the queued
 * messages: chunk responses first, then at most one status. Parameter tables vary image size,
 * platform codes, faults and versions, and single tests cover cut, refused, slow and unfinished
 * uploads. The last two tests check the image and base64 helpers without a camera.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "camsim.h"
#include "raw_http.h"

using namespace std::chrono_literals;
using camsim::Fault;
using camsim::Json;

namespace {

std::string nextAddress() {
    static int n = 10;
    return "127.0.2." + std::to_string(n++);
}

// The head as the updater writes it.
std::string uploadHead(const std::string& ip, std::int64_t length, const std::string& cookie) {
    // The size test compares the recorded head with this text byte for byte, so the order and
    // spelling of the header lines matter.
    return "POST /post/fw_update HTTP/1.1\r\nHost: " + ip +
           "\r\nUser-Agent: QueltUpdater\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: application/octet-stream\r\nCookie: auth=" + cookie +
           "\r\nConnection: close\r\n\r\n";
}

class Upload : public ::testing::Test {
protected:
    camsim::Camera& start(camsim::CameraConfig cfg = {}) {
        // Replaces any address the caller has set. The login that follows has to come before an
        // upload or drain(), since both need cookie_.
        cfg.ip = nextAddress();
        auto& cam = fleet_.add(cfg);
        const auto r = rawhttp::post(cam.ip(), 80, "/mqtt",
                                     rawhttp::loginBody({"updater/camera/status"}, "admin:bexun"));
        cookie_ = r.cookie("auth");
        EXPECT_FALSE(cookie_.empty());
        return cam;
    }

    // Sends head and body in 1 MiB blocks, as the updater streams it.
    static void send(rawhttp::Connection& conn, const std::string& ip, const std::string& image,
                     const std::string& cookie, std::int64_t announced = -1) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(conn.connected());
        // A negative announced means the true size. A larger number promises bytes that never
        // come.
        ASSERT_TRUE(conn.send(uploadHead(
            ip, announced < 0 ? static_cast<std::int64_t>(image.size()) : announced, cookie)));
        // substr clips the last block, and an empty image sends no block at all.
        for (std::size_t off = 0; off < image.size(); off += 1 << 20)
            ASSERT_TRUE(conn.send(image.substr(off, 1 << 20)));
    }

    // Everything the camera queued for the updater, read by polling.
    std::vector<std::pair<std::string, std::string>> drain(camsim::Camera& cam) {
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
            const auto r = rawhttp::post(cam.ip(), 80, "/mqtt", rawhttp::pollBody(), cookie_, 2s);
            EXPECT_EQ(r.status, 200);
            if (r.status != 200)
                return out;
            const Json body = Json::parse(r.body);
            // An empty list marks the end of the queue, so a successful drain costs one more poll
            // than it has answers with messages.
            if (body["messages"].empty())
                return out;
            for (const auto& m : body["messages"])
                out.emplace_back(m["topic"], camsim::base64Decode(m["payload"]).value_or("?"));
        }
    }

    static bool finished(const camsim::Record& r) {
        // The emptiness check comes first because back() on an empty vector is undefined.
        return !r.uploads.empty() && r.uploads.back().finished;
    }

    camsim::Fleet fleet_{camsim::FleetOptions{2, 200ms, false}};
    // Belongs to the camera started last; a second start() in one test would lose the session of
    // the first.
    std::string cookie_;
};

struct SizeCase {
    const char* name;
    std::size_t size;
    // Chunks of 65536 bytes, where a shorter last one counts as well.
    int chunks;
    const char* status; // a 0-byte file holds no marker, so no camera takes it
};

class UploadSize : public Upload, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UploadSize, OneChunkResponsePerStartedChunkThenStatus) {
    auto& cam = start();
    const std::string image = camsim::makeImage(camsim::kPlatformGoke, GetParam().size);
    rawhttp::Connection conn(cam.ip(), 80);
    send(conn, cam.ip(), image, cookie_);
    const auto answer = conn.read(5s); // comes only once the body is in
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(cam.waitFor(finished, 5s));

    // Taken only after finished() held, so the fields below are final.
    const auto up = cam.record().uploads.at(0);
    EXPECT_TRUE(up.authorized);
    EXPECT_TRUE(up.complete);
    EXPECT_FALSE(up.endedShort);
    EXPECT_EQ(up.contentLength, static_cast<std::int64_t>(image.size()));
    EXPECT_EQ(up.received, static_cast<std::int64_t>(image.size()));
    EXPECT_EQ(up.hash, camsim::fnv1a64(image));
    EXPECT_EQ(up.firstBytes, image.substr(0, 64));
    // For images under 64 bytes, size() - 64 would wrap round and make substr throw.
    EXPECT_EQ(up.lastBytes, image.size() > 64 ? image.substr(image.size() - 64) : image);
    EXPECT_EQ(up.chunkResponses, GetParam().chunks);
    EXPECT_EQ(up.head, uploadHead(cam.ip(), image.size(), cookie_));
    EXPECT_EQ(up.target, "/post/fw_update");

    const auto msgs = drain(cam);
    // The chunk responses plus a single status, which comes last.
    ASSERT_EQ(msgs.size(), static_cast<std::size_t>(GetParam().chunks) + 1);
    for (int i = 0; i < GetParam().chunks; ++i)
        EXPECT_EQ(msgs[i].first, "updater/camera/chunk/response");
    EXPECT_EQ(msgs.back().first, "updater/camera/status");
    // rfind with position 0 looks for a match at the very start, so this is a prefix test.
    EXPECT_EQ(msgs.back().second.rfind(GetParam().status, 0), 0u) << msgs.back().second;
}

// The largest image has 2097153 bytes: 32 full chunks and one byte make 33 responses. It also
// leaves send() with a last block of a single byte.
INSTANTIATE_TEST_SUITE_P(Camsim, UploadSize,
                         ::testing::Values(SizeCase{"empty", 0, 0, "Platform code mismatch"},
                                           SizeCase{"oneChunk", 65536, 1, "Success"},
                                           SizeCase{"oneChunkAndAByte", 65537, 2, "Success"},
                                           SizeCase{"twoBlocksAndAByte", (2 << 20) + 1, 33,
                                                    "Success"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera without a value has no platform code of its own. The image field is signed and wider,
// as the recorded code can be -1.
struct StatusCase {
    const char* name;
    std::optional<std::uint32_t> camera;
    std::int64_t image;
    camsim::Marker marker;
    Fault fault;
    std::string status; // expected prefix; empty: no status message
};

class UploadStatus : public Upload, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(UploadStatus, StatusTextFollowsPlatformAndFault) {
    const auto& c = GetParam();
    camsim::CameraConfig cfg;
    cfg.platformCode = c.camera;
    cfg.fault = c.fault;
    auto& cam = start(cfg);
    // 70000 bytes are one full chunk and 4464 bytes more, hence the two chunk responses expected
    // below.
    const std::string image = camsim::makeImage(c.image, 70000, c.marker);
    rawhttp::Connection conn(cam.ip(), 80);
    send(conn, cam.ip(), image, cookie_);
    ASSERT_TRUE(cam.waitFor(finished, 5s));
    const auto msgs = drain(cam);
    // Stops here when messages are missing, before they are indexed.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].first, "updater/camera/chunk/response");
    EXPECT_EQ(msgs[1].first, "updater/camera/chunk/response");
    const auto up = cam.record().uploads.at(0);
    if (c.status.empty()) {
        // The silent camera acknowledges both chunks and then says nothing more.
        EXPECT_EQ(msgs.size(), 2u);
        EXPECT_EQ(up.status, "");
    } else {
        ASSERT_EQ(msgs.size(), 3u);
        EXPECT_EQ(msgs[2].first, "updater/camera/status");
        EXPECT_EQ(msgs[2].second.rfind(c.status, 0), 0u) << msgs[2].second;
        EXPECT_EQ(up.status, msgs[2].second);
    }
    // An image without a marker is recorded as -1, whatever code was asked for.
    EXPECT_EQ(up.imagePlatformCode, c.marker == camsim::Marker::None ? -1 : c.image);
}

// The 32-bit type suits the camera field and also widens to the 64-bit image field without a
// narrowing error inside the braces.
const std::uint32_t kGoke = camsim::kPlatformGoke;
const std::uint32_t kRk = camsim::kPlatformRockchip;

// A camera with a code takes only images of the same code. One without a code takes the Goke image
// and refuses the Rockchip one. An image without a marker is refused even where the codes agree.
INSTANTIATE_TEST_SUITE_P(
    Camsim, UploadStatus,
    ::testing::Values(
        StatusCase{"gokeOnGoke", kGoke, kGoke, camsim::Marker::Linux, Fault::None, "Success"},
        StatusCase{"rkOnRk", kRk, kRk, camsim::Marker::Android, Fault::None, "Success"},
        StatusCase{"rkOnGoke", kGoke, kRk, camsim::Marker::Linux, Fault::None,
                   "Platform code mismatch"},
        StatusCase{"gokeOnRk", kRk, kGoke, camsim::Marker::Linux, Fault::None,
                   "Platform code mismatch"},
        StatusCase{"gokeOnCodeless", std::nullopt, kGoke, camsim::Marker::Linux, Fault::None,
                   "Success"},
        StatusCase{"rkOnCodeless", std::nullopt, kRk, camsim::Marker::Linux, Fault::None,
                   "Platform code mismatch"},
        StatusCase{"noMarker", kGoke, kGoke, camsim::Marker::None, Fault::None,
                   "Platform code mismatch"},
        StatusCase{"flashError", kGoke, kGoke, camsim::Marker::Linux, Fault::FailureStatus,
                   "Error: flash write failed"},
        StatusCase{"silent", kGoke, kGoke, camsim::Marker::Linux, Fault::SilentAfterUpload, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, BodyCutShortIsRecordedWithoutStatus) {
    auto& cam = start();
    const std::string image = camsim::makeImage(kGoke, 70000);
    {
        // The inner scope ends the connection, and that close is what tells the camera no more
        // bytes will follow.
        rawhttp::Connection conn(cam.ip(), 80);
        send(conn, cam.ip(), image, cookie_, 200000);
    }
    ASSERT_TRUE(cam.waitFor(finished, 5s));
    const auto up = cam.record().uploads.at(0);
    EXPECT_TRUE(up.endedShort);
    EXPECT_FALSE(up.complete);
    EXPECT_EQ(up.received, 70000);
    EXPECT_EQ(up.hash, camsim::fnv1a64(image));
    // Only the full chunk of 65536 bytes is acknowledged. The other 4464 bytes count as received
    // but get no response, unlike the short last chunk of a complete upload.
    EXPECT_EQ(up.chunkResponses, 1);
    const auto msgs = drain(cam);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, "updater/camera/chunk/response");
}

TEST_F(Upload, NoAnswerBeforeTheLastByte) {
    auto& cam = start();
    const std::string image = camsim::makeImage(kGoke, 100000);
    rawhttp::Connection conn(cam.ip(), 80);
    ASSERT_TRUE(conn.send(uploadHead(cam.ip(), image.size(), cookie_)));
    ASSERT_TRUE(conn.send(image.substr(0, image.size() - 1)));
    ASSERT_TRUE(cam.waitFor(
        [&](const camsim::Record& r) {
            // One byte short of the full 100000: the camera has read all that was sent, so a
            // silent connection now means it is waiting for the rest.
            return !r.uploads.empty() && r.uploads[0].received == 99999;
        },
        3s));
    // This read times out without closing the connection, so the last byte and the real answer can
    // still use it.
    EXPECT_EQ(conn.read(300ms).status, 0);
    ASSERT_TRUE(conn.send(image.substr(image.size() - 1)));
    EXPECT_EQ(conn.read(3s).status, 200);
}

TEST_F(Upload, WithoutValidCookieIsRefused) {
    auto& cam = start();
    rawhttp::Connection conn(cam.ip(), 80);
    // Ten bytes are announced and none sent, so the refusal has to come from the head alone.
    ASSERT_TRUE(conn.send(uploadHead(cam.ip(), 10, "forged")));
    EXPECT_EQ(conn.read(3s).status, 401);
    // Read without waiting, so the camera must have made the entry by the time its 401 arrives.
    const auto up = cam.record().uploads.at(0);
    EXPECT_FALSE(up.authorized);
    EXPECT_EQ(up.received, 0);
    EXPECT_EQ(up.chunkResponses, 0);
    // Polls with the valid cookie from start(), which shows that the refused upload queued
    // nothing.
    EXPECT_TRUE(drain(cam).empty());
}

TEST_F(Upload, CloseAfterHeadFault) {
    camsim::CameraConfig cfg;
    cfg.fault = Fault::UploadCloseAfterHead;
    auto& cam = start(cfg);
    rawhttp::Connection conn(cam.ip(), 80);
    ASSERT_TRUE(conn.send(uploadHead(cam.ip(), 1 << 20, cookie_)));
    // No body is sent, so the close can only be a reaction to the head.
    EXPECT_TRUE(conn.peerClosed(3s));
    ASSERT_TRUE(cam.waitFor(finished, 3s));
    const auto up = cam.record().uploads.at(0);
    EXPECT_EQ(up.received, 0);
    EXPECT_TRUE(up.endedShort);
    // The announced length is kept although no body byte was read.
    EXPECT_EQ(up.contentLength, 1 << 20);
}

TEST_F(Upload, SlowFaultReadsAtTheConfiguredRate) {
    camsim::CameraConfig cfg;
    cfg.fault = Fault::UploadSlow;
    // 100 KiB at 200 KiB per second take about half a second; the lower bound of 400 ms leaves
    // some tolerance.
    cfg.uploadRate = 200 * 1024;
    auto& cam = start(cfg);
    const std::string image = camsim::makeImage(kGoke, 100 * 1024);
    const auto t0 = std::chrono::steady_clock::now();
    rawhttp::Connection conn(cam.ip(), 80);
    send(conn, cam.ip(), image, cookie_);
    // The time is taken when the camera has finished, because send() may return while data still
    // sits in socket buffers.
    ASSERT_TRUE(cam.waitFor(finished, 5s));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(cam.record().uploads.at(0).complete);
}

// A successful flash gives the camera the image's version, as its reboot
// into the new image would; an image without one gives a version made of
// its hash, and a camera that boots its old image keeps its version.
struct VersionCase {
    const char* name;
    const char* imageVersion;
    Fault fault;
    // An empty string means that the version from before the upload stays.
    const char* versionAfter; // "#" stands for "build-" and the image's hash
};

class UploadVersion : public Upload, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(UploadVersion, FlashBringsTheImagesVersion) {
    const VersionCase& c = GetParam();
    camsim::CameraConfig cfg;
    cfg.fault = c.fault;
    auto& cam = start(cfg);
    // Has to be read before the upload, which may replace it.
    const std::string before = cam.deviceInfo()["camera_sw"];
    const std::string image =
        camsim::makeImage(kGoke, 3 * 65536, camsim::Marker::Linux, c.imageVersion);
    // The version has to be found within the first 128 bytes of the image.
    EXPECT_EQ(camsim::imageVersion(image.substr(0, 128)), c.imageVersion);
    rawhttp::Connection conn(cam.ip(), 80);
    send(conn, cam.ip(), image, cookie_);
    ASSERT_TRUE(cam.waitFor(finished, 5s));

    // Eight hex digits and the terminating zero: the low 32 bits of the hash, padded with leading
    // zeros.
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08llx",
                  static_cast<unsigned long long>(camsim::fnv1a64(image) & 0xffffffffULL));
    const std::string expected = std::string(c.versionAfter) == "#" ? std::string("build-") + hash
                                 : std::string(c.versionAfter).empty() ? before
                                                                       : c.versionAfter;
    EXPECT_EQ(cam.deviceInfo()["camera_sw"], expected);
    // Holds for the OldImage case too: the status claims success, and only the unchanged version
    // gives the fault away.
    EXPECT_EQ(cam.record().uploads.at(0).status, "Success: firmware accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadVersion,
    ::testing::Values(VersionCase{"imageSaysItsVersion", "2025.02.1", Fault::None, "2025.02.1"},
                      VersionCase{"imageWithoutVersion", "", Fault::None, "#"},
                      VersionCase{"oldImageBootedAgain", "2025.02.1", Fault::OldImage, ""}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(CamsimImage, PlatformCodeIsReadAsTheUpdaterReadsIt) {
    EXPECT_EQ(camsim::imagePlatformCode(camsim::makeImage(kRk, 1000)), kRk);
    // The 0 is a code that was read, not a failure; a missing marker gives -1.
    EXPECT_EQ(camsim::imagePlatformCode(camsim::makeImage(kGoke, 200, camsim::Marker::Android)), 0);
    EXPECT_EQ(camsim::imagePlatformCode(camsim::makeImage(kRk, 1000, camsim::Marker::None)), -1);
    const std::string image = camsim::makeImage(kRk, 1000);
    // 1000 - 8 is 992, where the most significant byte of the code sits.
    EXPECT_EQ(static_cast<unsigned char>(image[992]), 0x11); // big-endian at size - 8
    EXPECT_EQ(static_cast<unsigned char>(image[993]), 0x09);
    // Marker placement: wholly inside the first 128 bytes or not at all.
    std::string late = camsim::makeImage(kRk, 1000, camsim::Marker::None);
    // Twelve characters from position 116 fill bytes 116 to 127, the last ones that still count.
    late.replace(116, 12, "Linux-4.9.37");
    EXPECT_EQ(camsim::imagePlatformCode(late), kRk);
    late = camsim::makeImage(kRk, 1000, camsim::Marker::None);
    // One position further the marker ends on byte 128, outside the searched part.
    late.replace(117, 12, "Linux-4.9.37");
    EXPECT_EQ(camsim::imagePlatformCode(late), -1);
    // With 8 bytes in all, size - 8 is 0, so the code is read from the first four letters of the
    // marker itself.
    EXPECT_EQ(camsim::imagePlatformCode("ANDROID!"), 0x414e4452); // "ANDR"
}

TEST(CamsimBase64, StrictDecoding) {
    // Lengths 0 to 4 go through each kind of padding. The binary string needs its explicit length
    // because it starts with a zero byte.
    for (const std::string& s :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(camsim::base64Decode(camsim::base64Encode(s)), s);
    EXPECT_EQ(camsim::base64Encode("31"), "MzE=");
    // In turn: a length that is no multiple of four, data after the padding, a character outside
    // the alphabet, unused bits that aren't zero, and padding at the front. "MzF=" differs from
    // "MzE=" only in those unused bits.
    for (const std::string& bad :
         std::vector<std::string>{"MzE", "MzE=a===", "M*E=", "MzF=", "=zE="})
        EXPECT_FALSE(camsim::base64Decode(bad).has_value()) << bad;
}

} // namespace
