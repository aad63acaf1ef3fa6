#pragma once

// camsim: a fleet of simulated cameras in one process.
//
// Each camera listens on its own IPv4 address (anywhere in 127.0.0.0/8) and
// speaks the camera side of the bridge protocol on POST "/mqtt", takes
// firmware uploads on POST "/post/fw_update" on the same port and answers the
// "QUELT-DETECT" discovery probe on UDP. Everything a camera receives is
// recorded so that tests can check the updater's bytes on the wire.
//
// Threads: a Fleet runs one io_context on a few threads of its own. Every
// public member of Fleet and Camera may be called from any thread; records
// are handed out as copies taken under the camera's lock.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace camsim {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>; // in arrival order

// Platform codes the updater knows.
constexpr std::uint32_t kPlatformGoke = 0;
constexpr std::uint32_t kPlatformRockchip = 0x11090000;
constexpr unsigned short kDiscoveryPort = 43719;
constexpr std::size_t kChunkSize = 65536;

// One misbehaviour per camera; changeable while the fleet runs.
enum class Fault {
    None,
    Unreachable,          // nothing listens: TCP connects are refused, probes unanswered
    LoginRefused,         // log-in answered 401 whatever the credentials
    LoginRefusedOnce,     // the first log-in answered 401, the later ones proper
                          // (re-armed by setFault)
    LoginSlow,            // log-in accepted, but answered after CameraConfig::loginDelay
    NoDeviceInfo,         // "device/info/refresh" is recorded and answered with nothing
    SessionExpires,       // the next poll with a valid cookie gets 401 once, the token dies;
                          // the following log-in is accepted (re-armed by setFault)
    PollNotJson,          // a poll answer that carries messages is not JSON
    PollMissingMember,    // ... its last message lacks CameraConfig::missingMember
    PollBadBase64,        // ... its last message has "raw": false and invalid Base64
    SilentAfterUpload,    // chunk responses as usual, but no status message
    FailureStatus,        // status "Error: flash write failed" after a complete upload
    UploadCloseAfterHead, // closes the upload connection right after reading the head
    UploadSlow,           // reads the upload body at CameraConfig::uploadRate bytes/s
    DiscoveryOversized,   // discovery answer of more than 200 bytes (valid JSON)
    DiscoveryNotJson,     // discovery answer that is not JSON
    // Hostile devices: what something answering at a camera's address might
    // send. The poll faults answer every poll with a valid cookie at once.
    DeepJson,       // "device/info" payload nests objects CameraConfig::hostileDepth deep
    HugeBody,       // a poll answer of CameraConfig::hostileBytes bytes (valid JSON)
    EndlessBody,    // a poll answer without Content-Length that never ends
    Trickle,        // a poll answer sent one byte every CameraConfig::trickleInterval
    Garbage,        // random bytes instead of an HTTP answer to a poll, then close
    WrongLength,    // a poll answer whose Content-Length promises more than it sends
    DiscoveryFlood, // each probe answered with CameraConfig::floodCount datagrams
    NeverReturns,   // goes down for its reboot after a successful flash and stays down
    OldImage,       // reports success, but boots its old image again: the version stays
    WideJson,       // "device/info" payload: one object of kWideJsonMembers members
};

// Members of the WideJson object (about 0.76 MB): as many as fit, in Base64,
// with the LAN object beside them, in the updater's 1 MiB poll answer.
constexpr int kWideJsonMembers = 95000;

// True for the faults that replace a poll answer with a hostile one.
bool isHostilePoll(Fault fault);

// Names used by the command line ("refused", "slow-login", ...); nullopt when unknown.
std::optional<Fault> faultFromName(const std::string& name);
std::string faultName(Fault fault);

struct CameraConfig {
    std::string ip = "127.0.0.10"; // address to listen on (TCP and discovery answers)
    unsigned short port = 80;      // TCP port of the bridge and the upload

    // Identity, as published in the device info object.
    std::string serial = "QC0000000010";
    std::string model = "QC-2040";
    std::string firmware = "2024.10.1";
    std::string mac = "02:51:00:00:00:0a";
    std::string uuid = "5a1e0000-0000-4000-8000-00000000000a";
    std::optional<std::uint32_t> platformCode = kPlatformGoke; // nullopt: the key is omitted

    // Present addressing reported in the device info object ("ip" defaults to `ip`).
    std::string infoIp;
    std::string netmask = "255.0.0.0";
    std::string gateway = "127.0.0.1";

    // LAN object as published on "settings/lan/get", key order kept. When null
    // a default is made: dhcpEnabled, ip, netmask, gateway, auxEnabled, auxIp,
    // auxNetmask and two keys the updater does not know.
    Json lan;

    std::string login = "admin";
    std::string password = "bexun";
    // A camera that locks out, as some makes do after failed log-ins: once
    // `lockoutAfter` log-ins were refused within `lockoutWindow`, it refuses
    // every log-in, the right one too, for `lockoutTime`. Log-ins refused
    // while it is locked do not count towards the next lockout. 0: never.
    int lockoutAfter = 0;
    std::chrono::milliseconds lockoutWindow{std::chrono::seconds(60)};
    std::chrono::milliseconds lockoutTime{std::chrono::seconds(30)};

