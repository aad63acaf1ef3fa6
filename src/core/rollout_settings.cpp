/*
 * Keeps one set of settings for the whole process behind a mutex; readers get a copy, so a later
 * change cannot reach them halfway through.
 */
#include "core/rollout_settings.h"

#include <mutex>

namespace {

std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}

RolloutSettings& current() {
    static RolloutSettings settings;
    return settings;
}

} // namespace

RolloutSettings rolloutSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return current();
}

void setRolloutSettings(const RolloutSettings& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    current() = settings;
}
