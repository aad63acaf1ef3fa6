#include "registry/device_status.h"

namespace {

struct StateWords {
    const char* text; // Uploading: the text before its percentage
    const char* key;
};

// One line per state. A switch rather than a table, so that a state added
// without its words does not build.
StateWords wordsOf(DeviceState state) {
    switch (state) {
    case DeviceState::New:
        return {"", "new"};
    case DeviceState::Imported:
        return {".TXT импорт", "imported"};
    case DeviceState::Found:
        return {"UDP импорт", "found"};
    case DeviceState::Timeout:
        return {"Timeout", "timeout"};
    case DeviceState::Unreachable:
        return {"IP недоступен", "unreachable"};
    case DeviceState::ConnectionLost:
        // Misspelt, as operators and their scripts have always read it.
        return {"Связь потерена", "connection-lost"};
    case DeviceState::AuthFailed:
        return {"Нет авториз.", "auth-failed"};
    case DeviceState::Ready:
        return {"Авторизован", "ready"};
    case DeviceState::Uploading:
        return {"Обновл. ", "uploading"};
    case DeviceState::Waiting:
        return {"Ожидание загрузки", "waiting"};
    case DeviceState::Updated:
        return {"Обновлено", "updated"};
    case DeviceState::Rebooting:
        return {"Перезагрузка…", "rebooting"};
    case DeviceState::Back:
        return {"Обновлено, связь есть", "back"};
    case DeviceState::NotBack:
        return {"Нет связи после обновления", "not-back"};
    case DeviceState::VersionUnchanged:
        return {"Версия не изменилась", "version-unchanged"};
    case DeviceState::UnexpectedVersion:
        return {"Неожиданная версия", "unexpected-version"};
    case DeviceState::OtherDevice:
        return {"Другое устройство на этом IP", "other-device"};
    case DeviceState::SettingsChanged:
        return {"Настройки изменились", "settings-changed"};
    case DeviceState::SettingsRestored:
        return {"Настройки восстановлены", "settings-restored"};
    case DeviceState::RestoreFailed:
        return {"Настройки не восстановлены", "restore-failed"};
    case DeviceState::OtherPlatform:
        return {"Другая платформа", "other-platform"};
    case DeviceState::RepeatedSerial:
        return {"Серийный номер повторяется", "repeated-serial"};
    case DeviceState::Current:
        return {"Версия уже установлена", "current"};
    case DeviceState::AlreadyUpdated:
        return {"Уже обновлено этим образом", "already-updated"};
    case DeviceState::NotUpdated:
        return {"Не обновлялось", "not-updated"};
    case DeviceState::BadImage:
        return {"Некорректная прошивка", "bad-image"};
    case DeviceState::FlashError:
        return {"Ошибка обновления", "flash-error"};
    }
    return {"", "new"};
}

} // namespace

DeviceStatus DeviceStatus::uploading(std::int64_t percent) {
    DeviceStatus status(DeviceState::Uploading);
    // Stored without clamping, so 130 shows as "130%". The percentage counts in comparisons:
    // uploading(41) differs from uploading(42), while a plain Uploading state equals uploading(0).
    status.percent_ = percent;
    return status;
}

void writeStatusText(const DeviceStatus& status, std::string& out) {
    // Assigning first discards the previous row's text, and the appends below then extend the new
    // one.
    out.assign(wordsOf(status.state()).text);
    if (status.state() == DeviceState::Uploading) {
        out += std::to_string(status.percent());
        out += '%';
    }
}

std::string statusText(const DeviceStatus& status) {
    std::string text;
    writeStatusText(status, text);
    return text;
}

const char* stateKey(DeviceState state) {
    // Points to a string literal, so the key stays valid for the whole run and needs no freeing.
    return wordsOf(state).key;
}

StatusOutcome statusOutcome(DeviceState state) {
    switch (state) {
    case DeviceState::Ready:
    case DeviceState::Updated:
    case DeviceState::Back:
    case DeviceState::Current:
    case DeviceState::AlreadyUpdated:
    case DeviceState::SettingsRestored:
        return StatusOutcome::Reached;
    case DeviceState::Timeout:
    case DeviceState::Unreachable:
    case DeviceState::ConnectionLost:
    case DeviceState::AuthFailed:
    case DeviceState::NotBack:
    case DeviceState::VersionUnchanged:
    case DeviceState::UnexpectedVersion:
    case DeviceState::OtherDevice:
    case DeviceState::SettingsChanged:
    case DeviceState::RestoreFailed:
    case DeviceState::RepeatedSerial:
    case DeviceState::BadImage:
    case DeviceState::FlashError:
    case DeviceState::NotUpdated:
        return StatusOutcome::Failed;
    case DeviceState::Uploading:
    case DeviceState::Waiting:
    case DeviceState::Rebooting:
        return StatusOutcome::Working;
    case DeviceState::New:
    case DeviceState::Imported:
    case DeviceState::Found:
    case DeviceState::OtherPlatform:
        break;
    }
    return StatusOutcome::Neutral;
}

bool awaitsRestore(DeviceState state) {
    return state == DeviceState::SettingsChanged || state == DeviceState::RestoreFailed;
}

bool reachesGoal(DeviceState state, BatchGoal goal) {
    if (statusOutcome(state) != StatusOutcome::Reached)
        return false;
    return (state == DeviceState::Ready) == (goal == BatchGoal::Poll);
}
