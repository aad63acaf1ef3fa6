#include "registry/device_columns.h"

#include "registry/dhcp_text.h"

const DeviceColumn* deviceColumn(int index) {
    if (index < 0 || index >= kDeviceColumnCount)
        return nullptr;
    return &kDeviceColumns[index];
}

void writeColumnText(ColumnId id, const DeviceFields& f, std::string& out) {
    switch (id) {
    case ColumnId::Sn:
        out.assign(f.sn);
        return;
    case ColumnId::Mac:
        out.assign(f.mac);
        return;
    case ColumnId::Ip:
        out.assign(f.ip);
        return;
    case ColumnId::Dhcp:
        out.assign(dhcpText(f.dhcp));
        return;
    case ColumnId::Model:
        out.assign(f.model);
        return;
    case ColumnId::Version:
        out.assign(f.fw_ver);
        return;
    case ColumnId::Status:
        writeStatusText(f.status, out);
        return;
    case ColumnId::Select:
    case ColumnId::Login:
    case ColumnId::Password:
    case ColumnId::Lan:
        break;
    }
    out.clear();
}

std::string columnText(ColumnId id, const DeviceFields& f) {
    std::string text;
    writeColumnText(id, f, text);
    return text;
}