    Fault fault = Fault::None;
    std::chrono::milliseconds loginDelay{2500}; // for Fault::LoginSlow
    std::int64_t uploadRate = 256 * 1024;       // bytes per second, for Fault::UploadSlow
    // Time the camera spends writing a complete image to flash before it
    // reports the result; the chunk responses are not delayed.
    std::chrono::milliseconds flashTime{0};
    // Time the camera erases its flash before it reads the first byte of an
    // upload's body, so its first chunk response comes this much later.
    std::chrono::milliseconds firstChunkDelay{0};
    std::string missingMember = "raw";              // for Fault::PollMissingMember
    int hostileDepth = 50000;                       // for Fault::DeepJson
    std::size_t hostileBytes = 8 << 20;             // for Fault::HugeBody
    std::chrono::milliseconds trickleInterval{200}; // for Fault::Trickle
    int floodCount = 20000;                         // for Fault::DiscoveryFlood, per probe
    // A successful flash gives the camera a new firmware version: the image's
    // own ("version=..." in its first 128 bytes, as makeImage writes it),
    // else "build-" and eight hex digits of the image's hash; `versionAfter`,
    // when not empty, stands for either.
    //
    // After a successful flash the camera reboots: it stays up for
    // `upAfterFlash` (still answering, with its old version), goes silent
    // (nothing listens, probes go unanswered) for `rebootTime`, then comes
    // back with the new version and, as a camera on DHCP may, at
    // `addressAfter` (when not empty). rebootTime 0: no reboot; the new
    // version shows as soon as the result is out.
    std::chrono::milliseconds rebootTime{0};
    std::chrono::milliseconds upAfterFlash{300};
    std::string versionAfter;
    std::string addressAfter;
    // The serial its discovery answers claim, when not empty: a device that
    // pretends to be another camera.
    std::string claimedSerial;
    // After its reboot the LAN object takes each key of `lanAfterReboot`
    // (an update that resets some settings); with `lanFactoryReset` it is
    // replaced by it whole. Null: the LAN object comes through the reboot.
    Json lanAfterReboot;
    bool lanFactoryReset = false;
    // Takes "settings/lan/set" (answers 200 and records it) but keeps its LAN
    // object as it was.
    bool ignoresLanSet = false;
    // Discovery probes it leaves unanswered before it answers the next ones,
    // as if they or their answers were lost on the way (still counted in
    // Record::probes).
    int lostProbes = 0;
    // Every probe it answers is answered from each of these addresses too,
    // from port 43719, with `forgedSerial` (its own serial when empty): a
    // device that forges the source of answers. Any address works (the
    // sockets are transparent): only inside a private network namespace.
    std::vector<std::string> forgedSources;
    std::string forgedSerial;
    // When not empty, an "updater/camera/status" text handed to every new
    // session right after its log-in, as a result left over from an earlier
    // flash: nothing the session itself sent.
    std::string staleStatus;
    bool rawMessages = false; // send the camera's own messages with "raw": true (text payload)
};

// One HTTP request on the bridge path, as received.
struct BridgeRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;           // raw body bytes
    int command = -1;           // the wrapper's "command", -1 when it could not be read
    int status = 0;             // status answered (set just before it is written); 0 while
                                // held, or when the client left a held poll
    std::string cookie() const; // value of the request's "auth" cookie, empty when none
};

struct LoginAttempt {
    std::vector<std::string> topics;
    std::string credentials; // decoded "login:password"; never printed
    bool accepted = false;
    bool lockedOut = false;                   // refused because the camera was locked out
    std::chrono::steady_clock::time_point at; // when it arrived
};

// One decoded publish (command 3), in arrival order, refused ones included.
struct Publish {
    std::string topic;
    std::string payload; // decoded bytes
    int qos = -1;
    bool retain = false;
    bool raw = false;
    std::int64_t id = -1;
    std::string dataText;  // the "data" string as received
    bool accepted = false; // answered 200
};

struct LanSet {
    std::string payload;  // exact bytes of the publish payload
    bool applied = false; // it was a JSON object and became the camera's LAN object
};

struct Upload {
    std::string head; // raw head bytes, request line to the empty line included
    std::string method;
    std::string target;
    Headers headers;
    bool authorized = false;             // carried a valid "auth" cookie
    std::int64_t contentLength = -1;     // -1 when absent or unreadable
    std::int64_t received = 0;           // body bytes taken in (never more than contentLength)
    bool complete = false;               // contentLength bytes arrived
    bool endedShort = false;             // connection closed before contentLength bytes
    bool finished = false;               // the connection is over (either way)
    std::string firstBytes;              // first 64 body bytes
    std::string lastBytes;               // last 64 body bytes
    std::uint64_t hash = 0;              // fnv1a64 of the body bytes received
    std::int64_t imagePlatformCode = -2; // as read from the complete image; -1 no marker
    int chunkResponses = 0;              // "updater/camera/chunk/response" messages queued
    std::string status;                  // "updater/camera/status" text queued, empty when none
    std::chrono::steady_clock::time_point startedAt;  // the head was read
    std::chrono::steady_clock::time_point finishedAt; // the body ended (complete or not)
    // No status follows a body that ended short, a refused upload (401, no
    // valid cookie) or one without Content-Length (411).
};

