#pragma once

#include <QTableWidget>

class Devices;
class QKeyEvent;

// The main window's view of the registry: one row per entry, the row of an
// entry being its tableid. Row widgets are bound to row numbers, not entries,
// and look their entry up when they act. UI thread only.
class DeviceTable : public QTableWidget {
    Q_OBJECT
public:
    enum Column {
        ColSelect = 0,
        ColSn = 1,
        ColMac = 2,
        ColIp = 3,
        ColDhcp = 4,
        ColModel = 5,
        ColVersion = 6,
        ColStatus = 7,
        ColLogin = 8,
        ColPassword = 9,
        ColLan = 10,
        ColumnCount = 11
    };

    explicit DeviceTable(Devices& registry, QWidget* parent = nullptr);
    Q_DISABLE_COPY(DeviceTable)

    // Shows the registry; rebuilds the row widgets only when the entry count
    // differs from the row count.
    void redraw();

    // The window's lock as it applies to the row widgets; also the state new
    // row widgets are made with, and whether header clicks are heeded.
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }

    // The direction the next sort takes is the opposite of the last one.
    bool sortDescending() const { return inv_; }

    // Copies the selected cells as tab-separated text; the table's only key handling.
    void maybeCopyTableData(QKeyEvent* event);

signals:
    // The operator ticked or cleared a row and the registry took it.
    void selectionChanged();
    // The LAN button of row `row` was pressed.
    void lanRequested(int row);

public slots:
    // Header click: column 0 toggles every tick, columns 1-7 sort.
    void trySelectAll(int column);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuildRowWidgets(int rows);
    void sortBy(int column);
    QString cellText(int row, int column) const;

    Devices& registry_;
    bool locked_ = false;
    bool inv_ = false;
};
