// The rows of DeviceTable that carry cell widgets: those in view, a margin
// around them and the row holding the keyboard focus. See device_table.h.
//
// A row's widgets sit in their cells as Qt's persistent editors, handed over
// by RowWidgetDelegate: unlike setCellWidget(), opening and closing those
// neither deletes the widget nor lays out and repaints the whole view, so a
// scroll step costs the rows it brings in and no more. cellWidget() finds
// them all the same.

#include <algorithm>
#include <iterator>

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>

#include "registry/devices.h"
#include "views/device_table.h"
#include "views/row_widget_delegate.h"

namespace {

// Rows beyond each edge of the view that keep their widgets, so that a partly
// shown row has them. Each costs a set of widgets at the first draw.
constexpr int kMarginRows = 2;
// Spare sets kept for rows to come, beyond which given-up sets are deleted:
// more than a tall screen's rows in view with both margins.
constexpr std::size_t kMaxSpare = 96;

const char* const kTickStyle = "QCheckBox::indicator { width: 24px; height: 24px; }";

// A row's set holds one widget of each kind, for the one column of its kind.
static_assert(columnsOfKind(CellKind::Tick) == 1 && columnsOfKind(CellKind::LoginEdit) == 1 &&
              columnsOfKind(CellKind::PasswordEdit) == 1 &&
              columnsOfKind(CellKind::LanButton) == 1);

// A row widget that ignores hide() while `moving` is set: a set that goes
// from a row leaving the view straight to a row coming in stays shown, since
// each show of a widget costs a round trip to the X server (Qt asks it where
// the pointer is, to send enter and leave events).
struct Movable {
    bool moving = false;
};

template <class Base>
class RowWidget : public Base, public Movable {
public:
    explicit RowWidget(QWidget* parent)
        : Base(parent) {}

    void setVisible(bool visible) override {
        if (!visible && moving)
            return;
        Base::setVisible(visible);
    }
};

void setMoving(const std::array<QWidget*, 4>& widgets, bool moving) {
    for (QWidget* w : widgets) {
        if (auto* m = dynamic_cast<Movable*>(w))
            m->moving = moving;
    }
}

} // namespace

void DeviceTable::scrollContentsBy(int dx, int dy) {
    QTableWidget::scrollContentsBy(dx, dy);
    if (dy != 0)
        placeRowWidgets();
}

// Runs after every change of size, row count or row heights.
void DeviceTable::updateGeometries() {
    QTableWidget::updateGeometries();
    placeRowWidgets();
}

std::array<QWidget*, 4> DeviceTable::RowWidgets::all() const {
    return {tick, login, passw, lan};
}

QWidget* DeviceTable::RowWidgets::forCell(CellKind cell) const {
    switch (cell) {
    case CellKind::Tick:
        return tick;
    case CellKind::LoginEdit:
        return login;
    case CellKind::PasswordEdit:
        return passw;
    case CellKind::LanButton:
        return lan;
    case CellKind::Item:
        break;
    }
    return nullptr;
}

void DeviceTable::placeRowWidgets() {
    // Placing widgets may scroll or lay out the view, which calls back here.
    if (placing_) {
        placeAgain_ = true;
        return;
    }
    placing_ = true;
    do {
        placeAgain_ = false;
        const int rows = std::min(rowCount(), static_cast<int>(shown_.size()));
        const int height = viewport()->height();
        int first = rowAt(0);
        int last = rowAt(std::max(0, height - 1));
        if (first < 0) {
            // Scrolled past the end after rows went away; Qt scrolls back to
            // the last page at its next layout, so that page is what shows.
            const int perPage = height / std::max(1, verticalHeader()->defaultSectionSize());
            first = std::max(0, rows - 1 - perPage);
            last = rows - 1;
        }
        if (last < 0) // the rows end above the bottom of the view
            last = rows - 1;
        const std::vector<int> wanted = rowsToFurnish(first, last);

        const int keep = focusRow();
        std::vector<int> leaving;
        for (const auto& rowWidgets : widgets_) {
            const int row = rowWidgets.first;
            const bool keeps = std::binary_search(wanted.begin(), wanted.end(), row) ||
                               (row == keep && !shown_[row].hidden);
            if (!keeps || row >= rows)
                leaving.push_back(row);
        }
        std::vector<RowWidgetsPtr> moving;
        for (int row : leaving) {
            RowWidgetsPtr widgets = std::move(widgets_.at(row));
            widgets_.erase(row);
            setMoving(widgets->all(), true);
            closeRowWidgets(*widgets, row);
            moving.push_back(std::move(widgets));
        }
        for (int row : wanted) {
            if (widgets_.count(row) != 0)
                continue;
            RowWidgetsPtr widgets;
            if (!moving.empty()) {
                widgets = std::move(moving.back());
                moving.pop_back();
            } else if (!spare_.empty()) {
                widgets = std::move(spare_.back());
                spare_.pop_back();
            } else {
                widgets = newRowWidgets();
            }
            setMoving(widgets->all(), false);
            giveRowWidgets(std::move(widgets), row);
        }
        // Sets that found no row wait hidden for one, or go.
        for (RowWidgetsPtr& widgets : moving) {
            setMoving(widgets->all(), false);
            if (spare_.size() < kMaxSpare) {
                for (QWidget* w : widgets->all())
                    w->hide();
                spare_.push_back(std::move(widgets));
            } else {
                discardRowWidgets(std::move(widgets));
            }
        }
    } while (placeAgain_);
    placing_ = false;
}

