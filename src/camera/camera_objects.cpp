#include "camera/camera_objects.h"

#include <algorithm>
#include <cstring>

namespace {

Known<std::string> text(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

Known<bool> flag(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const auto n = value.get<std::int64_t>();
        if (n == 0 || n == 1)
            return n == 1;
    }
    return std::nullopt;
}

Known<bool> flag(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : flag(*it);
}

// JSON equality with an object's members compared by key, not by place.
bool sameValue(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameValue(*it, *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

bool isFlagKey(const std::string& key) {
    return key == "dhcpEnabled" || key == "auxEnabled";
}

} // namespace

DeviceInfo readDeviceInfo(const Json& info) {
    DeviceInfo d;
    d.serial = text(info, "serial_number");
    d.model = text(info, "product");
    d.version = text(info, "camera_sw");
    d.mac = text(info, "mac");
    if (info.is_object()) {
        const auto code = info.find("platform_code");
        if (code == info.end()) {
            d.platformCode = 0;
        } else if (code->is_number_integer() || code->is_number_unsigned()) {
            const bool unsignedValue = code->is_number_unsigned();
            const auto value = unsignedValue ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   code->get<std::uint64_t>(), 1ULL << 40))
                                             : code->get<std::int64_t>();
            if (value >= 0 && value <= 0xffffffffLL)
                d.platformCode = value;
        }
    }
    d.uuid = text(info, "uuid");
    d.ip = text(info, "ip");
    d.netmask = text(info, "netmask");
    d.gateway = text(info, "gateway");
    return d;
}

LanSettings readLanSettings(const Json& lan) {
    LanSettings s;
    s.dhcp = flag(lan, "dhcpEnabled");
    s.ip = text(lan, "ip");
    s.netmask = text(lan, "netmask");
    s.gateway = text(lan, "gateway");
    s.aux = flag(lan, "auxEnabled");
    s.auxIp = text(lan, "auxIp");
    s.auxNetmask = text(lan, "auxNetmask");
    return s;
}

bool isLanSettingKey(const std::string& key) {
    return std::any_of(std::begin(kLanSettingKeys), std::end(kLanSettingKeys),
                       [&](const char* k) { return key == k; });
}

bool sameSetting(const std::string& key, const Json& a, const Json& b) {
    if (isFlagKey(key)) {
        const Known<bool> x = flag(a);
        const Known<bool> y = flag(b);
        if (x && y)
            return *x == *y;
    }
    return sameValue(a, b);
}

void putLanSettings(Json& lan, const LanSettings& s) {
    if (!lan.is_object())
        lan = Json::object();
    const auto put = [&lan](const char* key, const auto& value) {
        if (value)
            lan[key] = *value;
    };
    put("gateway", s.gateway);
    put("netmask", s.netmask);
    put("ip", s.ip);
    put("dhcpEnabled", s.dhcp);
    put("auxEnabled", s.aux);
    put("auxIp", s.auxIp);
    put("auxNetmask", s.auxNetmask);
}

DiscoveryAnswer readDiscoveryAnswer(const Json& answer) {
    return {text(answer, "serial"), text(answer, "model")};
}

void storeLan(DeviceFields& fields, Json lan) {
    fields.dhcp = readLanSettings(lan).dhcp;
    fields.lan = std::move(lan);
}
