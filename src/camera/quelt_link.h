#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "registry/device_entry.h"

class LinkEvents;
class LoginTries;
class MqttOverHttp;
class RateLimiter;

enum class LinkStatus { Connecting, Ready, Dead };

// Whether create() starts the conversation, or leaves that to start().
enum class LinkStart { Now, Later };

// The pairs a link logs in with: the row's own alone, or, when the camera
// refuses it, the credential list's after it (login_tries.h has the rules).
enum class LinkLogins { RowOnly, RowThenList };

// One conversation with one camera for one registry entry: logs in over the
// bridge, fills the entry from the camera's "device/info" and
// "settings/lan/get" messages, and follows a firmware update.
//
// Lifetime: the client's callbacks (run on its bridge loop) and the upload
// thread each hold the link, so it lives until the client's reading side and
// the upload have ended, even after its owner lets it go; the reading side
// drops its hold when it ends. Destruction kills the link and closes the
// image file.
//
// Threads: create(), start(), release(), startFirmwareUpdate() and kill() on
// the owner's thread; the callbacks on the client's bridge loop, which
// carries thousands of other links too: they only set fields and queue a
// publish, never wait. kill() may come from both at once. Every accessor may
// be read from any thread.
class QUELTLink : public std::enable_shared_from_this<QUELTLink> {
    struct Passkey {};

public:
    // Starts the conversation at once, or with `start` Later at start().
    // `events`, when given, is raised at every change an owner may wait for
    // (state, chunk count, upload end). A link with `reportStatus` false
    // fills the entry as usual but leaves its status text alone, for an
    // owner that shows a text of its own. A link of RowThenList writes the
    // pair that the camera accepted into the entry.
    static std::shared_ptr<QUELTLink>
    create(DevicePtr dev, std::shared_ptr<LinkEvents> events = nullptr, bool reportStatus = true,
           LinkStart start = LinkStart::Now, LinkLogins logins = LinkLogins::RowOnly);

    QUELTLink(Passkey, DevicePtr dev, std::shared_ptr<LinkEvents> events, bool reportStatus,
              LinkLogins logins = LinkLogins::RowOnly);
    ~QUELTLink();
    QUELTLink(const QUELTLink&) = delete;
    QUELTLink& operator=(const QUELTLink&) = delete;

    LinkStatus state() const { return _state.load(); }
    int part() const { return _part.load(); }
    int partCount() const { return _partCount.load(); }
    bool updateDone() const { return _updateDone.load(); }
    // True once a whole device info object of this link's camera is in the entry.
    bool infoReceived() const { return _infoReceived.load(); }
    // True once startFirmwareUpdate has started an upload thread. Only then
    // does the link take the camera's word on an update's result: a status
    // on a session without an upload of its own is a leftover (an earlier
    // flash, another program's), logged and ignored.
    bool uploadStarted() const { return _uploadStarted.load(); }
    // True once the upload thread has ended without sending the image: not
    // logged in, no connection, a send that failed or timed out.
    bool uploadFailed() const { return _uploadFailed.load(); }
    // True from a started upload until its thread is done with the stream.
    bool uploadRunning() const { return _uploadRunning.load(); }
    const DevicePtr& dev() const { return _dev; }

    // Queues "settings/lan/set" with `lan` as the camera takes it (the
    // compact JSON form, qos 1); it goes out in order, also shortly after
    // kill() (the client sends what was queued while sends succeed). False,
    // with a line in the log and nothing queued, when the object cannot be
    // written (text that is not UTF-8).
    bool writeLanSettings(const Json& lan);

    // Ends the link; the first call stops the client, later ones do nothing.
    // Never waits. Leaves the entry's status text alone. A link killed
    // before it was started never starts.
    void kill();

    // Starts a link created with LinkStart::Later; does nothing once started
    // or killed. Owner's thread.
    void start();
    bool started() const { return _started.load(); }
    // True while the link has not yet asked its camera anything: not started,
    // or its log-in still queued behind other links' on the bridge loops.
    // The time the camera is given to answer counts from when this ends.
    // Also while a log-in with another pair waits for its turn: the pause
    // that keeps log-ins to one camera a second apart, and its queue.
    bool waitingForTurn() const;
    // Ends the conversation but keeps the state: a Ready link stays Ready.
    // For an owner that has what it wanted from a link and needs its
    // descriptors for another one (a poll larger than the open-file budget).
    void release();
    // True while the link's client may hold connections (at most two).
    bool holdsConnections() const;

    // Opens the image at `path` and starts streaming it to the camera on an
    // upload thread; returns at once. False, with nothing started, when the
    // file cannot be opened or sized, is not a regular file, or an upload was
    // already started on this link.
    bool startFirmwareUpdate(const std::string& path);
    // The same from `fd`, a descriptor of the image at its start that the
    // link takes over (closed with it, or at once when this fails).
    bool startFirmwareUpdate(int fd);

    // The share of a cap this link's upload should keep to, in bytes a
    // second (0: none), smoothing what `limiter` allows; any thread, at any
    // time. The limiter, shared by the uploads of a batch, is set before
    // the upload starts.
    void setUploadRate(std::int64_t bytesPerSecond);
    void setUploadLimiter(std::shared_ptr<RateLimiter> limiter);

private:
    // Feeds messages to a link without a camera (the fuzz target).
    friend class QUELTLinkMessages;

    // The bridge client's callbacks (its loop).
    void on_connect_fail();
    void on_disconnect();
    void on_connect(bool authOk);
    void on_message(const std::string& topic, const std::string& payload);

    void handleMessage(const std::string& topic, const std::string& payload);
    void maybeAuthDone();
    void updateThread();
    void raiseEvents();
    void showStatus(DeviceStatus status);

    std::atomic<LinkStatus> _state{LinkStatus::Connecting};
    std::atomic<bool> _updateDone{false};
    std::atomic<bool> _infoReceived{false};
    std::mutex _fdMutex; // startFirmwareUpdate against a second call
    int _fd = -1;
    const DevicePtr _dev;
    const bool _reportStatus;
    std::atomic<int> _part{0};
    std::atomic<int> _partCount{0};
    std::atomic<bool> _uploadBegun{false}; // set before the upload thread runs
    std::atomic<bool> _uploadStarted{false};
    std::atomic<bool> _uploadFailed{false};
    std::atomic<bool> _uploadRunning{false};
    std::atomic<bool> _started{false};
    std::atomic<bool> _released{false};
    const std::shared_ptr<LinkEvents> _events;
    std::shared_ptr<RateLimiter> _limiter; // set before the upload thread starts
    std::unique_ptr<LoginTries> _tries;    // start(), then the client's loop
    std::shared_ptr<MqttOverHttp> _client;
};
