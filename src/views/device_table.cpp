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
#include "registry/batch_record.h"
#include "registry/devices.h"
#include "views/copy_text.h"
#include "views/row_widget_delegate.h"
#include "views/sort_keys.h"
#include "views/status_tint.h"

namespace {

// Each Item column's place in RowShown::texts; -1 for the widget columns.
constexpr std::array<int, kDeviceColumnCount> kItemSlot = [] {
    std::array<int, kDeviceColumnCount> places{};
    int next = 0;
    for (int column = 0; column < kDeviceColumnCount; ++column)
        places[column] = kDeviceColumns[column].cell == CellKind::Item ? next++ : -1;
    return places;
}();

constexpr unsigned bit(int column) {
    return 1u << column;
}
static_assert(kDeviceColumnCount <= 32, "a redraw notes changed columns in one unsigned");

constexpr unsigned kAllItems = [] {
    unsigned bits = 0;
    for (int column = 0; column < kDeviceColumnCount; ++column)
        bits |= kItemSlot[column] >= 0 ? bit(column) : 0;
    return bits;
}();

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The columns the filter searches, in RowShown::texts.
constexpr std::array<ColumnId, 6> kSearched{ColumnId::Ip,    ColumnId::Sn,      ColumnId::Mac,
                                            ColumnId::Model, ColumnId::Version, ColumnId::Status};

constexpr int kStatusSlot = kItemSlot[columnIndex(ColumnId::Status)];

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
    for (const DeviceColumn& column : kDeviceColumns)
        headers << QString::fromUtf8(column.header);
    setHorizontalHeaderLabels(headers);
    setMinimumWidth(1000);
    setMinimumHeight(300);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int column = 0; column < kDeviceColumnCount; ++column) {
        const DeviceColumn& c = kDeviceColumns[column];
        if (c.width > 0)
            setColumnWidth(column, c.width);
        if (c.cell != CellKind::Item)
            setItemDelegateForColumn(column, rowWidgetDelegate_);
    }
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &DeviceTable::trySelectAll);
    makeTints();
    updateSummary();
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
    applyFilter();
    for (const auto& rowWidgets : widgets_)
        refreshRowWidgets(rowWidgets.first);
    placeRowWidgets();
    updateSummary();
    inRedraw = false;
}

void DeviceTable::setFilter(const QString& text, bool failedOnly) {
    filter_.set(text, failedOnly);
    applyFilter();
    placeRowWidgets();
    updateSummary();
}

// Shows or hides every row as the filter says, and counts what it shows.
void DeviceTable::applyFilter() {
    const bool active = filter_.active();
    int shown = 0;
    int hiddenSelected = 0;
    bool changed = false;
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        RowShown& s = shown_[row];
        bool hide = false;
        if (active) {
            if (s.haystackStale) {
                QString texts[kSearched.size()];
                for (std::size_t i = 0; i < kSearched.size(); ++i)
                    texts[i] = qs(s.texts[kItemSlot[columnIndex(kSearched[i])]]);
                s.haystack = RowFilter::haystackOf(texts, static_cast<int>(kSearched.size()));
                s.haystackStale = false;
            }
            hide = !filter_.matches(s.haystack, s.failed);
        }
        if (hide != s.hidden) {
            setRowHidden(row, hide);
            s.hidden = hide;
            changed = true;
        }
        shown += hide ? 0 : 1;
        hiddenSelected += hide && s.selected ? 1 : 0;
    }
    hiddenRows_ = static_cast<int>(shown_.size()) - shown;
    if (changed || visibleRows_.size() != static_cast<std::size_t>(shown)) {
        visibleRows_.clear();
        if (hiddenRows_ > 0) {
            visibleRows_.reserve(static_cast<std::size_t>(shown));
            for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
                if (!shown_[row].hidden)
                    visibleRows_.push_back(row);
            }
        }
    }
    counts_.filtered = active;
    counts_.shown = shown;
    counts_.hiddenSelected = hiddenSelected;
}

void DeviceTable::updateSummary() {
    const QString text = summaryText(counts_);
    if (text == summary_)
        return;
    summary_ = text;
    emit summaryChanged(summary_);
}

void DeviceTable::selectAllShown() {
    std::vector<DevicePtr> rows;
    rows.reserve(shown_.size());
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        if (shown_[row].hidden)
            continue;
        if (DevicePtr dev = registry_.getDev(row))
            rows.push_back(std::move(dev));
    }
    registry_.selectAllCheckboxes(rows);
    redraw();
}

// Pale tints for the three outcomes that have one, from the palette in force.
void DeviceTable::makeTints() {
    for (StatusOutcome outcome : {StatusOutcome::Neutral, StatusOutcome::Reached,
                                  StatusOutcome::Failed, StatusOutcome::Working}) {
        const QColor tint = statusTint(outcome, palette());
        tints_[static_cast<std::size_t>(outcome)] = tint.isValid() ? QBrush(tint) : QBrush();
    }
}

// The status cell takes its row's tint when the outcome changed (or the
// item is new: `tinted` then says Neutral and a new item has none).
void DeviceTable::tintStatus(int row, QTableWidgetItem& item) {
    RowShown& s = shown_[row];
    const StatusOutcome outcome = statusOutcome(s.state);
    if (outcome == s.tinted)
        return;
    s.tinted = outcome;
    if (outcome == StatusOutcome::Neutral)
        item.setData(Qt::BackgroundRole, QVariant());
    else
        item.setBackground(tints_[static_cast<std::size_t>(outcome)]);
}

