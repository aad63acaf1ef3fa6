/*
 * Holds the registry's recursive lock and the default credentials, and implements the entry
 * accessors as small lambdas that read or edit runs under that lock. They return copies, so values
 * from two separate calls may belong to different moments, while snapshot takes all fields at
 * once.
 */
#include "registry/device_entry.h"

std::recursive_mutex& registryMutex() {
    // Created on first use, so a global object constructed earlier in another file can already
    // lock it.
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {
struct Credentials {
    std::string login = "admin";
    std::string passw = "bexun";
};
Credentials& credentialDefaults() {
    static Credentials c;
    return c;
}
} // namespace

void setDefaultCredentials(std::string login, std::string passw) {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    credentialDefaults().login = std::move(login);
    credentialDefaults().passw = std::move(passw);
}

std::pair<std::string, std::string> defaultCredentials() {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    // The copies are made before the lock is released, so login and password come from the same
    // setting.
    return {credentialDefaults().login, credentialDefaults().passw};
}

DeviceEntry::DeviceEntry(std::string ip) {
    fields_.ip = std::move(ip);
    auto creds = defaultCredentials();
    fields_.login = std::move(creds.first);
    fields_.passw = std::move(creds.second);
}

DeviceFields DeviceEntry::snapshot() const {
    return read([](const DeviceFields& f) { return f; });
}

std::string DeviceEntry::ip() const {
    return read([](const DeviceFields& f) { return f.ip; });
}

int DeviceEntry::tableid() const {
    return read([](const DeviceFields& f) { return f.tableid; });
}

bool DeviceEntry::selected() const {
    return read([](const DeviceFields& f) { return f.selected; });
}

DeviceStatus DeviceEntry::status() const {
    return read([](const DeviceFields& f) { return f.status; });
}

void DeviceEntry::setStatus(DeviceStatus status) {
    edit([&](DeviceFields& f) { f.status = status; });
}

std::pair<std::string, std::string> DeviceEntry::credentials() const {
    return read([](const DeviceFields& f) { return std::make_pair(f.login, f.passw); });
}
