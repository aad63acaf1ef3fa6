/*
 * Reduces a loosely typed JSON flag to true, false or no answer, then words that result for
 * display.
 */
#include "registry/dhcp_text.h"

namespace {
bool truthy(const Json& v) {
    switch (v.type()) {
    case Json::value_t::boolean:
        return v.get<bool>();
    case Json::value_t::null:
        return false;
    case Json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return v.get<double>() != 0.0;
    // Length alone decides for a string, so "0" and "false" both count as true.
    case Json::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !v.empty();
    default:
        return false;
    }
}
} // namespace

std::optional<bool> dhcpEnabled(const std::optional<Json>& lan) {
    if (!lan || !lan->is_object())
        return std::nullopt;
    auto it = lan->find("dhcpEnabled");
    if (it == lan->end())
        return std::nullopt;
    // A key that holds null still answers: truthy() gives false, so the text is OFF and not the
    // question mark.
    return truthy(*it);
}

std::string dhcpText(const std::optional<Json>& lan) {
    const auto enabled = dhcpEnabled(lan);
    if (!enabled)
        return "?";
    return *enabled ? "ON" : "OFF";
}
