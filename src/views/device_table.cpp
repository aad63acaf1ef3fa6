#include "views/device_table.h"

#include <algorithm>
#include <exception>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>

#include "base/log.h"
#include "registry/devices.h"
#include "registry/dhcp_text.h"
#include "views/copy_text.h"
#include "views/row_widget_delegate.h"
#include "views/sort_keys.h"

namespace {

const char* const kHeaders[DeviceTable::ColumnCount] = {
    "V", "SN", "MAC", "IP", "DHCP", "model", "version", "status", "login", "pass", "LAN"};

// Columns whose width is fixed; the others keep Qt's default.
const struct {
    int column;
    int width;
} kWidths[] = {{0, 20}, {1, 150}, {2, 130}, {3, 110}, {4, 40}, {5, 90}, {6, 80}, {10, 20}};

// The item columns in the order a redraw fills them.
const int kItemColumns[] = {DeviceTable::ColSn,    DeviceTable::ColIp,     DeviceTable::ColMac,
                            DeviceTable::ColModel, DeviceTable::ColStatus, DeviceTable::ColVersion,
                            DeviceTable::ColDhcp};

constexpr unsigned bit(int column) {
    return 1u << column;
}
constexpr unsigned kAllItems = bit(DeviceTable::ColSn) | bit(DeviceTable::ColIp) |
                               bit(DeviceTable::ColMac) | bit(DeviceTable::ColModel) |
                               bit(DeviceTable::ColStatus) | bit(DeviceTable::ColVersion) |
                               bit(DeviceTable::ColDhcp);

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Copies `from` into `to` when they differ and tells whether they did.
template <class T>
bool take(T& to, const T& from) {
    if (to == from)
        return false;
    to = from;
    return true;
}

} // namespace

DeviceTable::DeviceTable(Devices& registry, QWidget* parent)
    : QTableWidget(0, ColumnCount, parent)
    , registry_(registry)
    , rowWidgetDelegate_(new RowWidgetDelegate(this)) {
    QStringList headers;
    for (const char* h : kHeaders)
        headers << QString::fromUtf8(h);
    setHorizontalHeaderLabels(headers);
    setMinimumWidth(1000);
    setMinimumHeight(300);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (const auto& w : kWidths)
        setColumnWidth(w.column, w.width);
    for (int column : {int(ColSelect), int(ColLogin), int(ColPassword), int(ColLan)})
        setItemDelegateForColumn(column, rowWidgetDelegate_);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &DeviceTable::trySelectAll);
}

void DeviceTable::redraw() {
    inRedraw = true;
    const int count = static_cast<int>(registry_.size());
    if (count != rowCount()) {
        // Every row's widgets are made anew, bound to their row numbers.
        dropAllRowWidgets();
        shown_.resize(count);
        setRowCount(count);
    }
    writeItems(takeRegistryPicture());
    for (const auto& rowWidgets : widgets_)
        refreshRowWidgets(rowWidgets.first);
    placeRowWidgets();
    inRedraw = false;
}

// Brings shown_ up to date with the registry under one hold of its lock and
// lists the rows whose item texts changed, with the columns that did.
std::vector<std::pair<int, unsigned>> DeviceTable::takeRegistryPicture() {
    std::vector<std::pair<int, unsigned>> changed;
    std::vector<char> seen(shown_.size(), 0);
    registry_.readAll([&](const DeviceFields& f) {
        const int row = f.tableid;
        // An entry inserted by another thread after the row count was set
        // shows at the redraw its inserter asks for.
        if (row < 0 || row >= static_cast<int>(shown_.size()) || seen[row])
            return;
        seen[row] = 1;
        RowShown& s = shown_[row];
        unsigned columns = s.hasItems ? 0 : kAllItems;
        s.hasItems = true;
        columns |= take(s.sn, f.sn) ? bit(ColSn) : 0;
        const bool otherDevice = take(s.ip, f.ip);
        s.otherDevice = s.otherDevice || otherDevice;
        columns |= otherDevice ? bit(ColIp) : 0;
        columns |= take(s.mac, f.mac) ? bit(ColMac) : 0;
        columns |= take(s.model, f.model) ? bit(ColModel) : 0;
        columns |= take(s.status, f.status) ? bit(ColStatus) : 0;
        columns |= take(s.fwVer, f.fw_ver) ? bit(ColVersion) : 0;
        columns |= take(s.dhcp, QString::fromStdString(dhcpText(f.lan))) ? bit(ColDhcp) : 0;
        s.selected = f.selected;
        s.hasLan = f.lan.has_value();
        take(s.login, f.login);
        take(s.passw, f.passw);
        if (columns)
            changed.emplace_back(row, columns);
    });
    return changed;
}

// The std::string behind an item column of a row; DHCP has a QString.
const std::string* DeviceTable::RowShown::text(int column) const {
    switch (column) {
    case ColSn:
        return &sn;
    case ColIp:
        return &ip;
    case ColMac:
        return &mac;
    case ColModel:
        return &model;
    case ColStatus:
        return &status;
    case ColVersion:
        return &fwVer;
    default:
        return nullptr;
    }
}

