#pragma once

#include <chrono>
#include <string>

// What the program keeps of the last batch: the entries that took part carry
// its id (DeviceFields::batchId) and whether they reached its goal
// ("Авторизован" for a poll, "Обновлено" for an update). Read and written
// under the registry lock; only the last batch is kept.
struct BatchRecord {
    int id = 0; // 0 before the first batch
    bool update = false;
    bool finished = false;
    std::chrono::system_clock::time_point end{};
    std::string image;       // the image's file name (update)
    std::string platform;    // its platform's name (update)
    std::string imageSha256; // the SHA-256 of the bytes sent (update)
};

BatchRecord lastBatch();
// Starts the record of a new batch and returns its id.
int beginBatchRecord(bool update, std::string image = {}, std::string platform = {},
                     std::string imageSha256 = {});
// The batch has ended now.
void finishBatchRecord(int id);
