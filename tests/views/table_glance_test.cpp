// The table at a glance, without the window: the summary line's counts, the
// status cell's colour for every status, and the filter (by text and by
// "Только неудачные") with what it does to ticks, "Выбрать всё", copying,
// sorting and the row widgets.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QSignalSpy>
#include <QtTest>

#include "registry/batch_record.h"
#include "registry/devices.h"
#include "views/device_table.h"
#include "views/status_tint.h"

namespace {

struct Row {
    std::string ip;
    DeviceStatus status;
    bool selected = true;
    std::string sn = {};
    std::string model = {};
};

// Puts one entry for each row into the registry, in the given order, so the tests can reach the
// entry of rows[i] with getDev(i). The table is not told: a test calls redraw() before it looks at
// cells or sets a filter.
void fill(Devices& reg, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        auto dev = std::make_shared<DeviceEntry>(r.ip);
        // Done before insert(), so the registry never holds an entry that is only partly filled.
        dev->edit([&](DeviceFields& f) {
            f.status = r.status;
            f.selected = r.selected;
            f.sn = r.sn;
            f.model = r.model;
        });
        reg.insert(dev);
    }
}

// The addresses in view, from top to bottom. A filter hides rows and does not remove them, so
// rowCount() still covers the hidden ones and each row has to be asked. Every shown row must
// already have its address item, since the pointer is used unchecked.
QStringList shownIps(const DeviceTable& table) {
    QStringList ips;
    for (int r = 0; r < table.rowCount(); ++r) {
        if (!table.isRowHidden(r))
            ips << table.item(r, DeviceTable::ColIp)->text();
    }
    return ips;
}

} // namespace

// Lets QVariant carry the vector, which addColumn() and QFETCH need. The macro specialises a Qt
// template, so it stands at global scope and before the first use of the type.
Q_DECLARE_METATYPE(std::vector<Row>)

class TableGlanceTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and every data row. The flag is no member of
    // the table or of this class, so a value left by one test would reach the next.
    void init() { inRedraw = false; }

    void summaryCounts_data();
    void summaryCounts();
    void summaryFollowsEveryRedraw();
    void everyStatusHasItsColour();
    void filterByText_data();
    void filterByText();
    void failedOnlyFollowsTheLastBatch();
    void selectAllActsOnShownRows();
    void copyTakesShownCellsOnly();
    void sortingKeepsTheFilter();
    void onlyShownRowsTakeWidgets();
};

void TableGlanceTest::summaryCounts_data() {
    QTest::addColumn<std::vector<Row>>("rows");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("summary");
    const std::vector<Row> fleet = {
        {"10.0.0.1", DeviceState::Ready},
        {"10.0.0.2", DeviceState::AuthFailed},
        {"10.0.0.3", DeviceState::Ready},
        {"10.0.0.4", DeviceState::Unreachable, false},
        {"10.0.0.5", DeviceStatus::uploading(42)},
        {"10.0.0.6", DeviceStatus::uploading(7)},
        {"10.0.0.7", DeviceState::New},
    };
    // The unreachable device is fourth in the list and still comes first in the text. The uploads
    // at 42 and 7 fall together into one count of 2.
    QTest::newRow("mixed, in the order of the states")
        << fleet << QString()
        << QString("Устройств: 7 · выбрано: 6 · IP недоступен: 1 · Нет авториз.: 1 · "
                   "Авторизован: 2 · Обновл.: 2");
    QTest::newRow("a filter hides a ticked row")
        << fleet << QString("10.0.0.1")
        << QString("Устройств: 7 · показано: 1 · выбрано: 6 (скрыто: 5) · IP недоступен: 1 · "
                   "Нет авториз.: 1 · Авторизован: 2 · Обновл.: 2");
    // The total and the ticked count stay at zero; the counts by state drop out altogether.
    QTest::newRow("empty") << std::vector<Row>{} << QString()
                           << QString("Устройств: 0 · выбрано: 0");
}

void TableGlanceTest::summaryCounts() {
    QFETCH(std::vector<Row>, rows);
    QFETCH(QString, filter);
    QFETCH(QString, summary);
    Devices reg;
    DeviceTable table(reg);
    fill(reg, rows);
    table.redraw();
    // No redraw follows, so setFilter() itself has to bring the counts of shown and hidden rows up
    // to date.
    table.setFilter(filter, false);
    QCOMPARE(table.summary(), summary);
}

