#include "device_table.h"

#include <exception>
#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "copy_text.h"
#include "devices.h"
#include "dhcp_text.h"
#include "sort_keys.h"

namespace {

const char* const kHeaders[DeviceTable::ColumnCount] = {
    "V", "SN", "MAC", "IP", "DHCP", "model", "version", "status", "login", "pass", "LAN"};

// Columns whose width is fixed; the others keep Qt's default.
const struct {
    int column;
    int width;
} kWidths[] = {{0, 20}, {1, 150}, {2, 130}, {3, 110}, {4, 40}, {5, 90}, {6, 80}, {10, 20}};

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

DeviceTable::DeviceTable(Devices& registry, QWidget* parent)
    : QTableWidget(0, ColumnCount, parent)
    , registry_(registry) {
    QStringList headers;
    for (const char* h : kHeaders)
        headers << QString::fromUtf8(h);
    setHorizontalHeaderLabels(headers);
    setMinimumWidth(1000);
    setMinimumHeight(300);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (const auto& w : kWidths)
        setColumnWidth(w.column, w.width);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &DeviceTable::trySelectAll);
}

void DeviceTable::redraw() {
    inRedraw = true;
    const int count = static_cast<int>(registry_.size());
    if (count != rowCount()) {
        setRowCount(count);
        rebuildRowWidgets(count);
    }
    for (const auto& dev : registry_.entries()) {
        const DeviceFields f = dev->snapshot();
        const int row = f.tableid;
        setItem(row, ColSn, new QTableWidgetItem(qs(f.sn)));
        setItem(row, ColIp, new QTableWidgetItem(qs(f.ip)));
        setItem(row, ColMac, new QTableWidgetItem(qs(f.mac)));
        setItem(row, ColModel, new QTableWidgetItem(qs(f.model)));
        setItem(row, ColStatus, new QTableWidgetItem(qs(f.status)));
        setItem(row, ColVersion, new QTableWidgetItem(qs(f.fw_ver)));
        if (auto* login = qobject_cast<QLineEdit*>(cellWidget(row, ColLogin)))
            login->setText(qs(f.login));
        if (auto* passw = qobject_cast<QLineEdit*>(cellWidget(row, ColPassword)))
            passw->setText(qs(f.passw));
        if (auto* lan = qobject_cast<QPushButton*>(cellWidget(row, ColLan)))
            lan->setEnabled(!locked_ && f.lan.has_value());
        if (auto* tick = qobject_cast<QCheckBox*>(cellWidget(row, ColSelect)))
            tick->setChecked(f.selected);
        setItem(row, ColDhcp, new QTableWidgetItem(dhcpText(f.lan)));
    }
    inRedraw = false;
}

void DeviceTable::rebuildRowWidgets(int rows) {
    for (int r = 0; r < rows; ++r) {
        auto* tick = new QCheckBox;
        tick->setStyleSheet("QCheckBox::indicator { width: 24px; height: 24px; }");
        tick->setEnabled(!locked_);
        connect(tick, &QCheckBox::stateChanged, this, [this, r](int state) {
            if (registry_.checkClick(r, state))
                emit selectionChanged();
        });
        setCellWidget(r, ColSelect, tick);

        auto* login = new QLineEdit;
        login->setEnabled(!locked_);
        connect(login, &QLineEdit::textChanged, this, [this, r](const QString& text) {
            if (DevicePtr dev = registry_.getDev(r))
                dev->edit([&](DeviceFields& f) { f.login = text.toStdString(); });
        });
        setCellWidget(r, ColLogin, login);

        auto* passw = new QLineEdit;
        passw->setEchoMode(QLineEdit::PasswordEchoOnEdit);
        passw->setEnabled(!locked_);
        connect(passw, &QLineEdit::textChanged, this, [this, r](const QString& text) {
            if (DevicePtr dev = registry_.getDev(r))
                dev->edit([&](DeviceFields& f) { f.passw = text.toStdString(); });
        });
        setCellWidget(r, ColPassword, passw);

        auto* lan = new QPushButton(QString::fromUtf8("⚙"));
        const DevicePtr dev = registry_.getDev(r);
        lan->setEnabled(!locked_ && dev &&
                        dev->read([](const DeviceFields& f) { return f.lan.has_value(); }));
        connect(lan, &QPushButton::clicked, this, [this, r] { emit lanRequested(r); });
        setCellWidget(r, ColLan, lan);
    }
}

void DeviceTable::setLocked(bool locked) {
    for (int r = 0; r < rowCount(); ++r) {
        for (int c : {int(ColSelect), int(ColLogin), int(ColPassword)}) {
            if (QWidget* w = cellWidget(r, c))
                w->setEnabled(!locked);
        }
        if (QWidget* lan = cellWidget(r, ColLan)) {
            const DevicePtr dev = registry_.getDev(r);
            lan->setEnabled(!locked && dev &&
                            dev->read([](const DeviceFields& f) { return f.lan.has_value(); }));
        }
    }
    locked_ = locked;
}

void DeviceTable::trySelectAll(int column) {
    if (locked_)
        return;
    if (column == ColSelect) {
        try {
            registry_.selectAllCheckboxes();
            redraw();
        } catch (const std::exception& e) {
            std::cout << "Select all failed: " << e.what() << std::endl;
        }
        return;
    }
    if (column >= ColSn && column <= ColStatus)
        sortBy(column);
}

void DeviceTable::sortBy(int column) {
    inv_ = !inv_;
    auto order = sortedOrder(registry_.entries(), column, inv_);
    if (!order)
        return;
    registry_.assignTableIds(*order);
    redraw();
}

void DeviceTable::keyPressEvent(QKeyEvent* event) {
    maybeCopyTableData(event);
}

void DeviceTable::maybeCopyTableData(QKeyEvent* event) {
    // Swallow every key: the table has no keyboard handling of its own, and a
    // stray Escape must not close the window.
    event->accept();
    if (event->key() != Qt::Key_C || !(event->modifiers() & Qt::ControlModifier))
        return;
    const QModelIndexList indexes = selectedIndexes();
    if (indexes.isEmpty())
        return;
    QVector<CopiedCell> cells;
    for (const QModelIndex& index : indexes) {
        // The tick says nothing and the password must never leave the window.
        if (index.column() == ColSelect || index.column() == ColPassword)
            continue;
        cells.push_back({index.row(), copiedCellText(cellText(index.row(), index.column()))});
    }
    QApplication::clipboard()->setText(joinCopiedCells(cells));
}

QString DeviceTable::cellText(int row, int column) const {
    if (const QTableWidgetItem* it = item(row, column))
        return it->text();
    QWidget* w = cellWidget(row, column);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    return QString();
}