// Rows first to last (those in view) and the margins beyond them, in order;
// hidden rows (the filter's) take no widgets and count for no margin: with
// ten rows shown out of ten thousand, the ten are in view and the others
// cost nothing.
std::vector<int> DeviceTable::rowsToFurnish(int first, int last) const {
    const int rows = std::min(rowCount(), static_cast<int>(shown_.size()));
    std::vector<int> out;
    if (rows <= 0 || last < first)
        return out;
    if (hiddenRows_ == 0) {
        for (int row = std::max(0, first - kMarginRows);
             row <= std::min(rows - 1, last + kMarginRows); ++row)
            out.push_back(row);
        return out;
    }
    auto from = std::lower_bound(visibleRows_.begin(), visibleRows_.end(), first);
    auto to = std::upper_bound(visibleRows_.begin(), visibleRows_.end(), last);
    from -= std::min<std::ptrdiff_t>(kMarginRows, from - visibleRows_.begin());
    to += std::min<std::ptrdiff_t>(kMarginRows, visibleRows_.end() - to);
    for (auto it = from; it != to; ++it) {
        if (*it < rows)
            out.push_back(*it);
    }
    return out;
}

// One row's widgets, wired once: each handler looks its entry up by the row
// the set serves at the moment it runs, and does nothing while it serves none.
DeviceTable::RowWidgetsPtr DeviceTable::newRowWidgets() {
    auto widgets = std::make_unique<RowWidgets>();
    RowWidgets* w = widgets.get();

    w->tick = new RowWidget<QCheckBox>(viewport());
    w->tick->setStyleSheet(kTickStyle);
    connect(w->tick, &QCheckBox::stateChanged, this, [this, w](int state) {
        if (w->row >= 0 && registry_.checkClick(w->row, state))
            emit selectionChanged();
    });

    // What the operator types is kept for the row as well, so that it is
    // there again when the row takes another set of widgets.
    auto typed = [this, w](std::string RowShown::*shownField, std::string DeviceFields::*field) {
        return [this, w, shownField, field](const QString& text) {
            if (w->row < 0)
                return;
            std::string value = text.toStdString();
            if (w->row < static_cast<int>(shown_.size()))
                shown_[w->row].*shownField = value;
            if (DevicePtr dev = registry_.getDev(w->row))
                dev->edit([&](DeviceFields& f) {
                    // A redraw writes the entry's own text back: nothing changes.
                    if (f.*field == value)
                        return;
                    f.*field = std::move(value);
                    f.markOwnPair();
                });
        };
    };
    w->login = new RowWidget<QLineEdit>(viewport());
    connect(w->login, &QLineEdit::textChanged, this, typed(&RowShown::login, &DeviceFields::login));
    w->passw = new RowWidget<QLineEdit>(viewport());
    w->passw->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    connect(w->passw, &QLineEdit::textChanged, this, typed(&RowShown::passw, &DeviceFields::passw));

    w->lan = new RowWidget<QPushButton>(viewport());
    w->lan->setText(QString::fromUtf8(kLanCaption));
    connect(w->lan, &QPushButton::clicked, this, [this, w] {
        if (w->row >= 0)
            emit lanRequested(w->row);
    });

    // As for a cell widget: focus in a row widget makes its cell current.
    for (QWidget* x : w->all())
        x->installEventFilter(this);
    return widgets;
}

