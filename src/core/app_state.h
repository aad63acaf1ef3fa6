#pragma once

#include <atomic>
#include <mutex>
#include <string>

class BatchFrontEnd;

// Text shared between threads; read and written whole under its own lock.
class SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    void store(std::string text);
    std::string load() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// False once the event loop has returned; the worker ends at its next look.
extern std::atomic<bool> running;

// A batch request. The requester writes fileToBurn first and then raises
// needBurn with release order; the worker takes the request with
// needBurn.exchange(false) and only then reads fileToBurn, so it always sees
// the path of the request it took. Empty path: a poll batch.
extern std::atomic<bool> needBurn;
extern SharedText fileToBurn;

// The one front end (the main window, or the command-line tool), set before
// the worker starts; worker threads reach it only through this.
extern BatchFrontEnd* frontEnd;

// Publishes a batch request in the order the worker relies on.
void requestBatch(const std::string& path);

// A request to write back the LAN settings that an update changed, for the
// ticked rows (settings_restore.h); the worker takes it like a batch.
extern std::atomic<bool> needRestore;
void requestRestore();
