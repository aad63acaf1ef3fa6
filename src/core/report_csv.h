#pragma once

#include <vector>

#include <QByteArray>
#include <QTimeZone>

#include "registry/batch_record.h"

// The table as a report for the operator's records: UTF-8 with a byte-order
// mark (spreadsheet programs then read Cyrillic), a header, then one line
// per row in the order given (the table's), columns SN, MAC, IP, DHCP,
// model, version, status, and for the rows of the last batch its kind
// ("poll" or "update"), its end (ISO 8601, local time with its offset) and,
// for an update, the image's file name, platform and the SHA-256 of the
// bytes sent. Never a login or a password.
//
// Fields are quoted as CSV needs (a comma, a quote or a line end), and a
// field that a spreadsheet would take for a formula (it starts with =, +,
// -, @, a tab or a carriage return: texts the cameras choose) is written
// with a leading apostrophe, so that opening the report runs nothing.
#include "registry/device_entry.h"
QByteArray reportCsv(const std::vector<DeviceFields>& rows, const BatchRecord& batch,
                     const QTimeZone& zone = QTimeZone::systemTimeZone());