void DeviceTable::changeEvent(QEvent* event) {
    QTableWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // A light or dark palette chosen while the program runs.
    makeTints();
    const int column = columnIndex(ColumnId::Status);
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        QTableWidgetItem* it = item(row, column);
        if (!it)
            continue;
        shown_[row].tinted = StatusOutcome::Neutral;
        it->setData(Qt::BackgroundRole, QVariant());
        tintStatus(row, *it);
    }
}

// Brings shown_ up to date with the registry under one hold of its lock and
// lists the rows whose item texts changed, with the columns that did.
std::vector<std::pair<int, unsigned>> DeviceTable::takeRegistryPicture() {
    std::vector<std::pair<int, unsigned>> changed;
    std::vector<char> seen(shown_.size(), 0);
    std::string text; // one buffer for every cell: most texts have not changed
    // The rule of "Выбрать неудачные", for the filter "Только неудачные".
    const int lastId = lastBatch().id;
    TableCounts counts;
    registry_.readAll([&](const DeviceFields& f) {
        const int row = f.tableid;
        // An entry inserted by another thread after the row count was set
        // shows at the redraw its inserter asks for.
        if (row < 0 || row >= static_cast<int>(shown_.size()) || seen[row])
            return;
        seen[row] = 1;
        RowShown& s = shown_[row];
        s.state = f.status.state();
        s.failed = failedIn(f, lastId);
        ++counts.devices;
        counts.selected += f.selected ? 1 : 0;
        ++counts.byState[static_cast<std::size_t>(s.state)];
        unsigned columns = s.hasItems ? 0 : kAllItems;
        s.hasItems = true;
        for (int column = 0; column < kDeviceColumnCount; ++column) {
            const int slot = kItemSlot[column];
            if (slot < 0)
                continue;
            writeColumnText(kDeviceColumns[column].id, f, text);
            if (s.texts[slot] == text)
                continue;
            s.texts[slot].swap(text);
            columns |= bit(column);
            s.haystackStale = true;
            // Another address: the row shows another entry now.
            s.otherDevice = s.otherDevice || kDeviceColumns[column].id == ColumnId::Ip;
        }
        s.selected = f.selected;
        s.hasLan = f.lan.has_value();
        take(s.login, f.login);
        take(s.passw, f.passw);
        if (columns)
            changed.emplace_back(row, columns);
    });
    counts_ = counts;
    return changed;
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
            for (int column = 0; column < ColumnCount; ++column) {
                if (!(columns & bit(column)))
                    continue;
                const std::string* source = &s.texts[kItemSlot[column]];
                if (!lastSource[column] || *lastSource[column] != *source) {
                    lastText[column] = qs(*source);
                    lastSource[column] = source;
                }
                QTableWidgetItem* it = item(row, column);
                if (it) {
                    it->setText(lastText[column]);
                } else {
                    it = new QTableWidgetItem(lastText[column]);
                    setItem(row, column, it);
                    if (kItemSlot[column] == kStatusSlot)
                        shown_[row].tinted = StatusOutcome::Neutral;
                }
                if (kItemSlot[column] == kStatusSlot)
                    tintStatus(row, *it);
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
    const DeviceColumn* c = deviceColumn(column);
    if (!c)
        return;
    if (c->cell == CellKind::Tick) {
        try {
            selectAllShown();
        } catch (const std::exception& e) {
            logLine(std::string("Select all failed: ") + e.what());
        }
        return;
    }
    if (c->sort != SortBy::Nothing)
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
    // For the ticked rows whose update changed their settings.
    QAction* restore = menu->addAction("Восстановить настройки");
    restore->setEnabled(!locked_ && tickedRowNeedsRestore());
    connect(restore, &QAction::triggered, this, &DeviceTable::restoreSettingsRequested);
    QAction* copy = menu->addAction("Копировать");
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, &DeviceTable::copySelection);
    QAction* report = menu->addAction("Сохранить отчёт…");
    connect(report, &QAction::triggered, this, &DeviceTable::saveReportRequested);
    // The rows' credentials, like their ticks, change only while the
    // controls are free: a batch reads them as it opens its links.
    QAction* credentials = menu->addAction("Логин и пароль…");
    credentials->setEnabled(!locked_ && counts_.selected > 0);
    connect(credentials, &QAction::triggered, this, &DeviceTable::credentialsRequested);
    QAction* list = menu->addAction("Список паролей…");
    list->setEnabled(!locked_);
    connect(list, &QAction::triggered, this, &DeviceTable::credentialListRequested);
    return menu;
}

bool DeviceTable::tickedRowNeedsRestore() const {
    bool needed = false;
    registry_.readAll([&](const DeviceFields& f) { needed = needed || tickedForRestore(f); });
    return needed;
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
        if (!copiesColumn(index.column()))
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
    const DeviceColumn* c = deviceColumn(column);
    if (w || !c || row < 0 || row >= static_cast<int>(shown_.size()))
        return QString();
    switch (c->cell) {
    case CellKind::LoginEdit:
        return qs(shown_[row].login);
    case CellKind::LanButton:
        return QString::fromUtf8(kLanCaption);
    case CellKind::Item:
    case CellKind::Tick:
    case CellKind::PasswordEdit:
        break;
    }
    return QString();
}
