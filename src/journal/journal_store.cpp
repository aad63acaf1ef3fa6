#include "journal/journal_store.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "update-";
constexpr const char* kSuffix = ".jsonl";

bool isJournal(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return entry.is_regular_file() && name.rfind(kPrefix, 0) == 0 && name.size() > 6 &&
           name.substr(name.size() - 6) == kSuffix;
}

// The journals, oldest first (their names begin with the time).
std::vector<fs::path> journals(const std::string& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (isJournal(entry))
            out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

JournalStore JournalStore::standard() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.local/state";
    }
    return JournalStore(base + "/quelt-updater");
}

JournalStore::JournalStore(std::string folder)
    : folder_(std::move(folder)) {}

std::string JournalStore::newJournalPath() {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return folder_ + "/" + kPrefix + stamp + "-" + std::to_string(::getpid()) + kSuffix;
}

std::vector<std::string> JournalStore::recent(std::chrono::hours age) const {
    std::vector<std::string> out;
    const auto since = fs::file_time_type::clock::now() - age;
    for (const fs::path& path : journals(folder_)) {
        std::error_code ec;
        const auto written = fs::last_write_time(path, ec);
        if (!ec && written >= since)
            out.push_back(path.string());
    }
    return out;
}

void JournalStore::prune() const {
    const std::vector<fs::path> all = journals(folder_);
    if (all.size() <= static_cast<std::size_t>(kKept))
        return;
    for (std::size_t i = 0; i + kKept < all.size(); ++i) {
        std::error_code ec;
        fs::remove(all[i], ec);
    }
}
