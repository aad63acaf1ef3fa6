#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The desktop's keyring: the session's Secret Service (gnome-keyring,
// KWallet's), through libsecret, holding the cameras' default password and
// the credential list, each as one secret of the program's own schema.
//
// It never holds the program up. Every call runs on a background thread of
// its own and is waited for at most the answer limit (2 s); a keyring that
// does not answer in time is cancelled and counts as none from then on. A
// keyring that would have to ask someone to unlock it (its default
// collection locked, or none made yet) counts as none too: where the program
// runs headless or under a scheduler nobody would answer, and on a desktop
// it would stop the window until somebody did. Each way to none says so in
// one line of the log, and the secrets go in no line.
//
// Any thread; calls are served one at a time.
class Keyring : public std::enable_shared_from_this<Keyring> {
public:
    enum class Secret { DefaultPassword, CredentialList };
    static constexpr std::chrono::milliseconds kAnswerLimit{2000};

    // The session's keyring, or null. Never starts a session bus: without
    // DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus there is none.
    static std::shared_ptr<Keyring> open(std::chrono::milliseconds limit = kAnswerLimit);

    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // False once it has stopped answering.
    bool available() const { return available_.load(); }

    // The secret stored under `what`, or none (none stored, or no answer).
    std::optional<std::string> read(Secret what);
    // Stores it, replacing what was there; false when the keyring did not.
    bool write(Secret what, const std::string& secret);
    // Removes it; false when the keyring did not answer.
    bool erase(Secret what);
    // write() on a background thread of its own, for the UI thread, which
    // must not wait for it. Of writes that overlap, the last one asked for
    // is the one that stays.
    void writeLater(Secret what, std::string secret);

    struct Session; // libsecret's objects, in keyring.cpp

private:
    explicit Keyring(std::shared_ptr<Session> session, std::chrono::milliseconds limit);

    const std::shared_ptr<Session> session_;
    const std::chrono::milliseconds limit_;
    std::atomic<bool> available_{true};
    std::atomic<std::uint64_t> laterAsked_{0};
    std::mutex laterOrder_; // writeLater's threads, one after the other
};