// An item keeps its place and takes the new text: the cell shows the same as
// with a new item, and a text that did not change costs nothing. The model's
// signal per item is held back for one over all changed rows: a first draw of
// thousands of rows spent most of its time in them. Rows next to each other
// mostly share their model, version and status, and then share the QString
// too, which saves an allocation per cell.
void DeviceTable::writeItems(const std::vector<std::pair<int, unsigned>>& changed) {
    if (changed.empty())
        return;
    int top = changed.front().first;
    int bottom = top;
    {
        const QSignalBlocker quiet(model());
        const std::string* lastSource[ColumnCount] = {};
        QString lastText[ColumnCount];
        for (const auto& [row, columns] : changed) {
            top = std::min(top, row);
            bottom = std::max(bottom, row);
            const RowShown& s = shown_[row];
            for (int column : kItemColumns) {
                if (!(columns & bit(column)))
                    continue;
                const std::string* source = s.text(column);
                if (!source) {
                    lastText[column] = s.dhcp;
                } else if (!lastSource[column] || *lastSource[column] != *source) {
                    lastText[column] = qs(*source);
                    lastSource[column] = source;
                }
                if (QTableWidgetItem* it = item(row, column))
                    it->setText(lastText[column]);
                else
                    setItem(row, column, new QTableWidgetItem(lastText[column]));
            }
        }
    }
    emit model()->dataChanged(model()->index(top, 0), model()->index(bottom, ColumnCount - 1));
}

// The login and password edits show the entry's values; the LAN button and
// the tick follow the entry. A tick changed here does not reach the registry
// (inRedraw). An edit that shows its text already is left alone, and so is
// one the operator is typing in while its row still shows the same device:
// redraws come while the controls are free (the check after an update), and
// setting the text again would move the cursor to the end every time.
void DeviceTable::refreshRowWidgets(int row) {
    RowShown& s = shown_[row];
    const RowWidgets& w = *widgets_.at(row);
    const bool sameDevice = !s.otherDevice;
    s.otherDevice = false;
    for (const auto& [edit, text] : {std::pair(w.login, &s.login), std::pair(w.passw, &s.passw)}) {
        const QString value = qs(*text);
        if (edit->text() == value || (sameDevice && edit->hasFocus()))
            continue;
        edit->setText(value);
    }
    w.lan->setEnabled(!locked_ && s.hasLan);
    w.tick->setChecked(s.selected);
}

void DeviceTable::setLocked(bool locked) {
    readLanObjects();
    for (const auto& [row, w] : widgets_) {
        w->tick->setEnabled(!locked);
        w->login->setEnabled(!locked);
        w->passw->setEnabled(!locked);
        w->lan->setEnabled(!locked && shown_[row].hasLan);
    }
    locked_ = locked;
}

// Whether the entry in each row holds a LAN object now, for every row: the
// rows without widgets take it up when they scroll into view.
void DeviceTable::readLanObjects() {
    std::vector<char> seen(shown_.size(), 0);
    registry_.readAll([&](const DeviceFields& f) {
        const int row = f.tableid;
        if (row < 0 || row >= static_cast<int>(shown_.size()) || seen[row])
            return;
        seen[row] = 1;
        shown_[row].hasLan = f.lan.has_value();
    });
}

void DeviceTable::trySelectAll(int column) {
    if (locked_)
        return;
    if (column == ColSelect) {
        try {
            registry_.selectAllCheckboxes();
            redraw();
        } catch (const std::exception& e) {
            logLine(std::string("Select all failed: ") + e.what());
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
    // The table takes every key, so the Menu key opens the menu here.
    if (event->key() == Qt::Key_Menu) {
        event->accept();
        const QRect cell = visualRect(currentIndex());
        const QPoint at = cell.isValid() ? cell.center() : QPoint(0, 0);
        contextMenu()->exec(viewport()->mapToGlobal(at));
        return;
    }
    maybeCopyTableData(event);
}

void DeviceTable::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    contextMenu()->exec(event->globalPos());
}

std::unique_ptr<QMenu> DeviceTable::contextMenu() {
    auto menu = std::make_unique<QMenu>(this);
    QAction* failed = menu->addAction("Выбрать неудачные");
    failed->setEnabled(!locked_ && failedSelectable_ && failedSelectable_());
    connect(failed, &QAction::triggered, this, &DeviceTable::selectFailedRequested);
    // Ticks belong to the operator only while the controls are free.
    QAction* none = menu->addAction("Снять выбор");
    none->setEnabled(!locked_);
    connect(none, &QAction::triggered, this, &DeviceTable::unselectAllRequested);
    QAction* copy = menu->addAction("Копировать");
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, &DeviceTable::copySelection);
    QAction* report = menu->addAction("Сохранить отчёт…");
    connect(report, &QAction::triggered, this, &DeviceTable::saveReportRequested);
    return menu;
}

void DeviceTable::maybeCopyTableData(QKeyEvent* event) {
    // Swallow every key: the table has no keyboard handling of its own, and a
    // stray Escape must not close the window.
    event->accept();
    if (event->key() != Qt::Key_C || !(event->modifiers() & Qt::ControlModifier))
        return;
    copySelection();
}

void DeviceTable::copySelection() {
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

// A row without widgets gives what its widgets would show.
QString DeviceTable::cellText(int row, int column) const {
    if (const QTableWidgetItem* it = item(row, column))
        return it->text();
    QWidget* w = cellWidget(row, column);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (w || row < 0 || row >= static_cast<int>(shown_.size()))
        return QString();
    if (column == ColLogin)
        return qs(shown_[row].login);
    if (column == ColLan)
        return QString::fromUtf8(kLanCaption);
    return QString();
}
