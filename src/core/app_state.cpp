#include "core/app_state.h"

std::atomic<bool> running{true};
std::atomic<bool> needBurn{false};
std::atomic<bool> needRestore{false};
SharedText fileToBurn;
BatchFrontEnd* frontEnd = nullptr;

void SharedText::store(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
}

std::string SharedText::load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

// A second request made before the first is taken replaces its path, and one batch serves both.
void requestBatch(const std::string& path) {
    fileToBurn.store(path);
    needBurn.store(true, std::memory_order_release);
}

void requestRestore() {
    needRestore.store(true, std::memory_order_release);
}
