// The device table without the window: header-click sorting, the row widgets
// after a sort, and Control+C copying read back from the clipboard.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include "camera/camera_objects.h"
#include "registry/devices.h"
#include "views/device_table.h"
#include "views/sort_keys.h"

namespace {

// Marks cases where the key must not touch the clipboard, as opposed to an empty expected text,
// where the copy must empty it.
const QString kUnchanged = "<unchanged>";

// Sets the field that `column` sorts by; DHCP takes "true", "false", "1", "null"
// or "none" (no LAN object).
void setSortField(DeviceFields& f, int column, const QString& value) {
    const std::string v = value.toStdString();
    switch (column) {
    case DeviceTable::ColSn:
        f.sn = v;
        break;
    case DeviceTable::ColMac:
        f.mac = v;
        break;
    case DeviceTable::ColDhcp:
        if (value == "true")
            storeLan(f, Json{{"dhcpEnabled", true}});
        else if (value == "false")
            storeLan(f, Json{{"dhcpEnabled", false}});
        else if (value == "null")
            storeLan(f, Json{{"dhcpEnabled", nullptr}});
        else if (value == "1")
            storeLan(f, Json{{"dhcpEnabled", 1}});
        break;
    case DeviceTable::ColModel:
        f.model = v;
        break;
    case DeviceTable::ColVersion:
        f.fw_ver = v;
        break;
    case DeviceTable::ColStatus:
        // The status is a state; the case names it by the text it shows.
        for (int state = 0; state <= static_cast<int>(DeviceState::FlashError); ++state) {
            if (statusText(static_cast<DeviceState>(state)) == v)
                f.status = static_cast<DeviceState>(state);
        }
        QVERIFY2(statusText(f.status) == v, qPrintable(value));
        break;
    default:
        break;
    }
}

// Which inserted entry (by index) each row shows, read from the IP column.
QList<int> rowOrder(const DeviceTable& table, const QStringList& ips) {
    // For example {2, 0, 1} means that the entry inserted third is in the top row. An address that
    // is not in the list gives -1.
    QList<int> order;
    for (int r = 0; r < table.rowCount(); ++r)
        order << ips.indexOf(table.item(r, DeviceTable::ColIp)->text());
    return order;
}

} // namespace

// The tests build their own registry and table as locals, with the registry first so that it
// outlives the table that refers to it. Most call trySelectAll() directly, the function behind a
// header click.
class TableTest : public QObject {
    Q_OBJECT
private slots:
    void init();

    void sortCases_data();
    void sortCases();
    void directionSharedAcrossColumns();
    void failedSortStillFlipsDirection();
    void headerClicksIgnoredWhileLocked();
    void headerColumnZeroTogglesTicks();
    void headerClickThroughTheHeader();
    void widgetsActOnEntryNowInTheirRow();
    void bigSerialsCompareByValue();

    void headersAndWidths();

    void copyCases_data();
    void copyCases();
    void keysOtherThanCopyAreSwallowed();
};

void TableTest::init() {
    // The flag is shared between tests, so one that ended early must not affect the next.
    inRedraw = false;
}

