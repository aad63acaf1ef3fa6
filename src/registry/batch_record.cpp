/*
 * Keeps one process-wide record of the latest batch behind the registry lock. Starting a batch
 * replaces the record whole, finishing one stamps it, and readers get a copy.
 */
#include "registry/batch_record.h"

#include <mutex>

#include "registry/device_entry.h"

namespace {

BatchRecord& record() {
    static BatchRecord r;
    return r;
}

} // namespace

BatchRecord lastBatch() {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    return record();
}

int beginBatchRecord(bool update, std::string image, std::string platform,
                     std::string imageSha256) {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    BatchRecord next;
    next.id = record().id + 1;
    next.update = update;
    next.image = std::move(image);
    next.platform = std::move(platform);
    next.imageSha256 = std::move(imageSha256);
    record() = std::move(next);
    return record().id;
}

void finishBatchRecord(int id) {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    // A batch that ends late leaves its successor alone: with record 5 current, finishing 4
    // changes nothing.
    if (record().id != id)
        return;
    record().finished = true;
    record().end = std::chrono::system_clock::now();
}
