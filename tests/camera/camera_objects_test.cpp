// The camera's objects read one way everywhere (one rule per key), and the
// comparison of a camera's LAN settings before and after an update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/camera_objects.h"
#include "camera/lan_compare.h"

namespace {

// ---- reading -------------------------------------------------------------------

struct FlagCase {
    const char* name;
    const char* lan;
    std::optional<bool> dhcp;
};

class FlagRule : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagRule, BooleansAndOneOrZeroOnlyMissingIsUnknown) {
    const FlagCase& c = GetParam();
    const Json lan = Json::parse(c.lan);
    EXPECT_EQ(readLanSettings(lan).dhcp, c.dhcp);
    // What the table reads is the same value.
    DeviceFields f;
    storeLan(f, lan);
    EXPECT_EQ(f.dhcp, c.dhcp);
    EXPECT_EQ(*f.lan, lan);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlagRule,
    ::testing::Values(FlagCase{"true", R"({"dhcpEnabled":true})", true},
                      FlagCase{"false", R"({"dhcpEnabled":false})", false},
                      FlagCase{"one", R"({"dhcpEnabled":1})", true},
                      FlagCase{"zero", R"({"dhcpEnabled":0})", false},
                      FlagCase{"two", R"({"dhcpEnabled":2})", std::nullopt},
                      FlagCase{"text", R"({"dhcpEnabled":"true"})", std::nullopt},
                      FlagCase{"empty_text", R"({"dhcpEnabled":""})", std::nullopt},
                      FlagCase{"null", R"({"dhcpEnabled":null})", std::nullopt},
                      FlagCase{"missing", R"({"ip":"10.0.0.1"})", std::nullopt},
                      FlagCase{"not_an_object", R"([true])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraObjects, DeviceInfoReadsEachKeyOnce) {
    const Json info = Json::parse(R"({"serial_number":"QC1","product":"QC-2040","camera_sw":"1.2",
        "mac":"02:51:00:00:00:01","platform_code":285802496,"uuid":"u","ip":"10.0.0.9",
        "netmask":"255.0.0.0","gateway":7})");
    const DeviceInfo d = readDeviceInfo(info);
    EXPECT_EQ(d.serial, "QC1");
    EXPECT_EQ(d.model, "QC-2040");
    EXPECT_EQ(d.version, "1.2");
    EXPECT_EQ(d.mac, "02:51:00:00:00:01");
    EXPECT_EQ(d.platformCode, 0x11090000);
    EXPECT_EQ(d.uuid, "u");
    EXPECT_EQ(d.ip, "10.0.0.9");
    EXPECT_EQ(d.netmask, "255.0.0.0");
    EXPECT_EQ(d.gateway, std::nullopt); // a number is no address text
    // The first platform's cameras sent no code: it is 0. A code that is no
    // unsigned 32-bit integer is unknown.
    EXPECT_EQ(readDeviceInfo(Json::parse(R"({})")).platformCode, 0);
    EXPECT_EQ(readDeviceInfo(Json::parse(R"({"platform_code":-1})")).platformCode, std::nullopt);
    EXPECT_EQ(readDeviceInfo(Json::parse(R"({"platform_code":4294967296})")).platformCode,
              std::nullopt);
    EXPECT_EQ(readDeviceInfo(Json::parse(R"({"platform_code":1.5})")).platformCode, std::nullopt);
    EXPECT_EQ(readDeviceInfo(Json::parse(R"({"platform_code":4294967295})")).platformCode,
              4294967295LL);
}

// The write keeps the object's keys in their places and every other key as
// it was; missing ones go to the end in the dialog's order.
TEST(CameraObjects, PutKeepsPlacesAndOtherKeys) {
    Json lan = Json::parse(R"({"mtu":1500,"ip":"10.0.0.2","dhcpEnabled":true,"x":"y"})");
    LanSettings s;
    s.dhcp = false;
    s.ip = "10.0.0.3";
    s.netmask = "255.255.255.0";
    s.gateway = "10.0.0.1";
    s.aux = false;
    s.auxIp = "192.168.1.1";
    s.auxNetmask = "255.255.255.0";
    putLanSettings(lan, s);
    EXPECT_EQ(lan.dump(), R"({"mtu":1500,"ip":"10.0.0.3","dhcpEnabled":false,"x":"y",)"
                          R"("gateway":"10.0.0.1","netmask":"255.255.255.0","auxEnabled":false,)"
                          R"("auxIp":"192.168.1.1","auxNetmask":"255.255.255.0"})");
}

// ---- comparing -----------------------------------------------------------------

struct CompareCase {
    const char* name;
    const char* before;
    const char* after;
    std::vector<std::string> changed;
    std::vector<std::string> added;
};

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, EveryKeyBeforeHoldsItsValueAfter) {
    const CompareCase& c = GetParam();
    const LanComparison result = compareLan(Json::parse(c.before), Json::parse(c.after));
    EXPECT_EQ(result.changedKeys(), c.changed);
    EXPECT_EQ(result.added, c.added);
    EXPECT_EQ(result.kept(), c.changed.empty());
}

