// Feeds arbitrary poll answers through the bridge client's answer reading and
// then, message by message, into a camera link's message handling, the way
// the reading thread does. Any crash, sanitizer report or broken invariant
// below is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bridge/json_text.h"
#include "bridge/mqtt_over_http.h"
#include "bridge/poll_answer.h"
#include "camera/quelt_link.h"
#include "registry/device_entry.h"

// The link's message handling, reached as its client's loop reaches it.
class QUELTLinkMessages {
public:
    static void deliver(QUELTLink& link, const std::string& topic, const std::string& payload) {
        link.on_message(topic, payload);
    }
};

namespace {

// An entry without an address: the link's client refuses to start, so no
// thread and no traffic, while the message handling is the real one.
std::shared_ptr<QUELTLink> makeLink() {
    return QUELTLink::create(std::make_shared<DeviceEntry>(std::string()));
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failure lines are the expected reaction to most inputs.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<BridgeMessage> messages;
    std::string error;
    const bool ok = parsePollAnswer(body, messages, error);
    check(ok == error.empty(), "a reason exactly when the answer is refused");
    check(ok || messages.empty(), "a refused answer delivers nothing");
    if (!ok)
        return 0;

    auto link = makeLink();
    for (const auto& [topic, payload] : messages) {
        const int partBefore = link->part();
        QUELTLinkMessages::deliver(*link, topic, payload);
        if (topic == "updater/camera/chunk/response")
            check(link->part() == partBefore + 1, "every chunk response counts");
    }
    const DeviceFields f = link->dev()->snapshot();
    // What the entry keeps must be writable back to the camera.
    if (f.lan)
        check(Json::parse(compactJson(*f.lan)) == *f.lan, "LAN object round trip");
    if (f.info)
        check(Json::parse(bridgeJson(*f.info)) == *f.info, "device info round trip");
    if (link->state() == LinkStatus::Ready)
        check(f.lan && f.info && f.status == DeviceState::Ready, "Ready only with both objects");
    link->kill();
    return 0;
}