// Fills the set with what the row shows, as the redraw would have made it,
// and puts it in the row's cells.
void DeviceTable::giveRowWidgets(RowWidgetsPtr widgets, int row) {
    RowWidgets& w = *widgets;
    const RowShown& s = shown_[row];
    w.row = -1; // filling it must not reach any entry
    w.tick->setEnabled(!locked_);
    w.tick->setChecked(s.selected);
    w.login->setEnabled(!locked_);
    w.login->setText(QString::fromStdString(s.login));
    w.passw->setEnabled(!locked_);
    w.passw->setText(QString::fromStdString(s.passw));
    w.lan->setEnabled(!locked_ && s.hasLan);
    w.row = row;

    for (int column = 0; column < ColumnCount; ++column) {
        QWidget* widget = w.forCell(kDeviceColumns[column].cell);
        if (!widget)
            continue;
        rowWidgetDelegate_->offer(widget);
        QAbstractItemView::openPersistentEditor(model()->index(row, column));
        rowWidgetDelegate_->offer(nullptr);
    }
    // Qt selects an editor's whole text when it opens one; a cell shows none.
    w.login->deselect();
    w.passw->deselect();
    keepTabOrder(w);
    widgets_.emplace(row, std::move(widgets));
}

// Takes the set out of the row's cells; Qt hides them unless the set moves.
void DeviceTable::closeRowWidgets(RowWidgets& widgets, int row) {
    widgets.row = -1;
    for (int column = 0; column < ColumnCount; ++column) {
        if (kDeviceColumns[column].cell != CellKind::Item)
            QAbstractItemView::closePersistentEditor(model()->index(row, column));
    }
}

// A change of the row count makes every row's widgets anew.
void DeviceTable::dropAllRowWidgets() {
    for (auto& [row, widgets] : widgets_) {
        closeRowWidgets(*widgets, row);
        discardRowWidgets(std::move(widgets));
    }
    widgets_.clear();
    for (RowWidgetsPtr& widgets : spare_)
        discardRowWidgets(std::move(widgets));
    spare_.clear();
}

// The handlers hold the set, which goes now; the widgets go at Qt's next
// chance, since one of them may be inside its own signal.
void DeviceTable::discardRowWidgets(RowWidgetsPtr widgets) {
    for (QWidget* w : widgets->all()) {
        disconnect(w, nullptr, this, nullptr);
        w->hide();
        w->deleteLater();
    }
}

// The window's focus chain holds the row widgets in row order, as when every
// row had its widgets made at once. Tab within the table goes nowhere (the
// table takes every key for its copy handling); the order counts when focus
// comes in from the window's buttons. Each set goes after the row above, or
// before the row below, or at the end of the chain.
void DeviceTable::keepTabOrder(const RowWidgets& w) {
    const auto next = widgets_.lower_bound(w.row);
    QWidget* before = nullptr;
    if (next != widgets_.begin()) {
        before = std::prev(next)->second->lan;
    } else if (next != widgets_.end()) {
        before = next->second->tick->previousInFocusChain();
    } else {
        before = window()->previousInFocusChain();
    }
    const QWidget* own[] = {w.tick, w.login, w.passw, w.lan};
    while (before && std::find(std::begin(own), std::end(own), before) != std::end(own))
        before = before->previousInFocusChain();
    if (before)
        QWidget::setTabOrder(before, w.tick);
    QWidget::setTabOrder(w.tick, w.login);
    QWidget::setTabOrder(w.login, w.passw);
    QWidget::setTabOrder(w.passw, w.lan);
}

// The row whose widget has the window's keyboard focus keeps its widgets
// while scrolled away, so that an edit in progress goes on undisturbed.
int DeviceTable::focusRow() const {
    const QWidget* focus = window()->focusWidget();
    if (!focus || focus->parentWidget() != viewport())
        return -1;
    for (const auto& [row, w] : widgets_) {
        if (focus == w->tick || focus == w->login || focus == w->passw || focus == w->lan)
            return row;
    }
    return -1;
}
