#pragma once

#include <vector>

#include <QByteArray>
#include <QTimeZone>

#include "registry/batch_record.h"

// The table as a report for the operator's records: UTF-8 with a byte-order
// mark (spreadsheet programs then read Cyrillic), a header, then one line
// per row in the order given (the table's), the table's columns that say
// something of the camera (SN, MAC, IP, DHCP, model, version, status: those
// marked inReport, with their texts), and for the rows of the last batch its kind
// ("poll" or "update"), its end (ISO 8601, local time with its offset) and,
// for an update, the image's file name, platform and the SHA-256 of the
// bytes sent. Never a login or a password.
//
// Fields are quoted when they hold a comma, a semicolon (what spreadsheets
// in a Russian locale split on), a tab, a quote or a line end; and wherever
// a cell could begin, at the start of a field or after such a separator, a
// formula start (=, +, -, @, a tab or a carriage return: texts the cameras
// choose) gets an apostrophe before it, so that opening the report runs
// nothing whatever separator the spreadsheet splits on.
#include "registry/device_entry.h"
QByteArray reportCsv(const std::vector<DeviceFields>& rows, const BatchRecord& batch,
                     const QTimeZone& zone = QTimeZone::systemTimeZone());
