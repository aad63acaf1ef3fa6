#include "core/settings_restore.h"

#include "base/log.h"
#include "base/timing.h"
#include "camera/camera_objects.h"
#include "camera/lan_compare.h"
#include "core/camera_look.h"
#include "registry/devices.h"
#include "registry/ip_address.h"

namespace {

// Where the recorded settings put the camera: their static address, or
// where it is now when they leave the address to DHCP.
std::string addressAfter(const RestoreJob& job) {
    const LanSettings settings = readLanSettings(job.recorded);
    if (settings.dhcp && !*settings.dhcp && settings.ip && ip_address_is_valid(*settings.ip))
        return *settings.ip;
    return job.row->ip();
}

void show(const RestoreJob& job, bool restored) {
    job.row->edit([&](DeviceFields& f) {
        if (!awaitsRestore(f.status.state()))
            return; // taken over meanwhile
        f.status = restored ? DeviceState::SettingsRestored : DeviceState::RestoreFailed;
        f.batchReached = restored;
    });
}

} // namespace

std::vector<bool> restoreSettings(const std::vector<RestoreJob>& jobs,
                                  const std::function<bool()>& stopped,
                                  const std::function<bool(std::chrono::milliseconds)>& rest) {
    std::vector<bool> restored(jobs.size(), false);
    std::vector<std::size_t> which;
    std::vector<LookTarget> writes;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const RestoreJob& job = jobs[i];
        if (!job.recorded.is_object() || !awaitsRestore(job.row->status().state()))
            continue;
        which.push_back(i);
        writes.push_back({job.row, job.row->ip(), job.recorded, job.sn, job.mac});
    }
    if (which.empty())
        return restored;
    const std::vector<Seen> wrote = lookAt(writes, stopped);
    for (std::size_t k = 0; k < which.size(); ++k) {
        if (!wrote[k].written)
            logLine("Settings restore: " + jobs[which[k]].sn + " at " + writes[k].ip +
                    " was not written to (not logged in, or another device answered)");
    }
    if (stopped() || !rest(timing().restoreSettle))
        return restored;

    std::vector<LookTarget> reads;
    for (std::size_t k = 0; k < which.size(); ++k) {
        const RestoreJob& job = jobs[which[k]];
        reads.push_back({job.row, addressAfter(job), std::nullopt, job.sn, job.mac});
    }
    const std::vector<Seen> back = lookAt(reads, stopped);
    if (stopped())
        return restored;
    for (std::size_t k = 0; k < which.size(); ++k) {
        const RestoreJob& job = jobs[which[k]];
        const Seen& seen = back[k];
        const std::string& at = reads[k].ip;
        bool ok = wrote[k].written && seen.answered && seen.fields.sn == job.sn &&
                  seen.fields.mac == job.mac && seen.fields.lan;
        if (ok) {
            const LanComparison comparison = compareLan(job.recorded, *seen.fields.lan);
            ok = comparison.kept();
            if (!ok)
                logLine("Settings restore: " + job.sn + " at " + at +
                        " read back other settings: " + comparison.describeChanges());
        } else {
            logLine("Settings restore: " + job.sn + " did not answer as itself at " + at);
        }
        const std::string was = job.row->ip();
        if (ok && at != was && !d.changeIp(job.row, at)) {
            logLine("Settings restore: " + job.sn + " is back at " + at +
                    ", which its row cannot take; its row keeps " + was);
            ok = false;
        }
        if (ok) {
            job.row->edit([&](DeviceFields& f) {
                f.info = seen.fields.info;
                storeLan(f, *seen.fields.lan);
            });
            logLine("Settings restore: " + job.sn + " at " + at + " has its settings back");
        }
        restored[which[k]] = ok;
        show(job, ok);
    }
    return restored;
}

std::vector<RestoreJob> restoreJobsForTickedRows() {
    std::vector<RestoreJob> jobs;
    for (const DevicePtr& dev : d.entries()) {
        const DeviceFields f = dev->snapshot();
        if (tickedForRestore(f))
            jobs.push_back({dev, *f.lanBefore, f.sn, f.mac});
    }
    return jobs;
}