void TableTest::sortCases_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<QList<int>>("descending");
    QTest::addColumn<QList<int>>("ascending");

    const QStringList ips3 = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    const QList<int> kept = {0, 1, 2};
    QTest::newRow("SN by value, empty is 0")
        << int(DeviceTable::ColSn) << QStringList{"", "9", "10"} << ips3 << QList<int>{2, 1, 0}
        << QList<int>{0, 1, 2};
    QTest::newRow("SN 007 equals 7, stable both ways")
        << int(DeviceTable::ColSn) << QStringList{"007", "7", "3"} << ips3 << QList<int>{0, 1, 2}
        << QList<int>{2, 0, 1};
    QTest::newRow("SN sign and white space")
        << int(DeviceTable::ColSn) << QStringList{" 42 ", "+41", "-1"} << ips3
        << QList<int>{0, 1, 2} << QList<int>{2, 1, 0};
    QTest::newRow("SN longer than 64 bits")
        << 1
        << QStringList{"99999999999999999999", "123456789012345678901234567890",
                       "18446744073709551616"}
        << ips3 << QList<int>{1, 0, 2} << QList<int>{2, 0, 1};
    QTest::newRow("SN with letters fails")
        << int(DeviceTable::ColSn) << QStringList{"12", "QC0001", "3"} << ips3 << kept << kept;
    QTest::newRow("SN of white space fails")
        << int(DeviceTable::ColSn) << QStringList{"12", "   ", "3"} << ips3 << kept << kept;
    QTest::newRow("MAC hex either case")
        << int(DeviceTable::ColMac)
        << QStringList{"02:51:00:00:00:0a", "02:51:00:00:00:0B", "02:51:00:00:00:09"} << ips3
        << QList<int>{1, 0, 2} << QList<int>{2, 0, 1};
    QTest::newRow("MAC shorter prefix first")
        << int(DeviceTable::ColMac) << QStringList{"02:51:00", "02:51", "02:51:00:01"} << ips3
        << QList<int>{2, 0, 1} << QList<int>{1, 0, 2};
    QTest::newRow("MAC empty fails")
        << int(DeviceTable::ColMac) << QStringList{"02:51:00:00:00:0a", "", "02:51:00:00:00:01"}
        << ips3 << kept << kept;
    QTest::newRow("MAC other separator fails")
        << int(DeviceTable::ColMac)
        << QStringList{"02-51-00-00-00-0a", "02:51:00:00:00:01", "02:00"} << ips3 << kept << kept;
    QTest::newRow("MAC empty field fails")
        << int(DeviceTable::ColMac) << QStringList{"02::00", "02:01", "02:00"} << ips3 << kept
        << kept;
    QTest::newRow("IP by number, not text") << int(DeviceTable::ColIp) << QStringList{}
                                            << QStringList{"10.0.0.10", "10.0.0.9", "9.255.255.255"}
                                            << QList<int>{0, 1, 2} << QList<int>{2, 1, 0};
    QTest::newRow("IP octal form read as decimal")
        << int(DeviceTable::ColIp) << QStringList{}
        << QStringList{"010.1.2.3", "9.1.2.3", "10.1.2.3"} << QList<int>{0, 2, 1}
        << QList<int>{1, 0, 2};
    QTest::newRow("IP hex form fails")
        << int(DeviceTable::ColIp) << QStringList{}
        << QStringList{"10.0.0.2", "0x0a.0.0.1", "10.0.0.1"} << kept << kept;
    QTest::newRow("DHCP ON OFF ?")
        << int(DeviceTable::ColDhcp) << QStringList{"none", "false", "true"} << ips3
        << QList<int>{2, 1, 0} << QList<int>{0, 1, 2};
    // The camera's rule: 1 is on, null says nothing.
    QTest::newRow("DHCP null unknown, 1 on")
        << int(DeviceTable::ColDhcp) << QStringList{"null", "1", "false"} << ips3
        << QList<int>{1, 2, 0} << QList<int>{0, 2, 1};
    QTest::newRow("model by code point, case-sensitive")
        << int(DeviceTable::ColModel) << QStringList{"b", "B", "a"} << ips3 << QList<int>{0, 2, 1}
        << QList<int>{1, 2, 0};
    QTest::newRow("model equal keeps registry order")
        << int(DeviceTable::ColModel) << QStringList{"QC", "QC", "QC"} << ips3 << kept << kept;
    QTest::newRow("model beyond ASCII") << int(DeviceTable::ColModel) << QStringList{"Я", "Z", "é"}
                                        << ips3 << QList<int>{0, 2, 1} << QList<int>{1, 2, 0};
    QTest::newRow("version as text")
        << int(DeviceTable::ColVersion) << QStringList{"2024.10.2", "2024.10.10", ""} << ips3
        << QList<int>{0, 1, 2} << QList<int>{2, 1, 0};
    QTest::newRow("status as text")
        << int(DeviceTable::ColStatus) << QStringList{"Обновлено", "Timeout", "Авторизован"} << ips3
        << QList<int>{0, 2, 1} << QList<int>{1, 2, 0};
}

