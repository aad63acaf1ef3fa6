// libsecret and GLib live here alone: their headers use names that Qt's
// keywords would take, so nothing of Qt is included.
#include "core/credentials/keyring.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <string_view>

#include <libsecret/secret.h>
#include <sys/stat.h>

#include "base/background_threads.h"
#include "base/log.h"

// Held through a shared_ptr by the Keyring and by each background call, so a call that outlasts
// its limit still has a valid service and mutex. The last holder to go drops the service
// reference.
struct Keyring::Session {
    SecretService* service = nullptr;
    std::mutex callMutex; // one libsecret call at a time
    ~Session() {
        if (service)
            g_object_unref(service);
    }
};

namespace {

const SecretSchema* schema() {
    // Built once, on first use, and kept for the life of the process, so callers must not unref
    // it.
    static SecretSchema* const s =
        secret_schema_new("com.quelt.Updater.Secret", SECRET_SCHEMA_NONE, "kind",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

// The attribute value that read, write and erase all match on. Changing a string here would leave
// items stored under the old one unfound.
const char* kindOf(Keyring::Secret what) {
    return what == Keyring::Secret::DefaultPassword ? "default-password" : "credential-list";
}

const char* labelOf(Keyring::Secret what) {
    return what == Keyring::Secret::DefaultPassword ? "QUELT Updater: пароль по умолчанию"
                                                    : "QUELT Updater: список паролей";
}

// Takes over the error: frees it and nulls the caller's pointer, so it cannot be freed twice.
// `otherwise` serves when a call failed without setting an error.
std::string takeError(GError*& error, const char* otherwise) {
    std::string text = error && error->message ? error->message : otherwise;
    if (error)
        g_error_free(error);
    error = nullptr;
    return text;
}

// What one libsecret call gave, handed from its thread to the caller.
template <class T>
struct Call {
    // Guards `finished` and `value`. The cancellable needs no lock, as GCancellable may be
    // cancelled from another thread.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    T value{};
    GCancellable* cancellable = g_cancellable_new();
    ~Call() { g_object_unref(cancellable); }
};

// Runs `work` on a background thread and waits for it at most `limit`: its
// value, or none once the limit passed (the call is then cancelled, and
// ends on its own thread whenever libsecret lets it).
template <class T>
std::optional<T> bounded(std::chrono::milliseconds limit, std::function<T(GCancellable*)> work) {
    // Shared by both sides because either may finish last: after a time-out the caller returns
    // while the thread still uses the cancellable and writes its value here.
    auto call = std::make_shared<Call<T>>();
    const bool started = startBackgroundThread([call, work = std::move(work)] {
        // Runs without the mutex. Holding it during the work would keep wait_for from returning at
        // the limit, since it must take the mutex again first.
        T value = work(call->cancellable);
        std::lock_guard<std::mutex> lock(call->mutex);
        call->value = std::move(value);
        call->finished = true;
        call->done.notify_all();
    });
    // Without a thread nobody would ever set `finished`, so waiting would only use up the limit.
    // The caller sees the same empty result as after a time-out.
    if (!started)
        return std::nullopt;
    std::unique_lock<std::mutex> lock(call->mutex);
    // The predicate covers a thread that finished before the wait began, whose notification would
    // otherwise be missed, and spurious wake-ups.
    if (!call->done.wait_for(lock, limit, [&] { return call->finished; })) {
        g_cancellable_cancel(call->cancellable);
        return std::nullopt;
    }
    return std::move(call->value);
}

// Where GLib would find the session bus without starting one: the
// variable, or the socket a systemd user session keeps.
bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus, and only a socket
    // counts, not a plain file of that name.
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Opened {
    SecretService* service = nullptr;
    std::string problem; // why there is none
};

// Gives a service only if its default collection exists and is unlocked, since anything else would
// lead to a password prompt. The early returns after the service was obtained drop its reference;
// on success the reference passes to the caller.
Opened openService(GCancellable* cancellable) {
    Opened opened;
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) {
        opened.problem = takeError(error, "no Secret Service");
        return opened;
    }
    // The session bus going away must not end the program with it, as it
    // would by GLib's default for the shared connection.
    if (GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service)))
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
    if (!collection) {
        // A null collection without an error means that the default alias points to nothing, which
        // is an answer and not a failed call, so `error` must be tested before its text is used.
        opened.problem = error ? takeError(error, "")
                               : "it has no default collection, and making one would ask "
                                 "for a password";
        g_object_unref(service);
        return opened;
    }
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) {
        opened.problem = "its default collection is locked, and unlocking it would ask for a "
                         "password";
        g_object_unref(service);
        return opened;
    }
    opened.service = service;
    return opened;
}

// A call the keyring did not answer in time: it counts as none from then on.
void logNoAnswer(std::chrono::milliseconds limit, const char* call, Keyring::Secret what) {
    logLine("Keyring: no answer within " + std::to_string(limit.count()) + " ms to " + call +
            " of the " + kindOf(what) + "; counted as none from now on");
}

// The caller owns the table and must unref it.
GHashTable* attributesOf(Keyring::Secret what) {
    return secret_attributes_build(schema(), "kind", kindOf(what), nullptr);
}

} // namespace

