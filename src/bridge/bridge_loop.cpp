#include "bridge/bridge_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/background_threads.h"
#include "base/log.h"
#include "bridge/bridge_globals.h"
#include "bridge/curl_request.h"

namespace {

// Two cores carry ten thousand idle long polls with room to spare; more
// loops would only add threads. Fixed, so that the thread count of a batch
// does not depend on the machine it runs on.
constexpr int kLoops = 4;

constexpr int kEventsPerWait = 256;

// The epoll key of the wake-up; a socket's key is its shard and descriptor.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

std::uint64_t socketKey(std::uint32_t shard, int fd) {
    return (static_cast<std::uint64_t>(shard) << 32) | static_cast<std::uint32_t>(fd);
}

struct Pool {
    std::mutex mutex; // the choice of a loop, and the making of one
    std::array<BridgeLoop*, kLoops> loops{};
};

// Never destroyed: a loop's thread may still be leaving when static
// destructors run.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

} // namespace

struct BridgeLoop::Transfer {
    Id id = 0;
    Kind kind = Kind::Quick;
    std::uint32_t shard = 0;
    std::unique_ptr<CurlRequest> request; // null while queued
    Done done;
    Task launched;
    Clock::time_point connectBy;
    Id phaseTimer = 0;
    std::vector<int> sockets; // those libcurl asked to watch for it
    // A queued request, kept until it goes out; its cookies are a copy, as
    // the sender's jar may be replaced meanwhile.
    HttpPostRequest queued;
    CookieJar cookies;
};

BridgeLoop* BridgeLoop::acquire() {
    initBridgeGlobals();
    Pool& p = pool();
    std::lock_guard<std::mutex> poolLock(p.mutex);
    // The least busy loop first; a slot not made yet counts as idle.
    std::array<std::pair<int, int>, kLoops> order{};
    for (int i = 0; i < kLoops; ++i) {
        int holders = 0;
        if (BridgeLoop* loop = p.loops[i]) {
            std::lock_guard<std::mutex> lock(loop->mutex_);
            holders = loop->holders_;
        }
        order[i] = {holders, i};
    }
    std::sort(order.begin(), order.end());
    std::string failure;
    for (const auto& [holders, i] : order) {
        BridgeLoop*& slot = p.loops[i];
        if (!slot) {
            auto made = std::unique_ptr<BridgeLoop>(new BridgeLoop);
            if (!made->open()) {
                failure = std::string("cannot make a bridge loop: ") + std::strerror(errno);
                continue;
            }
            slot = made.release();
        }
        BridgeLoop* loop = slot;
        std::lock_guard<std::mutex> lock(loop->mutex_);
        if (!loop->threadRunning_) {
            if (!startBackgroundThread([loop] { loop->run(); }, StackSize::Small)) {
                failure = "cannot start a bridge loop thread";
                continue;
            }
            loop->threadRunning_ = true;
        }
        ++loop->holders_;
        return loop;
    }
    logLine("local failure of this workstation, not the camera: " + failure);
    return nullptr;
}

void BridgeLoop::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    --holders_;
}

bool BridgeLoop::open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    bool ok = wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0;
    for (std::uint32_t i = 0; ok && i < kShards; ++i) {
        Shard& shard = shards_[i];
        CURLM* multi = curl_multi_init();
        if (!multi) {
            errno = ENOMEM;
            ok = false;
            break;
        }
        shard.loop = this;
        shard.index = i;
        shard.multi = multi;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &BridgeLoop::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &shard);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &BridgeLoop::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &shard);
    }
    if (ok)
        return true;
    const int error = errno;
    for (Shard& shard : shards_) {
        if (shard.multi)
            curl_multi_cleanup(shard.multi);
        shard.multi = nullptr;
    }
    if (wake_ >= 0)
        ::close(wake_);
    ::close(epoll_);
    errno = error;
    return false;
}

void BridgeLoop::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threadRunning_) {
            posted_.push_back(std::move(task));
            task = nullptr;
        }
    }
    if (task)
        return; // dropped here, outside the lock: it may hold the last of a client
    wake();
}

void BridgeLoop::wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

BridgeLoop::Id BridgeLoop::after(std::chrono::milliseconds delay, Task task) {
    const Id id = nextId_++;
    const auto at = timerQueue_.emplace(Clock::now() + delay, id);
    timers_.emplace(id, Timer{at, std::move(task)});
    return id;
}

void BridgeLoop::cancelTimer(Id timer) {
    const auto it = timers_.find(timer);
    if (it == timers_.end())
        return;
    timerQueue_.erase(it->second.at);
    timers_.erase(it);
}