// Sorts twice by the same column, then checks two rules that hold for any case: the row number
// finds the entry that is shown there, and the registry's own list stays in insertion order.
void TableTest::sortCases() {
    QFETCH(int, column);
    QFETCH(QStringList, values);
    QFETCH(QStringList, ips);
    QFETCH(QList<int>, descending);
    QFETCH(QList<int>, ascending);

    Devices reg;
    DeviceTable table(reg);
    for (int i = 0; i < ips.size(); ++i) {
        auto dev = std::make_shared<DeviceEntry>(ips[i].toStdString());
        // The IP cases have no values; the addresses themselves are the keys.
        if (i < values.size())
            dev->edit([&](DeviceFields& f) { setSortField(f, column, values[i]); });
        reg.insert(dev);
    }
    table.redraw();
    table.trySelectAll(column); // the first sort runs descending
    QVERIFY(table.sortDescending());
    QCOMPARE(rowOrder(table, ips), descending);
    table.trySelectAll(column);
    QVERIFY(!table.sortDescending());
    QCOMPARE(rowOrder(table, ips), ascending);
    // Row numbers stay dense and agree with the rows shown.
    for (int r = 0; r < table.rowCount(); ++r)
        QCOMPARE(reg.getDev(r)->ip(), table.item(r, DeviceTable::ColIp)->text().toStdString());
    // The registry's own order never changes.
    QStringList inOrder;
    for (const auto& dev : reg.entries())
        inOrder << QString::fromStdString(dev->ip());
    QCOMPARE(inOrder, ips);
}

// The columns in their order, with their headers and the widths that fit
// their texts (no narrower than the header allows a section); 0: Qt's
// default.
void TableTest::headersAndWidths() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList headers = {"V",       "SN",     "MAC",   "IP",   "DHCP", "model",
                                 "version", "status", "login", "pass", "LAN"};
    const QList<int> widths = {20, 150, 130, 110, 40, 90, 80, 0, 0, 0, 20};
    QCOMPARE(table.columnCount(), headers.size());
    const int defaultWidth = table.horizontalHeader()->defaultSectionSize();
    const int narrowest = table.horizontalHeader()->minimumSectionSize();
    for (int column = 0; column < table.columnCount(); ++column) {
        QCOMPARE(table.horizontalHeaderItem(column)->text(), headers[column]);
        // A width below the header's minimum section size is raised to it, so the expected number
        // depends on the style in use.
        const int width = widths[column] ? std::max(widths[column], narrowest) : defaultWidth;
        QCOMPARE(table.columnWidth(column), width);
    }
}

// The table keeps one direction for all columns and flips it at each sort, so a click on another
// column does not start again with descending. Equal keys fall back to registry order, not to the
// order left by the previous sort.
void TableTest::directionSharedAcrossColumns() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList ips = {"10.0.0.1", "10.0.0.3", "10.0.0.2"};
    const QStringList models = {"a", "c", "b"};
    for (int i = 0; i < 3; ++i) {
        auto dev = std::make_shared<DeviceEntry>(ips[i].toStdString());
        dev->edit([&](DeviceFields& f) { f.model = models[i].toStdString(); });
        reg.insert(dev);
    }
    table.redraw();
    table.trySelectAll(DeviceTable::ColIp); // IP descending
    QCOMPARE(rowOrder(table, ips), (QList<int>{1, 2, 0}));
    table.trySelectAll(DeviceTable::ColModel); // model ascending
    QCOMPARE(rowOrder(table, ips), (QList<int>{0, 2, 1}));
    table.trySelectAll(DeviceTable::ColSn); // SN (all empty) descending: registry order
    QCOMPARE(rowOrder(table, ips), (QList<int>{0, 1, 2}));
    table.trySelectAll(DeviceTable::ColLogin); // login: no key, nothing at all
    table.trySelectAll(DeviceTable::ColLan);
    // Still the direction of the serial sort, after clicks on two columns without a sort key.
    QVERIFY(table.sortDescending());
}

