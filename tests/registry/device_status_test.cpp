#include <gtest/gtest.h>

#include <set>
#include <string>

#include "registry/device_status.h"

namespace {

struct StateCase {
    DeviceState state;
    const char* text; // what the window, the report and the record's status show
    const char* key;  // the record's state
    // How the table colours it and the batches count it.
    StatusOutcome outcome;
    bool pollGoal;
    bool updateGoal;
};

constexpr auto kNeutral = StatusOutcome::Neutral;
constexpr auto kReached = StatusOutcome::Reached;
constexpr auto kFailed = StatusOutcome::Failed;
constexpr auto kWorking = StatusOutcome::Working;

// Every state, in the enum's order. The texts are the ones operators have
// always read, misspelling included; the keys are what scripts match.
const StateCase kStates[] = {
    {DeviceState::New, "", "new", kNeutral, false, false},
    {DeviceState::Imported, ".TXT импорт", "imported", kNeutral, false, false},
    {DeviceState::Found, "UDP импорт", "found", kNeutral, false, false},
    {DeviceState::Timeout, "Timeout", "timeout", kFailed, false, false},
    {DeviceState::Unreachable, "IP недоступен", "unreachable", kFailed, false, false},
    {DeviceState::ConnectionLost, "Связь потерена", "connection-lost", kFailed, false, false},
    {DeviceState::AuthFailed, "Нет авториз.", "auth-failed", kFailed, false, false},
    {DeviceState::Ready, "Авторизован", "ready", kReached, true, false},
    {DeviceState::Uploading, "Обновл. 0%", "uploading", kWorking, false, false},
    {DeviceState::Waiting, "Ожидание загрузки", "waiting", kWorking, false, false},
    {DeviceState::Updated, "Обновлено", "updated", kReached, false, true},
    {DeviceState::Rebooting, "Перезагрузка…", "rebooting", kWorking, false, false},
    {DeviceState::Back, "Обновлено, связь есть", "back", kReached, false, true},
    {DeviceState::NotBack, "Нет связи после обновления", "not-back", kFailed, false, false},
    {DeviceState::VersionUnchanged, "Версия не изменилась", "version-unchanged", kFailed, false,
     false},
    {DeviceState::UnexpectedVersion, "Неожиданная версия", "unexpected-version", kFailed, false,
     false},
    {DeviceState::OtherDevice, "Другое устройство на этом IP", "other-device", kFailed, false,
     false},
    {DeviceState::SettingsChanged, "Настройки изменились", "settings-changed", kFailed, false,
     false},
    {DeviceState::SettingsRestored, "Настройки восстановлены", "settings-restored", kReached, false,
     true},
    {DeviceState::RestoreFailed, "Настройки не восстановлены", "restore-failed", kFailed, false,
     false},
    {DeviceState::OtherPlatform, "Другая платформа", "other-platform", kNeutral, false, false},
    {DeviceState::RepeatedSerial, "Серийный номер повторяется", "repeated-serial", kFailed, false,
     false},
    {DeviceState::Current, "Версия уже установлена", "current", kReached, false, true},
    {DeviceState::AlreadyUpdated, "Уже обновлено этим образом", "already-updated", kReached, false,
     true},
    {DeviceState::NotUpdated, "Не обновлялось", "not-updated", kFailed, false, false},
    {DeviceState::BadImage, "Некорректная прошивка", "bad-image", kFailed, false, false},
    {DeviceState::FlashError, "Ошибка обновления", "flash-error", kFailed, false, false},
};

class StateWords : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateWords, StateHasItsTextKeyAndOutcome) {
    const StateCase& c = GetParam();
    EXPECT_EQ(statusText(c.state), c.text);
    EXPECT_STREQ(stateKey(c.state), c.key);
    EXPECT_EQ(statusOutcome(c.state), c.outcome);
    EXPECT_EQ(reachesGoal(c.state, BatchGoal::Poll), c.pollGoal);
    EXPECT_EQ(reachesGoal(c.state, BatchGoal::Update), c.updateGoal);
    std::string reused = "a longer text left from another row";
    writeStatusText(c.state, reused);
    EXPECT_EQ(reused, c.text);
}

INSTANTIATE_TEST_SUITE_P(AllStates, StateWords, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                             std::string name;
                             for (const char* k = info.param.key; *k; ++k)
                                 name += *k == '-' ? '_' : *k;
                             return name;
                         });

// The table above names every state once, in order, and no two states share
// a text or a key: a script and an operator can tell each one apart.
TEST(DeviceStatus, TableCoversEveryStateWithDistinctWords) {
    constexpr int kCount = kDeviceStateCount;
    ASSERT_EQ(static_cast<int>(std::size(kStates)), kCount);
    std::set<std::string> texts, keys;
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(static_cast<int>(kStates[i].state), i) << kStates[i].key;
        texts.insert(kStates[i].text);
        keys.insert(kStates[i].key);
    }
    EXPECT_EQ(static_cast<int>(texts.size()), kCount);
    EXPECT_EQ(static_cast<int>(keys.size()), kCount);
}

// The report writes a status as a cell of its own: none may begin as a
// spreadsheet formula would, whatever a reader does with the quotes.
TEST(DeviceStatus, NoTextBeginsAFormula) {
    for (const StateCase& c : kStates) {
        const std::string text = statusText(c.state);
        if (!text.empty()) {
            EXPECT_EQ(std::string("=+-@").find(text.front()), std::string::npos) << c.key;
        }
    }
}

// An upload's status carries its share; the camera's chunk count may take it
// past 100, and the text says so rather than clamp it.
TEST(DeviceStatus, UploadingShowsItsPercentage) {
    const struct {
        std::int64_t percent;
        const char* text;
    } cases[] = {
        {0, "Обновл. 0%"}, {42, "Обновл. 42%"}, {100, "Обновл. 100%"}, {128, "Обновл. 128%"}};
    for (const auto& c : cases) {
        const DeviceStatus status = DeviceStatus::uploading(c.percent);
        EXPECT_EQ(status.state(), DeviceState::Uploading);
        EXPECT_EQ(statusText(status), c.text);
        EXPECT_STREQ(stateKey(status.state()), "uploading");
    }
}

// Statuses compare whole: the same state with another share is a change the
// table must redraw, and a state is equal to its status.
TEST(DeviceStatus, ComparesStateAndPercentage) {
    EXPECT_EQ(DeviceStatus(), DeviceStatus(DeviceState::New));
    EXPECT_EQ(DeviceStatus(DeviceState::Rebooting), DeviceState::Rebooting);
    EXPECT_NE(DeviceStatus(DeviceState::Rebooting), DeviceState::Back);
    EXPECT_EQ(DeviceStatus::uploading(42), DeviceStatus::uploading(42));
    EXPECT_NE(DeviceStatus::uploading(42), DeviceStatus::uploading(43));
    EXPECT_NE(DeviceStatus::uploading(0), DeviceState::Updated);
}

} // namespace
