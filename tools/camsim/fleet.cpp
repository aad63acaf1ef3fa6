
/*
 * Runs many simulated cameras on one io_context served by a pool of threads. Fleet::add builds a
 * camera and starts it on that camera's strand; with the shared listener, wildcard sockets accept
 * for each port and pass every connection to the camera registered for its destination address.
 * The fleet's mutex guards the camera lists and the stopped flag, strands guard the sockets, and
 * runOn carries calls from ordinary threads onto a strand. Fleet::stop closes the sockets before
 * it lets the threads finish, and the destructor relies on it.
 */
#include <cstdio>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "camera_impl.h"
#include "probe_listener.h"

namespace camsim {

namespace {

// Runs `fn` on `strand` and waits for it; exceptions come back to the caller.
// Bounded so that a stopped fleet cannot hang its caller.
template <class Fn>
void runOn(Strand& strand, Fn fn) {
    // Shared ownership keeps the task alive if the wait below times out and the strand reaches it
    // later. For the same reason fn must not refer to the caller's locals.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    auto result = task->get_future();
    net::dispatch(strand, [task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        throw std::runtime_error("camera did not respond");
    // Rethrows whatever fn threw on the strand.
    result.get();
}

// The shared listener's sockets per port. The kernel spreads connections
// over them, so a burst of thousands of log-ins does not overflow one
// accept queue.
constexpr int kSharedAcceptors = 8;
using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A zero linger time makes close send a reset instead of an orderly end. Errors are ignored
// because the peer may already be gone.
void resetConnection(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
}

// Runs on the acceptor's strand: hands each connection to the camera whose
// address it was made to, on that camera's strand.
void acceptShared(FleetCore& core, tcp::acceptor& acceptor) {
    // Each accepted socket gets a new strand of its own, while the handler runs on the acceptor's
    // executor. One accept is pending per acceptor, and the handler starts the next.
    acceptor.async_accept(
        net::make_strand(core.ioc),
        [&core, &acceptor](boost::system::error_code ec, tcp::socket socket) {
            // Closing the acceptor completes the pending accept with an error; returning here ends
            // the loop.
            if (!acceptor.is_open())
                return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than go deaf.
                auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor());
                timer->expires_after(std::chrono::milliseconds(50));
                // The handler owns the timer, which would otherwise be destroyed and cancelled at
                // once. The acceptor may have closed during the pause, hence the second check.
                timer->async_wait([&core, &acceptor, timer](boost::system::error_code) {
                    if (acceptor.is_open())
                        acceptShared(core, acceptor);
                });
                return;
            }
            boost::system::error_code localError;
            // The acceptor is bound to the wildcard address, so only the accepted socket knows
            // which address the client dialled.
            const tcp::endpoint local = socket.local_endpoint(localError);
            std::shared_ptr<Camera::Impl> camera;
            if (!localError && local.address().is_v4()) {
                // The lock covers just the lookup. An entry whose camera has gone yields null and
                // is treated like an unknown address.
                std::lock_guard<std::mutex> lock(core.sharedMutex);
                const auto it = core.sharedCameras.find(
                    endpointKey(local.address().to_v4().to_uint(), local.port()));
                if (it != core.sharedCameras.end())
                    camera = it->second.lock();
            }
            if (camera) {
                auto held = std::make_shared<tcp::socket>(std::move(socket));
                net::dispatch(camera->strand, [camera, held] {
                    // Checked again on the camera's strand, because the camera may have stopped
                    // since the lookup.
                    if (camera->listening)
                        camera->adopt(std::move(*held));
                    else
                        resetConnection(*held);
                });
            } else {
                // No camera there, as if nothing listened.
                resetConnection(socket);
            }
            acceptShared(core, acceptor);
        });
}

std::string addressText(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

} // namespace

struct Fleet::Impl {
    explicit Impl(FleetOptions o)
        : options(o)
        , work(net::make_work_guard(core.ioc)) {}