// The direction flips before the outcome of a sort is known. The failed MAC sort uses up the
// descending turn, and the next sort is ascending.
void TableTest::failedSortStillFlipsDirection() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList ips = {"10.0.0.1", "10.0.0.2"};
    for (const QString& ip : ips)
        reg.insert(std::make_shared<DeviceEntry>(ip.toStdString()));
    reg.getDev(0)->edit([](DeviceFields& f) { f.mac = "02:00"; }); // the other has no MAC
    table.redraw();
    // Attached after the first redraw, so it counts changes made by the sort alone.
    QSignalSpy cells(table.model(), &QAbstractItemModel::dataChanged);
    table.trySelectAll(DeviceTable::ColMac);
    QVERIFY(table.sortDescending());
    QCOMPARE(cells.count(), 0); // not redrawn
    QCOMPARE(rowOrder(table, ips), (QList<int>{0, 1}));
    // The next sort runs ascending, the opposite of what it would have been.
    table.trySelectAll(DeviceTable::ColIp);
    QVERIFY(!table.sortDescending());
    QCOMPARE(rowOrder(table, ips), (QList<int>{0, 1}));
    table.trySelectAll(DeviceTable::ColIp);
    QCOMPARE(rowOrder(table, ips), (QList<int>{1, 0}));
}

// Clicks every header while the table is locked and checks that direction, row order and ticks are
// unchanged. Column 0 is among them, which would otherwise untick both entries.
void TableTest::headerClicksIgnoredWhileLocked() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList ips = {"10.0.0.1", "10.0.0.2"};
    for (const QString& ip : ips)
        reg.insert(std::make_shared<DeviceEntry>(ip.toStdString()));
    table.redraw();
    table.setLocked(true);
    for (int c = 0; c < DeviceTable::ColumnCount; ++c)
        table.trySelectAll(c);
    QVERIFY(!table.sortDescending());
    QCOMPARE(rowOrder(table, ips), (QList<int>{0, 1}));
    QVERIFY(reg.getDev(0)->selected() && reg.getDev(1)->selected());
    table.setLocked(false);
    // Runs descending like a first sort, so the ignored clicks have not used up a turn.
    table.trySelectAll(DeviceTable::ColIp);
    QCOMPARE(rowOrder(table, ips), (QList<int>{1, 0}));
}

// Both entries start selected, so the first click clears all ticks and the second sets them again.
// The check box is read as well, since it must follow the entry.
void TableTest::headerColumnZeroTogglesTicks() {
    Devices reg;
    DeviceTable table(reg);
    reg.insert(std::make_shared<DeviceEntry>("10.0.0.1"));
    reg.insert(std::make_shared<DeviceEntry>("10.0.0.2"));
    table.redraw();
    table.trySelectAll(DeviceTable::ColSelect);
    QVERIFY(!reg.getDev(0)->selected() && !reg.getDev(1)->selected());
    QVERIFY(!qobject_cast<QCheckBox*>(table.cellWidget(1, DeviceTable::ColSelect))->isChecked());
    table.trySelectAll(DeviceTable::ColSelect);
    QVERIFY(reg.getDev(0)->selected() && reg.getDev(1)->selected());
    QVERIFY(!table.sortDescending()); // toggling is not a sort
}

// Sends a real mouse click, which covers the connection from the header to the sort that the
// direct calls leave out.
void TableTest::headerClickThroughTheHeader() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList ips = {"10.0.0.1", "10.0.0.2"};
    for (const QString& ip : ips)
        reg.insert(std::make_shared<DeviceEntry>(ip.toStdString()));
    table.redraw();
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    QHeaderView* header = table.horizontalHeader();
    // Five pixels into the section and at half its height, in the coordinates of the header's
    // viewport.
    const QPoint at(header->sectionViewportPosition(DeviceTable::ColIp) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(rowOrder(table, ips), (QList<int>{1, 0}));
}

