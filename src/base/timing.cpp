#include "base/timing.h"

#include "base/shared_value.h"

namespace {

SharedValue<Timing>& current() {
    static SharedValue<Timing> t;
    return t;
}

} // namespace

Timing timing() {
    return current().get();
}

void setTiming(const Timing& timing) {
    current().set(timing);
}

TimingOverride::TimingOverride(const Timing& timing)
    : before_(::timing()) {
    setTiming(timing);
}

TimingOverride::~TimingOverride() {
    setTiming(before_);
}
