
/*
 * Gives callers a locked view of one simulated camera: reads return copies taken under the shared
 * state's mutex, and changes are written there, several of them waking threads blocked in waitFor.
 * Messages go into the same queue that serves held polls. Only a change into or out of the
 * unreachable fault goes on to the camera's strand, because it opens or closes sockets.
 */
#include <cstdio>
#include <future>

#include "camera_impl.h"

namespace camsim {

Camera::Camera(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

Camera::~Camera() = default;

std::string Camera::ip() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cfg.ip;
}

unsigned short Camera::port() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cfg.port;
}

CameraConfig Camera::config() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cfg;
}

Record Camera::record() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rec;
}

void Camera::clearRecord() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->rec = Record{};
    // Answers and uploads still in progress carry the old epoch, so they cannot write into entries
    // of the new record.
    ++impl_->epoch;
    impl_->touch();
}

bool Camera::waitFor(const std::function<bool(const Record&)>& pred,
                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate runs with the mutex held: calling a locking Camera method from it would
    // deadlock.
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->rec); });
}

void Camera::push(const std::string& topic, const std::string& payload, bool raw) {
    impl_->enqueue({{topic, payload, raw}});
}

std::size_t Camera::pendingMessages() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pending.size();
}

int Camera::heldPolls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->waiters.size());
}

void Camera::setFault(Fault fault) {
    Fault old;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        old = impl_->cfg.fault;
        impl_->cfg.fault = fault;
        // Both flags fire once; setting the same fault again arms it again, and another fault
        // disarms it.
        impl_->expiryArmed = fault == Fault::SessionExpires;
        impl_->refusalArmed = fault == Fault::LoginRefusedOnce;
        impl_->touch();
    }
    // True when both faults or neither are Unreachable, so no socket has to open or close.
    if ((old == Fault::Unreachable) == (fault == Fault::Unreachable))
        return;
    // Opening or closing the sockets happens on the camera's strand; wait for
    // it so that the caller sees the camera in its new state.
    auto impl = impl_;
    // Shared with the handler, which may set the promise after the wait below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    net::dispatch(impl->strand, [impl, fault, done] {
        try {
            if (fault == Fault::Unreachable)
                impl->stopListening();
            else
                impl->startListening();
        } catch (const std::exception& e) {
            std::printf("camsim %s: %s\n", impl->cfg.ip.c_str(), e.what());
        }
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(5));
}

Fault Camera::fault() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cfg.fault;
}

void Camera::setPlatformCode(std::optional<std::uint32_t> code) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cfg.platformCode = code;
}

void Camera::setCredentials(const std::string& login, const std::string& password) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cfg.login = login;
    impl_->cfg.password = password;
}

Json Camera::deviceInfo() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->deviceInfoLocked();
}

Json Camera::lan() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cfg.lan;
}

} // namespace camsim
