#include "cli/device_records.h"

const char* outcomeOf(const DeviceFields& fields, int goalBatch) {
    if (goalBatch > 0 && fields.batchId == goalBatch)
        return fields.batchReached ? "ok" : fields.batchSkipped ? "skipped" : "failed";
    // It answered an earlier batch (the poll before the update) and was left
    // out of the last one.
    return fields.batchId > 0 && fields.batchReached ? "skipped" : "failed";
}

std::string deviceRecord(const DeviceFields& fields, const char* outcome,
                         const std::string& imageSha256) {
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
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}
