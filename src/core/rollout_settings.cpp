#include "core/rollout_settings.h"

#include "base/shared_value.h"

namespace {

SharedValue<RolloutSettings>& current() {
    static SharedValue<RolloutSettings> settings;
    return settings;
}

} // namespace

RolloutSettings rolloutSettings() {
    return current().get();
}

void setRolloutSettings(const RolloutSettings& settings) {
    current().set(settings);
}