// Blocks for at most `limit`. The bus check comes first, so a machine without a session bus gets
// its null at once and no thread is started.
std::shared_ptr<Keyring> Keyring::open(std::chrono::milliseconds limit) {
    if (!sessionBusKnown()) {
        logLine("Keyring: no session bus, so no keyring; the settings file serves");
        return nullptr;
    }
    const auto opened = bounded<Opened>(limit, [](GCancellable* c) { return openService(c); });
    // Two levels of failure: an empty optional means no answer in time, a null service inside it
    // means an answer that rules the keyring out, with the reason in `problem`.
    if (!opened) {
        logLine("Keyring: no answer within " + std::to_string(limit.count()) +
                " ms; counted as none, the settings file serves");
        return nullptr;
    }
    if (!opened->service) {
        logLine("Keyring: none to use (" + opened->problem + "); the settings file serves");
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    session->service = opened->service;
    return std::shared_ptr<Keyring>(new Keyring(std::move(session), limit));
}

Keyring::Keyring(std::shared_ptr<Session> session, std::chrono::milliseconds limit)
    : session_(std::move(session))
    , limit_(limit) {}

Keyring::~Keyring() = default;

namespace {

// `answered` tells a search that failed from one that found nothing; both leave `secret` empty,
// but only the failure is logged.
struct Found {
    bool answered = false;
    std::optional<std::string> secret;
    std::string problem;
};

} // namespace

std::optional<std::string> Keyring::read(Secret what) {
    if (!available())
        return std::nullopt;
    // The lambda takes the session and not `this`, because it may still be running after the
    // Keyring is gone.
    auto session = session_;
    const auto found = bounded<Found>(limit_, [session, what](GCancellable* cancellable) {
        // Taken on the background thread, so time spent waiting for another call counts against
        // this call's limit too.
        std::lock_guard<std::mutex> lock(session->callMutex);
        Found result;
        GError* error = nullptr;
        GHashTable* attributes = attributesOf(what);
        // Without SECRET_SEARCH_UNLOCK: a locked item stays locked, and
        // nobody is asked for a password.
        GList* items = secret_service_search_sync(session->service, schema(), attributes,
                                                  SECRET_SEARCH_LOAD_SECRETS, cancellable, &error);
        g_hash_table_unref(attributes);
        // The error decides, not the list: a null GList is simply an empty one, so no match also
        // comes back as null.
        if (error) {
            result.problem = takeError(error, "search failed");
            return result;
        }
        result.answered = true;
        // The first unlocked item that yields a secret wins; further matches are not looked at.
        for (GList* at = items; at && !result.secret; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item))
                continue;
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                // Built with the explicit length, so a zero byte inside the secret does not cut it
                // short.
                result.secret = std::string(bytes, length);
                secret_value_unref(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        return result;
    });
    if (!found) {
        // Only a missing answer does this; a search that fails with an error leaves the keyring in
        // use. Later calls then return at once and do not each wait out the limit.
        available_ = false;
        logNoAnswer(limit_, "a read", what);
        return std::nullopt;
    }
    if (!found->answered) {
        logLine(std::string("Keyring: the ") + kindOf(what) +
                " could not be read: " + found->problem);
        return std::nullopt;
    }
    return found->secret;
}

namespace {

struct Done {
    bool ok = false;
    std::string problem;
};

} // namespace

// Blocks for at most the limit. Storing under the same attributes updates the existing item, so
// repeated writes do not pile up copies.
bool Keyring::write(Secret what, const std::string& secret) {
    if (!available())
        return false;
    auto session = session_;
    // `secret` is captured by value, as the caller's string may be gone while a late call still
    // runs.
    const auto done = bounded<Done>(limit_, [session, what, secret](GCancellable* cancellable) {
        std::lock_guard<std::mutex> lock(session->callMutex);
        Done result;
        GError* error = nullptr;
        GHashTable* attributes = attributesOf(what);
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        result.ok = secret_service_store_sync(session->service, schema(), attributes,
                                              SECRET_COLLECTION_DEFAULT, labelOf(what), value,
                                              cancellable, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (!result.ok)
            result.problem = takeError(error, "not stored");
        return result;
    });
    if (!done) {
        available_ = false;
        logNoAnswer(limit_, "a write", what);
        return false;
    }
    if (!done->ok)
        logLine(std::string("Keyring: the ") + kindOf(what) + " was not stored: " + done->problem);
    return done->ok;
}

// True means that the call ended without an error, even if nothing was stored. libsecret's clear
// removes matching items that are unlocked.
bool Keyring::erase(Secret what) {
    if (!available())
        return false;
    auto session = session_;
    const auto done = bounded<Done>(limit_, [session, what](GCancellable* cancellable) {
        std::lock_guard<std::mutex> lock(session->callMutex);
        Done result;
        GError* error = nullptr;
        GHashTable* attributes = attributesOf(what);
        secret_service_clear_sync(session->service, schema(), attributes, cancellable, &error);
        g_hash_table_unref(attributes);
        // FALSE without an error: there was nothing to remove.
        result.ok = error == nullptr;
        if (!result.ok)
            result.problem = takeError(error, "not removed");
        return result;
    });
    if (!done) {
        available_ = false;
        logNoAnswer(limit_, "a removal", what);
        return false;
    }
    if (!done->ok)
        logLine(std::string("Keyring: the ") + kindOf(what) + " was not removed: " + done->problem);
    return done->ok;
}

void Keyring::writeLater(Secret what, std::string secret) {
    // Numbers the requests in calling order, which the threads need not keep. If requests 1 and 2
    // for one secret start in reverse, 2 is stored, then 1 sees that 1 is not 2 and returns.
    const std::uint64_t asked = ++laterAsked_;
    // The thread holds the keyring: it may outlive its owner's hold.
    startBackgroundThread([self = shared_from_this(), what, secret = std::move(secret), asked] {
        // Held across both the check and the write. Otherwise an older request could pass the
        // check, be overtaken, and then store its value over the newer one.
        std::lock_guard<std::mutex> order(self->laterOrder_);
        if (asked != self->laterAsked_.load())
            return; // a later write carries the newer value
        self->write(what, secret);
    });
}
