#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/devices.h"
#include "registry/ip_address.h"

namespace {

struct IpCase {
    const char* name;
    std::string text;
    bool valid;
};

class IpAddressTest : public ::testing::TestWithParam<IpCase> {};

TEST_P(IpAddressTest, FollowsInetAtonAndThreeDots) {
    EXPECT_EQ(ip_address_is_valid(GetParam().text), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpAddressTest,
    ::testing::Values(IpCase{"decimal", "192.168.1.10", true}, IpCase{"zeros", "0.0.0.0", true},
                      IpCase{"broadcast", "255.255.255.255", true},
                      IpCase{"octal", "010.1.2.3", true}, IpCase{"hex", "0x0a.0.0.1", true},
                      IpCase{"byte over 255", "10.1.2.256", false},
                      IpCase{"bad octal digit", "08.1.2.3", false},
                      IpCase{"three numbers", "10.1.2", false},
                      IpCase{"five numbers", "10.1.2.3.4", false},
                      IpCase{"one number", "167772161", false}, IpCase{"empty", "", false},
                      IpCase{"letters", "a.b.c.d", false}, IpCase{"trailing dot", "10.1.2.", false},
                      IpCase{"embedded NUL", std::string("10.0.0.1\0x", 10), false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

DevicePtr entry(const std::string& ip, const std::string& sn = {}, const std::string& model = {}) {
    auto dev = std::make_shared<DeviceEntry>(ip);
    dev->edit([&](DeviceFields& f) {
        f.sn = sn;
        f.model = model;
    });
    return dev;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { inRedraw = false; }

    // Entries 10.0.0.1, .2, ... with these platform codes and ticks.
    void insertPlatforms(const std::vector<std::pair<int64_t, bool>>& rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto dev = entry("10.0.0." + std::to_string(i + 1));
            dev->edit([&](DeviceFields& f) {
                f.platform_code = rows[i].first;
                f.selected = rows[i].second;
            });
            reg.insert(dev);
        }
    }

    std::vector<bool> ticks() const {
        std::vector<bool> got;
        for (const auto& dev : reg.entries())
            got.push_back(dev->selected());
        return got;
    }

    Devices reg;
};

TEST_F(RegistryTest, InsertNumbersRowsAndRefusesInvalid) {
    reg.insert(entry("10.0.0.1"));
    reg.insert(entry("10.0.0.256"));
    reg.insert(entry("10.0.0.2"));
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.find("10.0.0.1")->tableid(), 0);
    EXPECT_EQ(reg.find("10.0.0.2")->tableid(), 1);
    EXPECT_EQ(reg.find("10.0.0.256"), nullptr);
}

TEST_F(RegistryTest, InsertMergesOnlyNonEmptySerialAndModel) {
    reg.insert(entry("10.0.0.1", "111", "QC-1"));
    reg.find("10.0.0.1")->edit([](DeviceFields& f) {
        f.status = DeviceState::Ready;
        f.selected = false;
        f.login = "root";
    });
    auto again = entry("10.0.0.1", "", "QC-2");
    again->setStatus(DeviceState::Found);
    reg.insert(again);
    ASSERT_EQ(reg.size(), 1u);
    const DeviceFields f = reg.find("10.0.0.1")->snapshot();
    EXPECT_EQ(f.sn, "111");
    EXPECT_EQ(f.model, "QC-2");
    EXPECT_EQ(statusText(f.status), "Авторизован");
    EXPECT_FALSE(f.selected);
    EXPECT_EQ(f.login, "root");
    EXPECT_EQ(f.tableid, 0);
}

TEST_F(RegistryTest, TwoSpellingsOfOneAddressAreTwoEntries) {
    reg.insert(entry("10.1.2.3"));
    reg.insert(entry("010.1.2.3"));
    EXPECT_EQ(reg.size(), 2u);
}

TEST_F(RegistryTest, CheckClickIgnoredDuringRedraw) {
    reg.insert(entry("10.0.0.1"));
    inRedraw = true;
    EXPECT_FALSE(reg.checkClick(0, 0));
    EXPECT_TRUE(reg.find("10.0.0.1")->selected());
    inRedraw = false;
    EXPECT_TRUE(reg.checkClick(0, 0));
    EXPECT_FALSE(reg.find("10.0.0.1")->selected());
    EXPECT_TRUE(reg.checkClick(0, 1)); // partially checked counts as ticked
    EXPECT_TRUE(reg.find("10.0.0.1")->selected());
}

TEST_F(RegistryTest, DeleteSelectedRenumbersInInsertionOrder) {
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        reg.insert(entry(ip));
    const auto all = reg.entries();
    reg.assignTableIds({all[3], all[2], all[1], all[0]});
    all[1]->edit([](DeviceFields& f) { f.selected = false; });
    all[3]->edit([](DeviceFields& f) { f.selected = false; });
    reg.deleteSelected();
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.getDev(0), all[1]);
    EXPECT_EQ(reg.getDev(1), all[3]);
    EXPECT_EQ(reg.find("10.0.0.1"), nullptr);
    // A dropped entry stays usable by whoever still holds it.
    EXPECT_EQ(all[0]->ip(), "10.0.0.1");
    reg.insert(entry("10.0.0.1"));
    EXPECT_EQ(reg.find("10.0.0.1")->tableid(), 2);
}

TEST_F(RegistryTest, SelectAllToggles) {
    reg.selectAllCheckboxes(); // empty: nothing to do, nothing breaks
    reg.insert(entry("10.0.0.1"));
    reg.insert(entry("10.0.0.2"));
    reg.selectAllCheckboxes();
    EXPECT_FALSE(reg.getDev(0)->selected());
    EXPECT_FALSE(reg.getDev(1)->selected());
    reg.getDev(1)->edit([](DeviceFields& f) { f.selected = true; });
    reg.selectAllCheckboxes();
    EXPECT_TRUE(reg.getDev(0)->selected());
    EXPECT_TRUE(reg.getDev(1)->selected());
}

TEST_F(RegistryTest, UnselectByPlatformCodeOnlyRemovesTicks) {
    insertPlatforms({{-1, true}, {0, true}, {0x11090000, true}, {0, false}});
    reg.unselectByPlatformCode(0);
    EXPECT_EQ(ticks(), (std::vector<bool>{false, true, false, false}));
}

// The command-line update keeps the entries that did not answer its poll:
// the update's own poll tries them again.
TEST_F(RegistryTest, NarrowingKeepsUnknownPlatforms) {
    insertPlatforms({{-1, true}, {0, true}, {0x11090000, true}, {0, false}, {-1, false}});
    EXPECT_EQ(reg.narrowToPlatform(0), 1);
    EXPECT_EQ(ticks(), (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(reg.narrowToPlatform(0x11090000), 0);
}

TEST_F(RegistryTest, ResetStartsRowsAtZero) {
    reg.insert(entry("10.0.0.1"));
    reg.reset();
    EXPECT_EQ(reg.size(), 0u);
    reg.insert(entry("10.0.0.9"));
    EXPECT_EQ(reg.find("10.0.0.9")->tableid(), 0);
}

TEST_F(RegistryTest, DefaultCredentialsReachNewEntries) {
    setDefaultCredentials("op", "pw");
    DeviceEntry e("10.0.0.1");
    setDefaultCredentials("admin", "bexun");
    EXPECT_EQ(e.credentials(), std::make_pair(std::string("op"), std::string("pw")));
    DeviceEntry f("10.0.0.2");
    EXPECT_EQ(f.credentials(), std::make_pair(std::string("admin"), std::string("bexun")));
}

// Inserts from a discovery thread meet reads from the UI thread.
TEST_F(RegistryTest, ConcurrentInsertAndRead) {
    std::thread writer([this] {
        for (int i = 0; i < 200; ++i) {
            reg.insert(entry("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
            reg.getDev(i)->setStatus(DeviceState::Found);
        }
    });
    std::size_t seen = 0;
    for (int i = 0; i < 2000 && seen < 200; ++i) {
        for (const auto& dev : reg.entries())
            (void)dev->snapshot();
        seen = reg.size();
    }
    writer.join();
    EXPECT_EQ(reg.size(), 200u);
    for (const auto& dev : reg.entries())
        EXPECT_EQ(statusText(dev->status()), "UDP импорт");
}

} // namespace