// A sort moves entries between rows but leaves the widgets where they are. A widget must therefore
// look up the entry of its row when it is used and not hold on to the one it was made for.
void TableTest::widgetsActOnEntryNowInTheirRow() {
    Devices reg;
    DeviceTable table(reg);
    const QStringList ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (const QString& ip : ips)
        reg.insert(std::make_shared<DeviceEntry>(ip.toStdString()));
    // An empty object is enough to count as a LAN object. Entries are found by address here
    // because their row numbers change with the sort.
    reg.find("10.0.0.3")->edit([](DeviceFields& f) { f.lan = Json::object(); });
    table.redraw();
    QWidget* tick0 = table.cellWidget(0, DeviceTable::ColSelect);
    QWidget* login0 = table.cellWidget(0, DeviceTable::ColLogin);
    table.trySelectAll(DeviceTable::ColIp); // descending: 10.0.0.3 now in row 0
    QCOMPARE(table.cellWidget(0, DeviceTable::ColSelect), tick0); // count unchanged: same widgets
    QCOMPARE(table.cellWidget(0, DeviceTable::ColLogin), login0);
    QCOMPARE(qobject_cast<QLineEdit*>(login0)->text(), QString("admin"));
    QSignalSpy ticked(&table, &DeviceTable::selectionChanged);
    QSignalSpy lan(&table, &DeviceTable::lanRequested);
    qobject_cast<QCheckBox*>(tick0)->click();
    QCOMPARE(ticked.count(), 1);
    QVERIFY(!reg.find("10.0.0.3")->selected());
    // This entry was in row 0 before the sort; a stale binding would have cleared its tick.
    QVERIFY(reg.find("10.0.0.1")->selected());
    qobject_cast<QLineEdit*>(login0)->setText("moved");
    QCOMPARE(reg.find("10.0.0.3")->credentials().first, std::string("moved"));
    QCOMPARE(reg.find("10.0.0.1")->credentials().first, std::string("admin"));
    // The redraw after the sort enabled the LAN button of the row now
    // showing the entry with a LAN object.
    QVERIFY(table.cellWidget(0, DeviceTable::ColLan)->isEnabled());
    QVERIFY(!table.cellWidget(2, DeviceTable::ColLan)->isEnabled());
    qobject_cast<QAbstractButton*>(table.cellWidget(0, DeviceTable::ColLan))->click();
    QCOMPARE(lan.count(), 1);
    // The signal carries the row on screen, 0, and not the entry's place in the registry, 2.
    QCOMPARE(lan.at(0).at(0).toInt(), 0);
}

// Without its leading zeros the first number is one less than the second. A comparison by length
// that counted the zeros would take it for the larger.
void TableTest::bigSerialsCompareByValue() {
    const auto a = parseDecimal("000123456789012345678901234567890");
    const auto b = parseDecimal("123456789012345678901234567891");
    QVERIFY(a && b);
    SortKey ka, kb;
    ka.numbers = {*a};
    kb.numbers = {*b};
    QVERIFY(compareSortKeys(ka, kb) < 0);
    QVERIFY(compareSortKeys(kb, ka) > 0);
    // A negative zero would otherwise sort below a plain zero.
    QCOMPARE(parseDecimal("-0")->negative, false);
    // A sign needs digits after it, and white space is accepted around a number but not inside it.
    QVERIFY(!parseDecimal("+"));
    QVERIFY(!parseDecimal("1 2"));
    // The magnitude is kept in lower case without leading zeros, so different spellings of a value
    // compare equal.
    QCOMPARE(parseHex(" 0B ")->magnitude, std::string("b"));
    QVERIFY(!parseHex("0g"));
}

// Cells are joined by tabs, and a change of row starts a new line. The entries are those made in
// copyCases(): the first has a blank version and no LAN object, the second has no MAC.
void TableTest::copyCases_data() {
    QTest::addColumn<QStringList>("selection"); // "r,c" single cells or "r,c-r,c" blocks, in order
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("expected");

    const int ctrl = Qt::ControlModifier;
    QTest::newRow("block of two rows") << QStringList{"0,1-1,3"} << ctrl << false
                                       << "SN-1\t02:51:00:00:00:0a\t10.0.0.1\nSN-2\t-\t10.0.0.2";
    QTest::newRow("LAN and login cells")
        << QStringList{"0,8", "0,10"} << ctrl << false << "admin\t⚙";
    // The block covers status, login, password and LAN. The password is left out together with its
    // tab.
    QTest::newRow("password never copied")
        << QStringList{"0,7-0,10"} << ctrl << false << ".TXT импорт\tadmin\t⚙";
    // There is a selection, so the copy goes ahead and replaces the clipboard with an empty text.
    // Without a selection it leaves the clipboard alone.
    QTest::newRow("only left-out cells empty the clipboard")
        << QStringList{"0,0", "0,9", "1,9"} << ctrl << false << "";
    QTest::newRow("nothing selected") << QStringList{} << ctrl << false << kUnchanged;
    // Cells follow the order of selection. Coming back to row 1 starts a third line and does not
    // extend the first.
    QTest::newRow("out of row order")
        << QStringList{"1,3", "0,3", "1,5"} << ctrl << false << "10.0.0.2\n10.0.0.1\nQC-2";
    // Only a text that is blank throughout turns into a dash; the spaces around the model name
    // stay.
    QTest::newRow("blank text becomes dash, spaces kept")
        << QStringList{"0,5", "0,6", "1,6"} << ctrl << false << " QC 1 \t-\n2024.10.1";
    // No LAN object shows as "?", and a false value as OFF.
    QTest::newRow("DHCP column") << QStringList{"0,4", "1,4"} << ctrl << false << "?\nOFF";
    QTest::newRow("shift C copies nothing")
        << QStringList{"0,3"} << int(Qt::ShiftModifier) << false << kUnchanged;
    QTest::newRow("C alone copies nothing") << QStringList{"0,3"} << 0 << false << kUnchanged;
    QTest::newRow("control shift C copies")
        << QStringList{"0,3"} << int(Qt::ControlModifier | Qt::ShiftModifier) << false
        << "10.0.0.1";
    QTest::newRow("copy works while locked") << QStringList{"1,3"} << ctrl << true << "10.0.0.2";
}

