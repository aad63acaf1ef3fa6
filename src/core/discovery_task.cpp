#include "discovery_task.h"

#include <exception>
#include <iostream>
#include <memory>

#include "app_state.h"
#include "devices.h"
#include "form.h"
#include "udpscan.h"

namespace {

// The entry's fields are text; an answer whose identity is not text is a
// camera we cannot describe, so it is passed over rather than guessed at.
bool readText(const std::string& ip, const Json& answer, const char* key, std::string& out) {
    auto it = answer.find(key);
    if (it == answer.end()) {
        std::cout << "Discovery answer from " << ip << " lacks \"" << key << "\"" << std::endl;
        return false;
    }
    if (!it->is_string()) {
        std::cout << "Discovery answer from " << ip << ": \"" << key << "\" is not a string"
                  << std::endl;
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
            std::cout << "Discovery answer from " << ip << " is not a JSON object" << std::endl;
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

void discoveryTask(Form& window) {
    emit window.setLock(true);
    ScanResult result;
    try {
        result = udpScan(
            [&window](int percent) { emit window.barUpdated(percent, "UDP сканирование"); });
    } catch (const std::exception& e) {
        std::cout << "UDP scan failed: " << e.what() << std::endl;
    }
    addScanResult(result, d);
    emit window.barUpdated(100, "Ок!");
    emit window.redrawTable();
    // The poll request of "Опрос версии", without touching a widget here: the
    // queued lock runs after the redraw above, so the new rows are locked too.
    emit window.setLock(true);
    requestBatch(std::string());
}
