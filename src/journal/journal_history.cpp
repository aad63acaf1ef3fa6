#include "journal/journal_history.h"

#include <fstream>

namespace {

bool isProof(const std::string& state) {
    return state == "back" || state == "settings-restored";
}

} // namespace

bool isFinalState(const std::string& state) {
    return !state.empty() && state != "updated" && state != "rebooting";
}

const CameraHistory* JournalHistory::find(const std::string& sn, const std::string& mac) const {
    const auto it = cameras.find({sn, mac});
    return it == cameras.end() ? nullptr : &it->second;
}

std::vector<CameraHistory> JournalHistory::interrupted() const {
    std::vector<CameraHistory> out;
    for (const auto& [key, camera] : cameras) {
        if (camera.stand == CameraHistory::Stand::Interrupted)
            out.push_back(camera);
    }
    return out;
}

JournalHistory readJournalHistory(const std::vector<std::string>& paths,
                                  const std::string& sha256) {
    JournalHistory history;
    std::map<std::string, int> versions; // came back on, with this image
    for (const std::string& path : paths) {
        std::ifstream in(path);
        bool ours = false; // the update the lines belong to is of this image
        for (std::string text; std::getline(in, text);) {
            const auto line = readJournalLine(text);
            if (!line)
                continue;
            if (line->kind == "start") {
                ours = line->start.sha256 == sha256;
                continue;
            }
            if (!ours || line->camera.sn.empty())
                continue;
            CameraHistory& camera = history.cameras[{line->camera.sn, line->camera.mac}];
            camera.ip = line->camera.ip;
            if (line->kind == "upload") {
                camera.stand = CameraHistory::Stand::Interrupted;
                camera.versionBefore = line->camera.version;
                continue;
            }
            if (line->kind != "verdict")
                continue;
            if (isProof(line->state)) {
                camera.stand = CameraHistory::Stand::Proven;
                camera.version = line->camera.version;
                ++versions[line->camera.version];
            } else if (line->state == "already-updated") {
                // Left alone as proven before; it stays so.
                camera.stand = CameraHistory::Stand::Proven;
                camera.version = line->camera.version;
            } else if (isFinalState(line->state)) {
                // A camera never sent the image in that update (left alone,
                // halted) keeps what an earlier one said of it.
                if (line->state != "not-updated" && line->state != "current")
                    camera.stand = CameraHistory::Stand::Other;
            }
        }
    }
    int most = 0;
    for (const auto& [version, count] : versions) {
        if (count > most) {
            most = count;
            history.cameBackOn = version;
        }
    }
    return history;
}