BridgeLoop::Id BridgeLoop::send(const HttpPostRequest& request, Done done, Kind kind,
                                Task launched) {
    const Id id = nextId_++;
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->kind = kind;
    transfer->done = std::move(done);
    transfer->launched = std::move(launched);
    if (kind == Kind::Quick && (quickOut_ >= kQuickOut || !waiting_.empty())) {
        transfer->queued = request;
        if (request.cookies) {
            transfer->cookies = *request.cookies;
            transfer->queued.cookies = &transfer->cookies;
        }
        waiting_.push_back(id);
        transfers_.emplace(id, std::move(transfer));
        return id;
    }
    Transfer& t = *transfer;
    transfers_.emplace(id, std::move(transfer));
    launch(t, request);
    return id;
}

// Puts the request on the wire; false (and its outcome told from the loop)
// when libcurl cannot take it.
bool BridgeLoop::launch(Transfer& t, const HttpPostRequest& request) {
    t.request = std::make_unique<CurlRequest>(request);
    t.shard = nextShard_;
    nextShard_ = (nextShard_ + 1) % kShards;
    CURL* easy = t.request->handle();
    if (!easy || curl_easy_setopt(easy, CURLOPT_PRIVATE, &t) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &BridgeLoop::onClose) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK ||
        curl_multi_add_handle(shards_[t.shard].multi, easy) != CURLM_OK) {
        // Told from the loop, as every outcome is, never from within send().
        after(std::chrono::milliseconds(0),
              [d = std::move(t.done)] { d(CurlRequest::localFailure("out of memory")); });
        transfers_.erase(t.id);
        return false;
    }
    if (t.kind == Kind::Quick)
        ++quickOut_;
    const auto limit = std::chrono::milliseconds(t.request->timeoutMs());
    t.connectBy = Clock::now() + limit;
    const Id id = t.id;
    t.phaseTimer = after(limit, [this, id] { checkPhase(id); });
    if (t.launched)
        std::exchange(t.launched, nullptr)();
    return true;
}

void BridgeLoop::launchWaiting() {
    while (quickOut_ < kQuickOut && !waiting_.empty()) {
        const Id id = waiting_.front();
        waiting_.pop_front();
        const auto it = transfers_.find(id);
        if (it == transfers_.end())
            continue; // cancelled while it waited
        Transfer& t = *it->second;
        const HttpPostRequest request = std::move(t.queued);
        launch(t, request);
    }
}

void BridgeLoop::cancel(Id request) {
    const auto it = transfers_.find(request);
    if (it == transfers_.end())
        return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    if (!transfer->request)
        return; // still queued: launchWaiting() skips it
    detach(*transfer);
    if (transfer->kind == Kind::Quick) {
        --quickOut_;
        launchWaiting();
    }
}

// Each phase has the request's limit: the connection must be made within it
// from the start, and the answer complete within it from the connection.
void BridgeLoop::checkPhase(Id request) {
    const auto it = transfers_.find(request);
    if (it == transfers_.end())
        return;
    Transfer& t = *it->second;
    const auto limit = std::chrono::milliseconds(t.request->timeoutMs());
    const auto connectedAt = t.request->connectedAt();
    const auto deadline = connectedAt != Clock::time_point{} ? connectedAt + limit : t.connectBy;
    const auto now = Clock::now();
    if (now < deadline) {
        t.phaseTimer = after(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                             [this, request] { checkPhase(request); });
        return;
    }
    endTransfer(request, t.request->timedOut());
}

void BridgeLoop::detach(Transfer& t) {
    cancelTimer(t.phaseTimer);
    // libcurl closes some sockets without a word and tells their removal
    // only afterwards, when the number may already be another thread's
    // file: the transfer's sockets leave the set while they are still open.
    CURL* easy = t.request->handle();
    for (int fd : t.sockets)
        unwatch(fd, easy);
    // Closes the connection: a reused one is never kept.
    curl_multi_remove_handle(shards_[t.shard].multi, easy);
}

void BridgeLoop::endTransfer(Id request, HttpPostResult result) {
    const auto it = transfers_.find(request);
    if (it == transfers_.end())
        return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    detach(*transfer);
    const bool quick = transfer->kind == Kind::Quick;
    Done done = std::move(transfer->done);
    transfer.reset();
    if (quick) {
        --quickOut_;
        launchWaiting();
    }
    done(std::move(result));
}

