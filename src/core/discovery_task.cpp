#include "core/discovery_task.h"

#include <exception>
#include <memory>

#include "base/log.h"
#include "core/app_state.h"
#include "core/batch_front_end.h"
#include "discovery/udpscan.h"
#include "registry/devices.h"

namespace {

// The entry's fields are text; an answer whose identity is not text is a
// camera we cannot describe, so it is passed over rather than guessed at.
bool readText(const std::string& ip, const Json& answer, const char* key, std::string& out) {
    auto it = answer.find(key);
    if (it == answer.end()) {
        logLine(std::string("Discovery answer from ") + ip + " lacks \"" + key + "\"");
        return false;
    }
    if (!it->is_string()) {
        logLine(std::string("Discovery answer from ") + ip + ": \"" + key + "\" is not a string");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

} // namespace

int addScanResult(const ScanResult& result, Devices& registry) {
    int added = 0;
    for (const auto& [ip, answer] : result) {
        if (!answer.is_object()) {
            logLine(std::string("Discovery answer from ") + ip + " is not a JSON object");
            continue;
        }
        std::string sn;
        std::string model;
        if (!readText(ip, answer, "serial", sn) || !readText(ip, answer, "model", model))
            continue;
        auto dev = std::make_shared<DeviceEntry>(ip);
        dev->edit([&](DeviceFields& f) {
            f.sn = sn;
            f.model = model;
            f.status = "UDP импорт";
        });
        registry.insert(dev);
        ++added;
    }
    return added;
}

void scanIntoRegistry(BatchFrontEnd& frontEnd) {
    ScanResult result;
    try {
        result =
            udpScan([&frontEnd](int percent) { frontEnd.progress(percent, "UDP сканирование"); });
    } catch (const std::exception& e) {
        logLine(std::string("UDP scan failed: ") + e.what());
    }
    addScanResult(result, d);
    frontEnd.progress(100, "Ок!");
    frontEnd.redraw();
}

void discoveryTask(BatchFrontEnd& frontEnd) {
    frontEnd.lock(true);
    scanIntoRegistry(frontEnd);
    // The poll request of "Опрос версии", without touching a widget here: the
    // window's queued lock runs after the redraw above, so the new rows are
    // locked too.
    frontEnd.lock(true);
    requestBatch(std::string());
}