void TableTest::copyCases() {
    QFETCH(QStringList, selection);
    QFETCH(int, modifiers);
    QFETCH(bool, locked);
    QFETCH(QString, expected);

    Devices reg;
    DeviceTable table(reg);
    auto a = std::make_shared<DeviceEntry>("10.0.0.1");
    a->edit([](DeviceFields& f) {
        f.sn = "SN-1";
        f.mac = "02:51:00:00:00:0a";
        f.model = " QC 1 ";
        f.fw_ver = "  ";
        f.status = DeviceState::Imported;
    });
    auto b = std::make_shared<DeviceEntry>("10.0.0.2");
    b->edit([](DeviceFields& f) {
        f.sn = "SN-2";
        f.model = "QC-2";
        f.fw_ver = "2024.10.1";
        storeLan(f, Json{{"dhcpEnabled", false}});
    });
    reg.insert(a);
    reg.insert(b);
    table.redraw();
    table.setLocked(locked);

    QItemSelectionModel* sel = table.selectionModel();
    sel->clearSelection();
    const QRegularExpression cell(R"(^(\d+),(\d+)(?:-(\d+),(\d+))?$)");
    for (const QString& s : selection) {
        const auto m = cell.match(s);
        QVERIFY2(m.hasMatch(), qPrintable(s));
        const QModelIndex tl = table.model()->index(m.captured(1).toInt(), m.captured(2).toInt());
        const QModelIndex br =
            m.captured(3).isEmpty()
                ? tl
                : table.model()->index(m.captured(3).toInt(), m.captured(4).toInt());
        sel->select(QItemSelection(tl, br), QItemSelectionModel::Select);
    }
    QApplication::clipboard()->setText("before");
    QTest::keyClick(&table, Qt::Key_C, Qt::KeyboardModifiers(modifiers));
    const QString got = QApplication::clipboard()->text();
    QCOMPARE(got, expected == kUnchanged ? QString("before") : expected);
    QVERIFY(!got.contains("bexun"));
}

// Down would move the current cell to row 1. The digit would do so too through Qt's keyboard
// search, as both addresses start with it. Staying in row 0 shows that neither key reached the
// base class.
void TableTest::keysOtherThanCopyAreSwallowed() {
    Devices reg;
    DeviceTable table(reg);
    for (const char* ip : {"10.0.0.1", "10.0.0.2"})
        reg.insert(std::make_shared<DeviceEntry>(ip));
    table.redraw();
    table.setCurrentCell(0, 3);
    QTest::keyClick(&table, Qt::Key_Down);
    QTest::keyClick(&table, Qt::Key_1); // no type-to-search either
    QCOMPARE(table.currentRow(), 0);
    QCOMPARE(table.item(0, DeviceTable::ColIp)->text(),
             QString("10.0.0.1")); // never edited in place
    QCOMPARE(table.editTriggers(), QAbstractItemView::NoEditTriggers);
}

QTEST_MAIN(TableTest)
#include "table_test.moc"
