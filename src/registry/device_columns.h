#pragma once

#include <iterator>
#include <string>

#include "registry/device_entry.h"

// The device table's columns, described once: the table, its sorting and
// copying, and the report all read kDeviceColumns, and no code counts
// columns by number. A column goes in or moves by its line below; one that
// shows a new field also needs its text in device_columns.cpp.

// What a column is about; the name code uses for it, whatever its place.
enum class ColumnId { Select, Sn, Mac, Ip, Dhcp, Model, Version, Status, Login, Password, Lan };

// What stands in a cell. Only Item cells have a text of their own; the
// others are the row's widgets.
enum class CellKind {
    Item,         // a text item, selectable, never edited in place
    Tick,         // the selection check box
    LoginEdit,    // the login, edited in place
    PasswordEdit, // the password, edited in place and shown masked
    LanButton,    // opens the LAN settings dialog
};

// How a header click orders the rows by the column's text.
enum class SortBy {
    Nothing,       // the click does not sort
    Number,        // a decimal integer of any length; empty counts as 0
    HexFields,     // ':'-separated hexadecimal numbers, field by field
    DecimalFields, // '.'-separated decimal numbers, field by field
    OnOffUnknown,  // "ON" after "OFF" after "?"
    Text,          // by code point, case-sensitive
};

struct DeviceColumn {
    ColumnId id;
    const char* header; // UTF-8; also the report's column name
    int width;          // pixels; 0 keeps Qt's default
    CellKind cell;
    SortBy sort;
    bool inReport; // the report has a column for it, in table order
    bool copied;   // Control+C takes its cells (never the tick or the password)
};

// In their order on screen.
inline constexpr DeviceColumn kDeviceColumns[] = {
    {ColumnId::Select, "V", 20, CellKind::Tick, SortBy::Nothing, false, false},
    {ColumnId::Sn, "SN", 150, CellKind::Item, SortBy::Number, true, true},
    {ColumnId::Mac, "MAC", 130, CellKind::Item, SortBy::HexFields, true, true},
    {ColumnId::Ip, "IP", 110, CellKind::Item, SortBy::DecimalFields, true, true},
    {ColumnId::Dhcp, "DHCP", 40, CellKind::Item, SortBy::OnOffUnknown, true, true},
    {ColumnId::Model, "model", 90, CellKind::Item, SortBy::Text, true, true},
    {ColumnId::Version, "version", 80, CellKind::Item, SortBy::Text, true, true},
    {ColumnId::Status, "status", 0, CellKind::Item, SortBy::Text, true, true},
    {ColumnId::Login, "login", 0, CellKind::LoginEdit, SortBy::Nothing, false, true},
    {ColumnId::Password, "pass", 0, CellKind::PasswordEdit, SortBy::Nothing, false, false},
    {ColumnId::Lan, "LAN", 20, CellKind::LanButton, SortBy::Nothing, false, true},
};

inline constexpr int kDeviceColumnCount = static_cast<int>(std::size(kDeviceColumns));

// The place of a column on screen.
constexpr int columnIndex(ColumnId id) {
    for (int i = 0; i < kDeviceColumnCount; ++i) {
        if (kDeviceColumns[i].id == id)
            return i;
    }
    return -1;
}

// How many columns have cells of this kind.
constexpr int columnsOfKind(CellKind cell) {
    int n = 0;
    for (const DeviceColumn& column : kDeviceColumns)
        n += column.cell == cell ? 1 : 0;
    return n;
}

// The column at a place on screen, or null outside the table.
const DeviceColumn* deviceColumn(int index);

// What an Item cell of the column shows for an entry, which the report
// writes and the sort reads as well; empty for the widget columns. Written
// over `out`, so that a redraw of thousands of rows reuses its buffers.
void writeColumnText(ColumnId id, const DeviceFields& fields, std::string& out);
std::string columnText(ColumnId id, const DeviceFields& fields);

// The LAN button's caption, which the copy gives for its cell.
inline constexpr const char* kLanCaption = "⚙";
