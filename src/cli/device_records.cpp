#include "cli/device_records.h"

#include <algorithm>
#include <map>

const char* outcomeOf(const DeviceFields& fields, int goalBatch) {
    if (goalBatch > 0 && fields.batchId == goalBatch)
        return fields.batchReached ? "ok" : fields.batchSkipped ? "skipped" : "failed";
    // It answered an earlier batch (the poll before the update) and was left
    // out of the last one.
    return fields.batchId > 0 && fields.batchReached ? "skipped" : "failed";
}

std::string deviceRecord(const DeviceFields& fields, const char* outcome,
                         const std::string& imageSha256, bool update) {
    Json record;
    record["ip"] = fields.ip;
    record["sn"] = fields.sn;
    record["mac"] = fields.mac;
    record["model"] = fields.model;
    record["version"] = fields.fw_ver;
    record["status"] = statusText(fields.status);
    record["state"] = stateKey(fields.status.state());
    record["outcome"] = outcome;
    record["image_sha256"] = imageSha256;
    // Which pair logged in, never the pair itself.
    record["credential"] = fields.credentialWorked ? Json(fields.credential) : Json(nullptr);
    if (update)
        record["settings_changed"] = fields.settingsChanged;
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string stateTally(const std::vector<DeviceState>& states) {
    std::map<std::string, int> counts;
    for (DeviceState state : states)
        ++counts[stateKey(state)];
    std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line;
    for (const auto& [key, count] : ordered) {
        if (!line.empty())
            line += ", ";
        line += key + ": " + std::to_string(count);
    }
    return line;
}
