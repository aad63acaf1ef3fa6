
/*
 * Translates faults to their text names and back by scanning one table, and tells which faults
 * replace a poll answer with hostile bytes.
 */
#include <array>

#include "camsim.h"

namespace camsim {

namespace {

struct FaultName {
    Fault fault;
    const char* name;
};

// The size must match the entries: a spare slot would hold a null name, which faultFromName cannot
// compare.
constexpr std::array<FaultName, 26> kNames{{
    {Fault::None, "none"},
    {Fault::Unreachable, "unreachable"},
    {Fault::LoginRefused, "refused"},
    {Fault::LoginRefusedOnce, "refused-once"},
    {Fault::LoginSlow, "slow-login"},
    {Fault::NoDeviceInfo, "no-info"},
    {Fault::SessionExpires, "expires"},
    {Fault::PollNotJson, "poll-not-json"},
    {Fault::PollMissingMember, "poll-missing-member"},
    {Fault::PollBadBase64, "poll-bad-base64"},
    {Fault::SilentAfterUpload, "silent"},
    {Fault::FailureStatus, "flash-error"},
    {Fault::UploadCloseAfterHead, "close-after-head"},
    {Fault::UploadSlow, "slow-upload"},
    {Fault::DiscoveryOversized, "discovery-oversized"},
    {Fault::DiscoveryNotJson, "discovery-not-json"},
    {Fault::DeepJson, "deep-json"},
    {Fault::HugeBody, "huge-body"},
    {Fault::EndlessBody, "endless-body"},
    {Fault::Trickle, "trickle"},
    {Fault::Garbage, "garbage"},
    {Fault::WrongLength, "wrong-length"},
    {Fault::DiscoveryFlood, "discovery-flood"},
    {Fault::NeverReturns, "never-returns"},
    {Fault::OldImage, "old-image"},
    {Fault::WideJson, "wide-json"},
}};

} // namespace

// The match is exact and case-sensitive; an unknown name gives nullopt, not Fault::None.
std::optional<Fault> faultFromName(const std::string& name) {
    for (const auto& n : kNames)
        if (name == n.name)
            return n.fault;
    return std::nullopt;
}

// These five are the cases HttpSession::writeHostile handles. Keep both lists in step, as its
// default branch only shuts the session down.
bool isHostilePoll(Fault fault) {
    switch (fault) {
    case Fault::HugeBody:
    case Fault::EndlessBody:
    case Fault::Trickle:
    case Fault::Garbage:
    case Fault::WrongLength:
        return true;
    default:
        return false;
    }
}

std::string faultName(Fault fault) {
    for (const auto& n : kNames)
        if (n.fault == fault)
            return n.name;
    // A fault without a table entry reads the same as Fault::None.
    return "none";
}

} // namespace camsim
