#include "journal/journal_lines.h"

#include <chrono>
#include <ctime>

#include "base/json_input.h"

namespace {

std::string dumped(const Json& line) {
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json cameraFields(const JournalCamera& camera) {
    Json line;
    line["ip"] = camera.ip;
    line["sn"] = camera.sn;
    line["mac"] = camera.mac;
    line["version"] = camera.version;
    return line;
}

std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string startLine(const JournalStart& start, const std::string& time) {
    Json line;
    line["kind"] = "start";
    line["time"] = time;
    line["image"] = start.image;
    line["size"] = start.size;
    line["sha256"] = start.sha256;
    line["platform"] = start.platform;
    line["settings"] = start.settings;
    return dumped(line);
}

std::string uploadLine(const JournalCamera& camera, const std::string& time) {
    Json line;
    line["kind"] = "upload";
    line["time"] = time;
    line.update(cameraFields(camera));
    return dumped(line);
}

std::string verdictLine(const JournalVerdict& verdict, const std::string& time) {
    Json line;
    line["kind"] = "verdict";
    line["time"] = time;
    line.update(cameraFields(verdict.camera));
    line["state"] = verdict.state;
    return dumped(line);
}

std::string endLine(const std::string& time) {
    Json line;
    line["kind"] = "end";
    line["time"] = time;
    return dumped(line);
}

std::optional<JournalLine> readJournalLine(const std::string& text_) {
    Json value;
    try {
        value = parseJsonInput<Json>(text_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    JournalLine line;
    line.kind = text(value, "kind");
    line.time = text(value, "time");
    if (line.kind == "start") {
        line.start.image = text(value, "image");
        const auto size = value.find("size");
        if (size != value.end() && size->is_number_integer())
            line.start.size = size->get<std::int64_t>();
        line.start.sha256 = text(value, "sha256");
        line.start.platform = text(value, "platform");
        const auto settings = value.find("settings");
        if (settings != value.end() && settings->is_object())
            line.start.settings = *settings;
    } else if (line.kind == "upload" || line.kind == "verdict") {
        line.camera = {text(value, "ip"), text(value, "sn"), text(value, "mac"),
                       text(value, "version")};
        line.state = text(value, "state");
    } else if (line.kind != "end") {
        return std::nullopt;
    }
    return line;
}

std::string journalTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local); // +0300
    const std::string offset = std::string(zone).size() == 5 ? std::string(zone).substr(0, 3) +
                                                                   ":" + std::string(zone).substr(3)
                                                             : std::string("+00:00");
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms.count()));
    return std::string(stamp) + millis + offset;
}