void TableGlanceTest::summaryFollowsEveryRedraw() {
    Devices reg;
    DeviceTable table(reg);
    // Set up before the rows go in, so that a signal sent by the insertions would show up in the
    // count of 1 below.
    QSignalSpy changed(&table, &DeviceTable::summaryChanged);
    fill(reg, {{"10.0.0.1", DeviceState::Imported}, {"10.0.0.2", DeviceState::Imported}});
    table.redraw();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.last().at(0).toString(),
             QString("Устройств: 2 · выбрано: 2 · .TXT импорт: 2"));
    reg.getDev(1)->setStatus(DeviceState::Ready);
    table.redraw();
    QCOMPARE(changed.last().at(0).toString(),
             QString("Устройств: 2 · выбрано: 2 · .TXT импорт: 1 · Авторизован: 1"));
    table.redraw(); // nothing changed: nothing said
    // Three redraws but two signals: the first drawing and the one after the status change.
    QCOMPARE(changed.size(), 2);
}

// One table of cases over every status: the cell's background is the tint of
// the status's outcome, and none for the ones that say neither.
void TableGlanceTest::everyStatusHasItsColour() {
    Devices reg;
    DeviceTable table(reg);
    std::vector<Row> rows;
    // Relies on the states being numbered from 0 without a gap. State i gets row i and the address
    // ending in i + 1, so the second loop can use the same i for the state, the table row and
    // rows[i].
    for (int i = 0; i < kDeviceStateCount; ++i) {
        const auto state = static_cast<DeviceState>(i);
        rows.push_back({"10.1.0." + std::to_string(i + 1), state == DeviceState::Uploading
                                                               ? DeviceStatus::uploading(50)
                                                               : DeviceStatus(state)});
    }
    fill(reg, rows);
    table.redraw();
    for (int i = 0; i < kDeviceStateCount; ++i) {
        const auto state = static_cast<DeviceState>(i);
        const QTableWidgetItem* cell = table.item(i, DeviceTable::ColStatus);
        QVERIFY(cell);
        const QColor tint = statusTint(statusOutcome(state), table.palette());
        // Reads the role rather than background(), which returns a default brush when nothing is
        // set and so could not tell "no colour" from a colour. An invalid tint means that the role
        // must be unset.
        const QVariant background = cell->data(Qt::BackgroundRole);
        QCOMPARE(background.isValid(), tint.isValid());
        if (tint.isValid())
            QCOMPARE(background.value<QBrush>().color(), tint);
        // The text stays: the colour is never the only signal.
        QCOMPARE(cell->text().toStdString(), statusText(rows[i].status));
    }
    // A status that changes outcome changes colour.
    reg.getDev(0)->setStatus(DeviceState::Timeout);
    table.redraw();
    QCOMPARE(table.item(0, DeviceTable::ColStatus)->background().color(),
             statusTint(StatusOutcome::Failed, table.palette()));
    // The three tints differ from each other and from the base.
    const QPalette palette = table.palette();
    const QColor reached = statusTint(StatusOutcome::Reached, palette);
    const QColor failed = statusTint(StatusOutcome::Failed, palette);
    const QColor working = statusTint(StatusOutcome::Working, palette);
    // Three comparisons because != is not transitive: two neighbouring pairs may differ while the
    // first and the last are equal.
    QVERIFY(reached != failed && failed != working && reached != working);
    QVERIFY(reached != palette.color(QPalette::Base));
    // On a dark palette the tint stays dark, so its light text reads.
    QPalette dark = palette;
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    // lightness() runs from 0 to 255. The base set above has 30 and the text 230, so a limit of
    // 100 keeps each tint on the side of the base.
    for (StatusOutcome o : {StatusOutcome::Reached, StatusOutcome::Failed, StatusOutcome::Working})
        QVERIFY(statusTint(o, dark).lightness() < 100);
}

void TableGlanceTest::filterByText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("nothing: every row")
        << QString() << QStringList{"10.0.0.1", "10.0.0.2", "10.0.1.3"};
    QTest::newRow("blank: every row")
        << QString("   ") << QStringList{"10.0.0.1", "10.0.0.2", "10.0.1.3"};
    QTest::newRow("part of an address") << QString("0.1.") << QStringList{"10.0.1.3"};
    QTest::newRow("serial") << QString("QC77") << QStringList{"10.0.0.2"};
    QTest::newRow("model, other case") << QString("qc-3110") << QStringList{"10.0.1.3"};
    // The blanks around the text must be dropped and the case ignored for Cyrillic too. The status
    // of the second device is the only one that matches.
    QTest::newRow("status, Cyrillic in another case")
        << QString(" НЕТ АВТОРИЗ ") << QStringList{"10.0.0.2"};
    QTest::newRow("no row") << QString("zzz") << QStringList{};
    // Not across two columns: the address ends "2", the serial begins "QC".
    QTest::newRow("not across columns") << QString("2QC") << QStringList{};
}