int BridgeLoop::onSocket(void* easy, int fd, int what, void* user, void*) {
    auto* shard = static_cast<Shard*>(user);
    BridgeLoop& loop = *shard->loop;
    Transfer* t = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &t);
    if (what == CURL_POLL_REMOVE) {
        // A socket that never connected is closed by libcurl without a word
        // (a refused or timed-out attempt), and its removal told only
        // afterwards, when the number may already be another thread's new
        // file. Closing took it out of the set: only the number is forgotten.
        const bool closedUntold =
            t && t->request && t->request->connectedAt() == Clock::time_point{};
        loop.unwatch(fd, easy, !closedUntold);
        return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.u64 = socketKey(shard->index, fd);
    const auto known = loop.watched_.find(fd);
    if (known != loop.watched_.end() && known->second == easy &&
        (::epoll_ctl(loop.epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != ENOENT))
        return 0;
    // New, or a number whose earlier socket was closed and left the set.
    if (::epoll_ctl(loop.epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || ::epoll_ctl(loop.epoll_, EPOLL_CTL_MOD, fd, &ev) != 0))
        return 0;
    loop.watched_[fd] = easy;
    if (t) {
        std::vector<int>& sockets = t->sockets;
        if (std::find(sockets.begin(), sockets.end(), fd) == sockets.end())
            sockets.push_back(fd);
    }
    return 0;
}

int BridgeLoop::onClose(void* user, int fd) {
    auto* loop = static_cast<BridgeLoop*>(user);
    const auto known = loop->watched_.find(fd);
    if (known != loop->watched_.end())
        loop->unwatch(fd, known->second);
    return ::close(fd);
}

void BridgeLoop::unwatch(int fd, void* easy, bool stillOpen) {
    const auto known = watched_.find(fd);
    if (known == watched_.end() || known->second != easy)
        return;
    watched_.erase(known);
    if (stillOpen)
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

int BridgeLoop::onTimer(void*, long timeoutMs, void* user) {
    auto* shard = static_cast<Shard*>(user);
    // libcurl must not be re-entered from here; the loop acts on it next.
    shard->due = timeoutMs >= 0;
    shard->dueAt = Clock::now() + std::chrono::milliseconds(std::max(0L, timeoutMs));
    return 0;
}

void BridgeLoop::socketAction(Shard& shard, int fd, int flags) {
    int running = 0;
    curl_multi_socket_action(shard.multi, fd, flags, &running);
    collectDone(shard);
}

void BridgeLoop::collectDone(Shard& shard) {
    std::vector<std::pair<Id, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(shard.multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t)
            done.emplace_back(t->id, msg->data.result);
    }
    // An outcome's handler may start or cancel other requests.
    for (const auto& [id, rc] : done) {
        const auto it = transfers_.find(id);
        if (it != transfers_.end())
            endTransfer(id, it->second->request->finish(rc));
    }
}

void BridgeLoop::runDueTimers() {
    const auto now = Clock::now();
    while (!timerQueue_.empty() && timerQueue_.begin()->first <= now) {
        const Id id = timerQueue_.begin()->second;
        timerQueue_.erase(timerQueue_.begin());
        const auto it = timers_.find(id);
        Task task = std::move(it->second.task);
        timers_.erase(it);
        task();
    }
}

int BridgeLoop::waitMs() const {
    Clock::time_point next = Clock::time_point::max();
    if (!timerQueue_.empty())
        next = timerQueue_.begin()->first;
    for (const Shard& shard : shards_) {
        if (shard.due)
            next = std::min(next, shard.dueAt);
    }
    if (next == Clock::time_point::max())
        return -1;
    const auto now = Clock::now();
    if (next <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

bool BridgeLoop::finishedLocked() const {
    return holders_ == 0 && posted_.empty() && transfers_.empty() && timers_.empty();
}

void BridgeLoop::run() {
    std::vector<Task> tasks;
    std::array<epoll_event, kEventsPerWait> events{};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(posted_);
        }
        for (Task& task : tasks)
            task();
        tasks.clear();
        const auto now = Clock::now();
        for (Shard& shard : shards_) {
            if (shard.due && shard.dueAt <= now) {
                shard.due = false;
                socketAction(shard, CURL_SOCKET_TIMEOUT, 0);
            }
        }
        runDueTimers();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishedLocked()) {
                // From here on another thread may run this loop: this one
                // touches nothing of it any more.
                threadRunning_ = false;
                return;
            }
            if (!posted_.empty())
                continue;
        }
        const int n = ::epoll_wait(epoll_, events.data(), kEventsPerWait, waitMs());
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
                continue;
            }
            const auto shard = static_cast<std::uint32_t>(key >> 32);
            const auto fd = static_cast<int>(key & 0xffffffffu);
            const std::uint32_t e = events[i].events;
            int flags = 0;
            if (e & EPOLLIN)
                flags |= CURL_CSELECT_IN;
            if (e & EPOLLOUT)
                flags |= CURL_CSELECT_OUT;
            if (e & (EPOLLERR | EPOLLHUP))
                flags |= CURL_CSELECT_ERR;
            socketAction(shards_[shard], fd, flags);
        }
    }
}
