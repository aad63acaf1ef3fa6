#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bridge/http_post.h"

class CurlRequest;

// The few threads that carry the bridge requests of every client: a fixed
// set of event loops, each a few libcurl multi handles driven through their
// socket callbacks by one epoll set. A client is given one loop for its whole run,
// so its steps (and the callbacks they make) never run concurrently and keep
// their order; a thousand clients cost a few threads, not two thousand.
//
// Each loop's thread runs while some client holds the loop, and ends when
// the last one gives it back; it starts through the one owner of background
// threads, so the exit waits for it. The loops themselves (their epoll set,
// wake-up descriptor and multi handle) are made once and never destroyed, so
// a process short of descriptors can still run the loops it already has.
//
// Everything but acquire() and post() runs on the loop's own thread.
class BridgeLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    using Done = std::function<void(HttpPostResult)>;
    using Id = std::uint64_t;

    // Holds a loop for one more client, starting its thread if need be: the
    // least busy one. Null, with a line written, when no loop can run. Any
    // thread.
    static BridgeLoop* acquire();
    // Gives the hold back; the last one lets the thread end once nothing is
    // left to run. Loop thread.
    void release();

    // Runs `task` on the loop's thread soon, in the order of posting. A task
    // posted while no thread runs the loop (no client holds it) is dropped.
    // Any thread.
    void post(Task task);

    // Runs `task` once `delay` has passed; cancelTimer() before that drops it.
    Id after(std::chrono::milliseconds delay, Task task);
    void cancelTimer(Id timer);

    // How a request goes out. A Quick one (a log-in, a publish: the camera
    // answers at once) waits in this loop's queue while kQuickOut others of
    // the loop are out, so that a burst of thousands of log-ins neither
    // overflows the cameras' accept queues nor asks this workstation for more
    // answers at once than it can take within the limits; its limits count
    // from when it goes out. A Held one (a long poll, idle for seconds) goes
    // out at once.
    enum class Kind { Quick, Held };
    static constexpr int kQuickOut = 128;

    // Starts the request, or queues it; `done` gets its outcome on this
    // thread, never from within send() itself. The connection and then the
    // answer are bounded by the request's limit each. cancel() closes the
    // connection at once (or takes the request off the queue), and `done` is
    // then not called. `launched`, when given, runs on this thread as the
    // request goes out (possibly within send()): it must only set a flag.
    Id send(const HttpPostRequest& request, Done done, Kind kind = Kind::Quick, Task launched = {});
    void cancel(Id request);

    BridgeLoop(const BridgeLoop&) = delete;
    BridgeLoop& operator=(const BridgeLoop&) = delete;

private:
    struct Transfer;
    // A loop's transfers are spread over several multi handles: libcurl
    // walks every connection of a multi handle at some steps, which with
    // thousands of held polls in one handle cost more than the requests.
    static constexpr int kShards = 8;
    struct Shard {
        BridgeLoop* loop = nullptr;
        std::uint32_t index = 0;
        void* multi = nullptr;
        bool due = false; // libcurl asked to be called at dueAt
        Clock::time_point dueAt{};
    };

    struct Timer {
        std::multimap<Clock::time_point, Id>::iterator at;
        Task task;
    };

    BridgeLoop() = default;
    bool open();
    void run();
    bool finishedLocked() const;
    int waitMs() const;
    void wake();
    void socketAction(Shard& shard, int fd, int flags);
    void collectDone(Shard& shard);
    void runDueTimers();
    bool launch(Transfer& transfer, const HttpPostRequest& request);
    void launchWaiting();
    void checkPhase(Id request);
    void endTransfer(Id request, HttpPostResult result);
    // Takes a launched transfer off the wire: its timer, sockets and handle.
    void detach(Transfer& transfer);

    static int onSocket(void* easy, int fd, int what, void* user, void* socketData);
    static int onTimer(void* multi, long timeoutMs, void* user);
    static int onClose(void* user, int fd);
    // A socket that is closed already left the set by itself: only its
    // number is forgotten.
    void unwatch(int fd, void* easy, bool stillOpen = true);

    // Under mutex_: posted tasks, holders and whether a thread runs the loop.
    std::mutex mutex_;
    std::vector<Task> posted_;
    int holders_ = 0;
    bool threadRunning_ = false;

    // Made by open(), never closed.
    int epoll_ = -1;
    int wake_ = -1;
    std::array<Shard, kShards> shards_{};

    // Loop thread only.
    Id nextId_ = 1;
    std::multimap<Clock::time_point, Id> timerQueue_;
    std::unordered_map<Id, Timer> timers_;
    std::unordered_map<Id, std::unique_ptr<Transfer>> transfers_; // out or queued
    std::deque<Id> waiting_;                                      // queued Quick ones, in order
    int quickOut_ = 0;
    std::uint32_t nextShard_ = 0;
    // The sockets in the epoll set, each with the easy handle it serves; a
    // socket leaves the set before it is closed.
    std::unordered_map<int, void*> watched_;
};
