#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QBrush>
#include <QTableWidget>

#include "registry/device_columns.h"
#include "views/row_filter.h"
#include "views/table_summary.h"

class Devices;
class QCheckBox;
class QContextMenuEvent;
class QMenu;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class RowWidgetDelegate;

// The main window's view of the registry: one row per entry, the row of an
// entry being its tableid. Row widgets are bound to row numbers, not entries,
// and look their entry up when they act. UI thread only.
//
// Only the rows in view, a few rows around them and the row holding the
// keyboard focus carry their four cell widgets; a row that scrolls into view
// takes a set of widgets that another row gave up when it scrolled away. Qt
// walks every cell widget on each repaint and each scroll, so widgets in
// every row of a long list made drawing, locking and scrolling cost in
// proportion to the whole list. What a row's widgets show is kept per row
// (`RowShown`), so a row that scrolls back shows what it would have shown had
// its widgets stayed: the tick and LAN state of the last redraw or lock
// change, and the login and password as last written by a redraw or typed by
// the operator. A redraw that changes the row count still makes every row's
// widgets anew.
class DeviceTable : public QTableWidget {
    Q_OBJECT
public:
    // The places of the columns, as kDeviceColumns has them.
    static constexpr int ColSelect = columnIndex(ColumnId::Select);
    static constexpr int ColSn = columnIndex(ColumnId::Sn);
    static constexpr int ColMac = columnIndex(ColumnId::Mac);
    static constexpr int ColIp = columnIndex(ColumnId::Ip);
    static constexpr int ColDhcp = columnIndex(ColumnId::Dhcp);
    static constexpr int ColModel = columnIndex(ColumnId::Model);
    static constexpr int ColVersion = columnIndex(ColumnId::Version);
    static constexpr int ColStatus = columnIndex(ColumnId::Status);
    static constexpr int ColLogin = columnIndex(ColumnId::Login);
    static constexpr int ColPassword = columnIndex(ColumnId::Password);
    static constexpr int ColLan = columnIndex(ColumnId::Lan);
    static constexpr int ColumnCount = kDeviceColumnCount;

    explicit DeviceTable(Devices& registry, QWidget* parent = nullptr);
    Q_DISABLE_COPY(DeviceTable)

    // Shows the registry; rebuilds the row widgets only when the entry count
    // differs from the row count. Rows the filter does not let through are
    // hidden; the summary follows.
    void redraw();

    // What the filter row lets through (see RowFilter); the rows are shown
    // or hidden at once. Hidden rows keep their tick and everything else,
    // and a batch acts on them as before.
    void setFilter(const QString& text, bool failedOnly);
    // "Выбрать всё" on the rows shown: when every one of them is ticked they
    // are unticked, otherwise every one is ticked; hidden rows keep theirs.
    void selectAllShown();
    // The summary line as of the last redraw or filter change.
    const QString& summary() const { return summary_; }
    const TableCounts& counts() const { return counts_; }

    // The window's lock as it applies to the row widgets; also the state new
    // row widgets are made with, and whether header clicks are heeded.
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }

    // The direction the next sort takes is the opposite of the last one.
    bool sortDescending() const { return inv_; }

    // Copies the selected cells as tab-separated text; the table's only key handling.
    void maybeCopyTableData(QKeyEvent* event);
    // The same copy, without a key.
    void copySelection();

    // The context menu (right click, or the Menu key): "Выбрать неудачные",
    // "Снять выбор", "Восстановить настройки", "Копировать", "Сохранить
    // отчёт…", "Логин и пароль…" (for the ticked rows), "Список паролей…",
    // each enabled as things stand now. Its actions emit the requests below
    // or copy at once.
    std::unique_ptr<QMenu> contextMenu();
    // Whether failed rows can be selected now: the window knows (a finished
    // batch, free controls). Unset: never.
    void setFailedSelectable(std::function<bool()> test) { failedSelectable_ = std::move(test); }

signals:
    // The operator ticked or cleared a row and the registry took it.
    void selectionChanged();
    // The summary line changed.
    void summaryChanged(const QString& text);
    // The LAN button of row `row` was pressed.
    void lanRequested(int row);
    // The context menu's requests, for the window.
    void selectFailedRequested();
    void unselectAllRequested();
    void saveReportRequested();
    void restoreSettingsRequested();
    void credentialsRequested();
    void credentialListRequested();

public slots:
    // Header click: the tick column toggles every tick, a column with a sort
    // order sorts, the others do nothing.
    void trySelectAll(int column);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;

private:
    static constexpr int kItemColumnCount = columnsOfKind(CellKind::Item);

    // What row r's widgets show, or would show if it had them.
    struct RowShown {
        bool hasItems = false; // the text items of this row have been made
        std::array<std::string, kItemColumnCount> texts; // of the Item columns, in order
        bool selected = false;
        bool hasLan = false;
        std::string login, passw;
        bool otherDevice = false; // the row shows another entry since its widgets were filled
        DeviceState state = DeviceState::New;
        StatusOutcome tinted = StatusOutcome::Neutral; // the status cell's background
        bool failed = false;                           // did not reach the last batch's goal
        bool hidden = false;                           // by the filter
        bool haystackStale = true;
        QString haystack; // RowFilter::haystackOf the searched columns
    };
    // One row's widgets. Their handlers act for `row` as it is when they
    // run; -1 while the set is being filled or lies spare.
    struct RowWidgets {
        int row = -1;
        QCheckBox* tick = nullptr;
        QLineEdit* login = nullptr;
        QLineEdit* passw = nullptr;
        QPushButton* lan = nullptr;

        std::array<QWidget*, 4> all() const;   // in column order
        QWidget* forCell(CellKind cell) const; // null for an Item cell
    };
    using RowWidgetsPtr = std::unique_ptr<RowWidgets>;

    // Redraw steps; see device_table.cpp.
    std::vector<std::pair<int, unsigned>> takeRegistryPicture();
    void writeItems(const std::vector<std::pair<int, unsigned>>& changed);
    void refreshRowWidgets(int row);
    void readLanObjects();
    void applyFilter();
    void updateSummary();
    void tintStatus(int row, QTableWidgetItem& item);
    void makeTints();

    // Row widgets; see device_table_rows.cpp.
    void placeRowWidgets();
    RowWidgetsPtr newRowWidgets();
    void giveRowWidgets(RowWidgetsPtr widgets, int row);
    void closeRowWidgets(RowWidgets& widgets, int row);
    void dropAllRowWidgets();
    void discardRowWidgets(RowWidgetsPtr widgets);
    void keepTabOrder(const RowWidgets& widgets);
    int focusRow() const;

    // The rows in view with their margins, skipping hidden rows.
    std::vector<int> rowsToFurnish(int first, int last) const;

    bool tickedRowNeedsRestore() const;

    void sortBy(int column);
    QString cellText(int row, int column) const;

    Devices& registry_;
    bool locked_ = false;
    bool inv_ = false;
    RowWidgetDelegate* rowWidgetDelegate_;
    std::vector<RowShown> shown_;          // by row
    std::map<int, RowWidgetsPtr> widgets_; // rows that carry widgets now
    std::vector<RowWidgetsPtr> spare_;     // sets no row holds
    bool placing_ = false;
    bool placeAgain_ = false;
    std::function<bool()> failedSelectable_;
    RowFilter filter_;
    std::vector<int> visibleRows_; // in order, kept while some row is hidden
    int hiddenRows_ = 0;
    TableCounts counts_;
    QString summary_;
    std::array<QBrush, 4> tints_; // by StatusOutcome
};