void TableGlanceTest::filterByText() {
    QFETCH(QString, text);
    QFETCH(QStringList, shown);
    Devices reg;
    DeviceTable table(reg);
    // The values overlap on purpose: two devices share a model, two share a status and all serials
    // begin alike, so a case finds a single row only if the right column is searched.
    fill(reg, {{"10.0.0.1", DeviceState::Ready, true, "QC1001", "QC-2040"},
               {"10.0.0.2", DeviceState::AuthFailed, true, "QC7702", "QC-2040"},
               {"10.0.1.3", DeviceState::Ready, true, "QC1003", "QC-3110"}});
    table.redraw();
    table.setFilter(text, false);
    QCOMPARE(shownIps(table), shown);
    // Clearing the text must bring all three rows back without another redraw.
    table.setFilter(QString(), false);
    QCOMPARE(shownIps(table).size(), 3);
}

// "Только неудачные" shows the rows the last batch did not bring to its goal,
// as "Выбрать неудачные" would tick them; a redraw follows the batch.
void TableGlanceTest::failedOnlyFollowsTheLastBatch() {
    Devices reg;
    DeviceTable table(reg);
    fill(reg, {{"10.0.0.1", DeviceState::Ready},
               {"10.0.0.2", DeviceState::AuthFailed},
               {"10.0.0.3", DeviceState::Ready, false}});
    const int batch = beginBatchRecord(false);
    // Rows 0 and 1 take part in the batch. Row 2 does not, so it must not count as failed even
    // though its batchReached is never set here.
    for (int row : {0, 1}) {
        reg.getDev(row)->edit([&](DeviceFields& f) {
            f.batchId = batch;
            // True for row 0, which is Ready, and false for row 1, whose login failed.
            f.batchReached = f.status == DeviceState::Ready;
        });
    }
    finishBatchRecord(batch);
    table.redraw();
    table.setFilter(QString(), true);
    QCOMPARE(shownIps(table), QStringList{"10.0.0.2"});
    // Rows 0 and 1 are ticked and only row 1 is shown, which leaves one ticked row hidden.
    QCOMPARE(table.summary(), QString("Устройств: 3 · показано: 1 · выбрано: 2 (скрыто: 1) · "
                                      "Нет авториз.: 1 · Авторизован: 2"));
    // With text as well: both must hold.
    table.setFilter("10.0.0.1", true);
    QCOMPARE(shownIps(table), QStringList{});
    table.setFilter(QString(), true);
    // The next batch changes its mind: the row shows at the next redraw.
    reg.getDev(0)->edit([](DeviceFields& f) {
        f.status = DeviceState::Timeout;
        f.batchReached = false;
    });
    // The filter is not set again: redraw() must apply the current one to the changed entries.
    table.redraw();
    QCOMPARE(shownIps(table), (QStringList{"10.0.0.1", "10.0.0.2"}));
    // Hidden rows keep their tick.
    QVERIFY(reg.getDev(2)->read([](const DeviceFields& f) { return !f.selected; }));
}

void TableGlanceTest::selectAllActsOnShownRows() {
    Devices reg;
    DeviceTable table(reg);
    // The third address lacks "10.0.0.", so the filter below hides it. It starts out ticked, which
    // lets the test see whether unticking the shown rows touches it.
    fill(reg, {{"10.0.0.1", DeviceState::Ready, false},
               {"10.0.0.2", DeviceState::Ready, false},
               {"10.0.1.3", DeviceState::Ready, true}});
    table.redraw();
    table.setFilter("10.0.0.", false);
    // Reads the registry and not the check boxes, so the hidden row is covered as well. Each call
    // reads the ticks afresh.
    auto ticks = [&] {
        QList<bool> t;
        for (int r = 0; r < 3; ++r)
            t << reg.getDev(r)->selected();
        return t;
    };
    table.selectAllShown(); // not all shown ticked: tick them
    QCOMPARE(ticks(), (QList<bool>{true, true, true}));
    table.selectAllShown(); // all shown ticked: untick them, the hidden one keeps its tick
    QCOMPARE(ticks(), (QList<bool>{false, false, true}));
    QCOMPARE(table.counts().hiddenSelected, 1);
    // The tick column's header does the same.
    table.trySelectAll(DeviceTable::ColSelect);
    // The two shown rows were unticked just before, so the header ticks them again.
    QCOMPARE(ticks(), (QList<bool>{true, true, true}));
}