const char* const kStatic =
    R"({"dhcpEnabled":false,"ip":"10.0.0.5","netmask":"255.255.255.0","gateway":"10.0.0.1",)"
    R"("auxEnabled":true,"auxIp":"192.168.254.5","auxNetmask":"255.255.255.0","mtu":1500})";

INSTANTIATE_TEST_SUITE_P(
    Table, Compare,
    ::testing::Values(
        CompareCase{"same", kStatic, kStatic, {}, {}},
        CompareCase{"a_changed_value",
                    kStatic,
                    R"({"dhcpEnabled":false,"ip":"10.0.0.5","netmask":"255.255.255.0",)"
                    R"("gateway":"0.0.0.0","auxEnabled":true,"auxIp":"192.168.254.5",)"
                    R"("auxNetmask":"255.255.255.0","mtu":1500})",
                    {"gateway"},
                    {}},
        CompareCase{"reset_to_dhcp",
                    kStatic,
                    R"({"dhcpEnabled":true,"ip":"10.0.0.5","netmask":"255.255.255.0",)"
                    R"("gateway":"10.0.0.1","auxEnabled":false,"auxIp":"192.168.254.5",)"
                    R"("auxNetmask":"255.255.255.0","mtu":1500})",
                    {"dhcpEnabled", "auxEnabled"},
                    {}},
        CompareCase{"a_key_gone",
                    R"({"dhcpEnabled":false,"mtu":1500})",
                    R"({"dhcpEnabled":false})",
                    {"mtu"},
                    {}},
        CompareCase{"a_key_added",
                    R"({"dhcpEnabled":false})",
                    R"({"dhcpEnabled":false,"ipv6":"auto"})",
                    {},
                    {"ipv6"}},
        CompareCase{"order_changed",
                    R"({"ip":"10.0.0.5","dhcpEnabled":false,"n":{"a":1,"b":2}})",
                    R"({"n":{"b":2,"a":1},"dhcpEnabled":false,"ip":"10.0.0.5"})",
                    {},
                    {}},
        CompareCase{"one_versus_true",
                    R"({"dhcpEnabled":1,"auxEnabled":0})",
                    R"({"dhcpEnabled":true,"auxEnabled":false})",
                    {},
                    {}},
        CompareCase{"one_versus_true_elsewhere_is_a_change",
                    R"({"mode":1})",
                    R"({"mode":true})",
                    {"mode"},
                    {}},
        CompareCase{"a_new_lease_is_no_change",
                    R"({"dhcpEnabled":true,"ip":"10.0.0.5","gateway":"10.0.0.1"})",
                    R"({"dhcpEnabled":true,"ip":"10.0.0.77","gateway":"10.0.0.254"})",
                    {},
                    {}},
        CompareCase{"static_address_moved",
                    R"({"dhcpEnabled":false,"ip":"10.0.0.5"})",
                    R"({"dhcpEnabled":false,"ip":"10.0.0.77"})",
                    {"ip"},
                    {}},
        CompareCase{
            "factory_reset",
            kStatic,
            R"({"dhcpEnabled":true})",
            {"dhcpEnabled", "ip", "netmask", "gateway", "auxEnabled", "auxIp", "auxNetmask", "mtu"},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Compare, DescribesTheChangesWithoutSecrets) {
    const LanComparison result = compareLan(
        Json::parse(R"({"dhcpEnabled":false,"wifiPassword":"s3cret","auxIp":"10.1.1.1"})"),
        Json::parse(R"({"dhcpEnabled":true,"wifiPassword":"other"})"));
    const std::string text = result.describeChanges();
    EXPECT_EQ(text, R"(dhcpEnabled: false -> true, wifiPassword: (hidden) -> (hidden), )"
                    R"(auxIp: "10.1.1.1" -> (none))");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

} // namespace