struct Record {
    std::vector<BridgeRequest> requests; // every /mqtt request, arrival order
    std::vector<LoginAttempt> logins;
    std::vector<Publish> publishes;
    std::vector<LanSet> lanSets;
    std::vector<Upload> uploads;
    int polls = 0; // command 4 requests received
    int pollsAnswered401 = 0;
    int refreshes = 0;          // accepted "device/info/refresh" with payload "31"
    int messagesSent = 0;       // messages handed out in poll answers
    int probes = 0;             // discovery probes that reached this camera (not when unreachable)
    int reboots = 0;            // times it went down after a successful flash
    int returns = 0;            // times it came back up from such a reboot
    int discoveryAnswers = 0;   // discovery datagrams sent
    int lockouts = 0;           // times it locked out (CameraConfig::lockoutAfter)
    std::string flashedVersion; // the version the last successful flash brings
};

class Fleet;

// A handle to one running camera, owned by its Fleet; valid until the fleet is destroyed.
class Camera {
public:
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    std::string ip() const;
    unsigned short port() const;
    CameraConfig config() const; // current values (LAN object as last applied)

    Record record() const;
    void clearRecord();
    // Waits until `pred` holds for the record or `timeout` passes; returns the last result.
    // `pred` runs under the camera's lock: it must not call back into the camera.
    bool waitFor(const std::function<bool(const Record&)>& pred,
                 std::chrono::milliseconds timeout) const;

    // Queues a message for the updater; a held poll is answered at once.
    void push(const std::string& topic, const std::string& payload, bool raw = false);
    std::size_t pendingMessages() const;
    int heldPolls() const;

    void setFault(Fault fault);
    Fault fault() const;
    void setPlatformCode(std::optional<std::uint32_t> code);
    void setCredentials(const std::string& login, const std::string& password);
    Json deviceInfo() const; // the object published on "device/info"
    Json lan() const;

    struct Impl;
    explicit Camera(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

struct FleetOptions {
    int threads = 2;
    // How long a poll is held while nothing is pending; longer than the
    // updater's 10 s time-out so that its time-out is the ordinary idle case.
    std::chrono::milliseconds pollHold{30000};
    bool discovery = true;
    unsigned short discoveryPort = kDiscoveryPort;
    // One set of listening sockets on the wildcard address for all cameras
    // of a port, each connection handed to the camera whose address it was
    // made to (others are reset), instead of one listening socket per camera:
    // ten thousand cameras then fit in a process limited to twenty thousand
    // descriptors along with their held polls. It listens on every address
    // of the host: only inside a private network namespace.
    bool sharedListener = false;
};

class Fleet {
public:
    explicit Fleet(FleetOptions options = {});
    ~Fleet(); // stops
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Starts one camera. Throws std::runtime_error when its address/port cannot be bound.
    Camera& add(CameraConfig config);
    // Starts `count` cameras on consecutive addresses from `firstIp`; identity
    // fields (serial, MAC, UUID) are derived from the address. `vary` may edit
    // each config (index, config) before it starts.
    std::vector<Camera*> addMany(int count, const std::string& firstIp, const CameraConfig& base,
                                 const std::function<void(int, CameraConfig&)>& vary = {});

    std::size_t size() const;
    Camera& camera(std::size_t index);
    Camera* find(const std::string& ip);

    void setPollHold(std::chrono::milliseconds hold);
    std::chrono::milliseconds pollHold() const;

    // Closes every socket and joins the threads; idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Firmware images as the updater reads them: a marker in the first 128 bytes
// and the platform code big-endian at size - 8. A `version`, when given, is
// written as a line "version=..." right after the marker, where a camera
// reads the version it runs once flashed.
enum class Marker { Linux, Android, None };
std::string makeImage(std::int64_t platformCode, std::size_t size, Marker marker = Marker::Linux,
                      const std::string& version = {});
// Streams an image of `size` bytes into `path` (any size); throws on I/O failure.
void writeImage(const std::string& path, std::int64_t platformCode, std::uint64_t size,
                Marker marker = Marker::Linux, const std::string& version = {});
// The version an image carries in its first 128 bytes; empty when none.
std::string imageVersion(const std::string& head128);
// Platform code of an image: -1 without a marker wholly inside the first 128 bytes.
std::int64_t imagePlatformCode(const std::string& head128, const std::string& tail8);
std::int64_t imagePlatformCode(const std::string& image);

std::uint64_t fnv1a64(const std::string& bytes, std::uint64_t seed = 0xcbf29ce484222325ULL);
std::string base64Encode(const std::string& bytes);
// Strict decoding (padded, standard alphabet); nullopt on any fault.
std::optional<std::string> base64Decode(const std::string& text);

// Raises RLIMIT_NOFILE to its hard limit; returns the new soft limit.
std::uint64_t raiseFileLimit();

} // namespace camsim