void TableGlanceTest::copyTakesShownCellsOnly() {
    Devices reg;
    DeviceTable table(reg);
    fill(reg, {{"10.0.0.1", DeviceState::Ready},
               {"10.0.0.2", DeviceState::AuthFailed},
               {"10.0.0.3", DeviceState::Ready}});
    table.redraw();
    table.setFilter("авторизован", false);
    // Selects cells for copying; the ticks are a matter of selectAllShown().
    table.selectAll();
    // Otherwise text left by an earlier copy could satisfy the checks.
    QApplication::clipboard()->clear();
    table.copySelection();
    const QStringList lines = QApplication::clipboard()->text().split('\n');
    // One line for each shown row and no line break after the last, which would make split()
    // return a third, empty entry.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains("10.0.0.1"));
    QVERIFY(lines[1].contains("10.0.0.3"));
}

void TableGlanceTest::sortingKeepsTheFilter() {
    Devices reg;
    DeviceTable table(reg);
    fill(reg, {{"10.0.0.3", DeviceState::Ready},
               {"10.0.0.1", DeviceState::AuthFailed},
               {"10.0.0.2", DeviceState::Ready}});
    table.redraw();
    table.setFilter("авторизован", false);
    table.trySelectAll(DeviceTable::ColIp); // sorts every row, shows the matching ones
    // The test does not fix the direction of the first sort but asks the table for it, and expects
    // the two matching rows accordingly.
    const QStringList expected = table.sortDescending() ? QStringList{"10.0.0.3", "10.0.0.2"}
                                                        : QStringList{"10.0.0.2", "10.0.0.3"};
    QCOMPARE(shownIps(table), expected);
    // The hidden device has the lowest address, so it lands in row 0 or, when descending, in row
    // 2. It was in row 1 before, so the hiding has to move with the entry and not stay with the
    // row number.
    QCOMPARE(table.item(table.sortDescending() ? 2 : 0, DeviceTable::ColIp)->text(),
             QString("10.0.0.1"));
    QVERIFY(table.isRowHidden(table.sortDescending() ? 2 : 0));
    QCOMPARE(table.rowCount(), 3);
}

// A filter that shows three of three hundred rows: the three carry the row
// widgets, none of the hidden ones does.
void TableGlanceTest::onlyShownRowsTakeWidgets() {
    Devices reg;
    DeviceTable table(reg);
    std::vector<Row> rows;
    // The last number stays within 1 to 200, so i = 250 gives 10.2.1.51. The status is Timeout for
    // i = 50, 150 and 250, far enough apart not to be in view together while no filter is set.
    for (int i = 0; i < 300; ++i)
        rows.push_back({"10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                        i % 100 == 50 ? DeviceState::Timeout : DeviceState::Ready});
    fill(reg, rows);
    table.resize(1200, 600);
    table.show();
    // Which rows get widgets depends on what is in view, so the window has to be on screen with
    // its real size first.
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    table.redraw();
    table.setFilter("timeout", false);
    QCOMPARE(shownIps(table).size(), 3);
    int furnished = 0;
    for (int r = 0; r < table.rowCount(); ++r) {
        const bool widget = table.cellWidget(r, DeviceTable::ColSelect) != nullptr;
        furnished += widget ? 1 : 0;
        if (widget)
            QVERIFY2(!table.isRowHidden(r), qPrintable(QString::number(r)));
    }
    // With the other rows hidden the three matching ones move up into view together, so each of
    // them must have its check box.
    QCOMPARE(furnished, 3);
    table.setFilter(QString(), false);
    // Row 0 was hidden until now; it must get its widgets from the change of filter alone, without
    // a redraw.
    QVERIFY(table.cellWidget(0, DeviceTable::ColSelect) != nullptr);
}

// The class with Q_OBJECT is defined in this source file, so the code moc generates for it has to
// be included below, after the class.
QTEST_MAIN(TableGlanceTest)
#include "table_glance_test.moc"