    // Returns a copy so that callers can work on the cameras without holding the mutex; the shared
    // pointers keep them alive meanwhile.
    std::vector<std::shared_ptr<Camera::Impl>> cameraImpls() {
        std::lock_guard<std::mutex> lock(mutex);
        return impls;
    }

    FleetOptions options;
    FleetCore core; // first in, last out: every socket below belongs to its io_context
    // Keeps run() from returning while no operation is pending; stop() releases it.
    net::executor_work_guard<net::io_context::executor_type> work;
    std::vector<std::thread> threads;
    std::unique_ptr<ProbeListener> listener;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Camera::Impl>> impls;
    std::vector<std::unique_ptr<Camera>> cameras;
    // Two keys per camera, "ip" and "ip:port". If several cameras share an address, the bare key
    // leads to the one added last.
    std::map<std::string, Camera*> byIp;
    bool stopped = false;

    // FleetOptions::sharedListener: the listening sockets of each port, on
    // their own strand.
    Strand sharedStrand{net::make_strand(core.ioc)};
    std::map<unsigned short, std::vector<std::unique_ptr<tcp::acceptor>>> shared;

    // Listens on the wildcard address of `port` once; under `mutex`.
    void listenShared(unsigned short port) {
        if (shared.count(port))
            return;
        // Collected locally and stored only once all of them listen. A failure closes those
        // already opened and leaves no entry, so a later add can try again.
        std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
        const tcp::endpoint ep(net::ip::address_v4::any(), port);
        for (int i = 0; i < kSharedAcceptors; ++i) {
            auto acceptor = std::make_unique<tcp::acceptor>(sharedStrand);
            boost::system::error_code ec;
            acceptor->open(ep.protocol(), ec);
            if (!ec)
                acceptor->set_option(net::socket_base::reuse_address(true), ec);
            // Has to be set on every socket before bind, or the second bind to the same port would
            // fail.
            if (!ec)
                acceptor->set_option(ReusePort(true), ec);
            if (!ec)
                acceptor->bind(ep, ec);
            if (!ec)
                acceptor->listen(net::socket_base::max_listen_connections, ec);
            if (ec)
                throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " +
                                         ec.message());
            acceptors.push_back(std::move(acceptor));
        }
        // Accepting starts on the strand that later closes the acceptors. The references stay
        // valid when the vector moves below, since only the owning pointers move.
        for (auto& acceptor : acceptors) {
            tcp::acceptor& a = *acceptor;
            net::dispatch(sharedStrand, [this, &a] { acceptShared(core, a); });
        }
        shared[port] = std::move(acceptors);
    }
};

Fleet::Fleet(FleetOptions options)
    : impl_(std::make_unique<Impl>(options)) {
    raiseFileLimit();
    impl_->core.pollHoldMs = options.pollHold.count();
    impl_->core.discovery = options.discovery;
    impl_->core.sharedListener = options.sharedListener;
    impl_->core.discoveryPort = options.discoveryPort;
    if (options.discovery) {
        // The listener asks for the cameras through a callback, so it also sees those added later.
        impl_->listener =
            std::make_unique<ProbeListener>(impl_->core.ioc, options.discoveryPort,
                                            [impl = impl_.get()] { return impl->cameraImpls(); });
        impl_->listener->start();
    }
    // At least one thread is needed, or each runOn would wait for its timeout.
    const int threads = std::max(1, options.threads);
    for (int i = 0; i < threads; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] { impl->core.ioc.run(); });
}

Fleet::~Fleet() {
    stop();
}

// Throws if the fleet is stopped, the address and port are taken, or listening fails; a camera
// that fails to start is not entered in the lists.
Camera& Fleet::add(CameraConfig config) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stopped)
            throw std::runtime_error("fleet stopped");
        if (impl_->byIp.count(config.ip + ":" + std::to_string(config.port)))
            throw std::runtime_error("camera address in use: " + config.ip);
        if (impl_->options.sharedListener)
            impl_->listenShared(static_cast<unsigned short>(config.port));
    }
    // The mutex is free from here until registration, because pool threads may need it in
    // cameraImpls while runOn waits for the strand.
    auto impl = std::make_shared<Camera::Impl>(impl_->core, std::move(config));
    if (impl->cfg.fault != Fault::Unreachable)
        runOn(impl->strand, [impl] { impl->startListening(); });
    auto camera = std::make_unique<Camera>(impl);
    Camera& ref = *camera;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->byIp[impl->cfg.ip] = &ref;
    impl_->byIp[impl->cfg.ip + ":" + std::to_string(impl->cfg.port)] = &ref;
    impl_->impls.push_back(impl);
    impl_->cameras.push_back(std::move(camera));
    return ref;
}

// Derives each camera's identity from its address. If one add throws, the cameras added before it
// stay in the fleet.
std::vector<Camera*> Fleet::addMany(int count, const std::string& firstIp, const CameraConfig& base,
                                    const std::function<void(int, CameraConfig&)>& vary) {
    boost::system::error_code ec;
    const auto first = net::ip::make_address_v4(firstIp, ec);
    if (ec)
        throw std::runtime_error("bad address " + firstIp);
    std::vector<Camera*> out;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t a = first.to_uint() + static_cast<std::uint32_t>(i);
        CameraConfig c = base;
        c.ip = addressText(a);
        c.infoIp.clear();
        char text[64];
        std::snprintf(text, sizeof text, "QC%010u", a & 0xffffff);
        c.serial = text;
        std::snprintf(text, sizeof text, "02:51:%02x:%02x:%02x:%02x", a >> 24, (a >> 16) & 0xff,
                      (a >> 8) & 0xff, a & 0xff);
        c.mac = text;
        std::snprintf(text, sizeof text, "5a1e%04x-0000-4000-8000-%012x", i & 0xffff, a);
        c.uuid = text;
        // Called last so that it can override any derived value.
        if (vary)
            vary(i, c);
        out.push_back(&add(std::move(c)));
    }
    return out;
}

std::size_t Fleet::size() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cameras.size();
}

// Throws std::out_of_range for a bad index. Cameras are never removed, so the reference lasts as
// long as the fleet.
Camera& Fleet::camera(std::size_t index) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return *impl_->cameras.at(index);
}

Camera* Fleet::find(const std::string& ip) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto it = impl_->byIp.find(ip);
    return it == impl_->byIp.end() ? nullptr : it->second;
}

void Fleet::setPollHold(std::chrono::milliseconds hold) {
    impl_->core.pollHoldMs = hold.count();
}

std::chrono::milliseconds Fleet::pollHold() const {
    return std::chrono::milliseconds(impl_->core.pollHoldMs.load());
}

// A repeated call returns at once. Must not run on a pool thread, which would then try to join
// itself.
void Fleet::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stopped)
            return;
        // Set before the list is copied below, so that an add starting later is refused.
        impl_->stopped = true;
    }
    // A camera that fails to respond is reported and the others are still stopped.
    for (auto& camera : impl_->cameraImpls()) {
        try {
            runOn(camera->strand, [camera] { camera->stopListening(); });
        } catch (const std::exception& e) {
            std::printf("camsim: stopping %s: %s\n", camera->cfg.ip.c_str(), e.what());
        }
    }
    if (impl_->listener)
        impl_->listener->close();
    try {
        // acceptShared tests is_open on this strand, so closing here cannot overlap with it.
        runOn(impl_->sharedStrand, [impl = impl_.get()] {
            for (auto& [port, acceptors] : impl->shared)
                for (auto& acceptor : acceptors) {
                    boost::system::error_code ec;
                    acceptor->close(ec);
                }
        });
    } catch (const std::exception& e) {
        std::printf("camsim: stopping the shared listener: %s\n", e.what());
    }
    // With every socket closed the threads run out of work; timers of
    // abandoned operations get a short grace before the loop is stopped.
    impl_->work.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The io_context reports stopped once run() has no work left, which ends the wait early.
    while (!impl_->core.ioc.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    impl_->core.ioc.stop();
    for (auto& t : impl_->threads)
        t.join();
    impl_->threads.clear();
}

} // namespace camsim
