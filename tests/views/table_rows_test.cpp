// The device table at a few hundred rows, shown, where only the rows in view
// carry their check box, edits and LAN button: what the operator typed, the
// lock, the redraw, the sort, the copy and the screen reader's view of a row
// must come out the same as when every row had its widgets.
#include <memory>
#include <string>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include "camera/camera_objects.h"
#include "registry/devices.h"
#include "views/device_table.h"

namespace {

// Several tests use fixed rows such as 252, 280 and 290 and figures such as 299 - row after a
// descending sort, so another value here means checking those too.
constexpr int kRows = 300;

// A hundred addresses to each third number: entry 290 is 10.0.2.91. Addresses rise with i, so
// sorting by address descending exactly reverses the rows.
std::string ipOf(int i) {
    return "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
}

template <class T>
T* cell(const DeviceTable& table, int row, int column) {
    // Null when the row has no widget at the moment as well as when the widget is of another type.
    return qobject_cast<T*>(table.cellWidget(row, column));
}

// The rows at least partly in view.
QPair<int, int> rowsInView(const DeviceTable& table) {
    const int first = table.rowAt(0);
    int last = table.rowAt(table.viewport()->height() - 1);
    // rowAt() gives -1 below the last row, which happens when the rows end before the viewport
    // does; the last row is then the end of the range.
    if (last < 0)
        last = table.rowCount() - 1;
    return {first, last};
}

// The check box stands for the whole set of a row's widgets, so one column is enough to count
// them.
int rowsWithWidgets(const DeviceTable& table) {
    int n = 0;
    for (int r = 0; r < table.rowCount(); ++r)
        n += table.cellWidget(r, DeviceTable::ColSelect) ? 1 : 0;
    return n;
}

} // namespace

// Each test gets its own registry and its own shown table of kRows rows from init(), and cleanup()
// takes both away. Most tests scroll a row out of view and back, then compare its widgets with its
// entry, because the entry is what outlives the widgets.
class TableRowsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void onlyRowsNearTheViewHoldWidgets();
    void typedTextKeptAcrossScroll_data();
    void typedTextKeptAcrossScroll();
    void typedTextKeptAcrossRedrawAndSort();
    void focusedEditKeepsItsWidgetWhileScrolledAway();
    void redrawLeavesTheEditsAlone();
    void lockReachesRowsScrolledIntoViewLater();
    void redrawReachesRowsScrolledIntoViewLater();
    void rowScrolledIntoViewActsOnItsEntry_data();
    void rowScrolledIntoViewActsOnItsEntry();
    void focusChainKeepsRowOrder();
    void copyTakesRowsWithoutWidgets();
    void screenReaderReachesRowWidgets();

private:
    void scrollTo(int row);
    // Goes by the current row, so after a sort it returns the entry that was moved there, not the
    // one inserted at that position.
    DevicePtr entryInRow(int row) const { return reg_->getDev(row); }

    // Declared before the table, which is built on a reference to it: members are destroyed in
    // reverse order, so the table goes first.
    std::unique_ptr<Devices> reg_;
    std::unique_ptr<DeviceTable> table_;
};

void TableRowsTest::init() {
    inRedraw = false;
    reg_ = std::make_unique<Devices>();
    table_ = std::make_unique<DeviceTable>(*reg_);
    for (int i = 0; i < kRows; ++i) {
        auto dev = std::make_shared<DeviceEntry>(ipOf(i));
        dev->edit([&](DeviceFields& f) {
            // Four digits throughout, 1000 to 1299, so the serials sort the same way as text and
            // as numbers.
            f.sn = std::to_string(1000 + i);
            // Entries 1, 4, 7 and so on up to 298 stay without a LAN object; the tests pick their
            // rows by this remainder.
            if (i % 3 != 1)
                storeLan(f, Json{{"dhcpEnabled", true}});
        });
        reg_->insert(dev);
    }
    // Low enough that only a small part of the rows fits, which the tests on scrolling depend on.
    table_->resize(1100, 400);
    table_->show();
    // Clicks and keys in the tests need an edit that really has the focus, and hasFocus() is true
    // only in the active window.
    QApplication::setActiveWindow(table_.get());
    QVERIFY(QTest::qWaitForWindowActive(table_.get()));
    table_->redraw();
    QCoreApplication::processEvents();
}

void TableRowsTest::cleanup() {
    // The table refers to the registry, so it has to go first.
    table_.reset();
    reg_.reset();
}

void TableRowsTest::scrollTo(int row) {
    table_->scrollToItem(table_->item(row, DeviceTable::ColIp),
                         QAbstractItemView::PositionAtCenter);
    // Lets events posted by the scrolling run, so that the rows now in view have their widgets
    // before the caller asks for them.
    QCoreApplication::processEvents();
    // A row near either end cannot be centred, so the check asks only that it is somewhere in
    // view.
    const auto [first, last] = rowsInView(*table_);
    QVERIFY2(row >= first && row <= last, qPrintable(QString("row %1 not in view").arg(row)));
}

void TableRowsTest::onlyRowsNearTheViewHoldWidgets() {
    QVERIFY(!table_->cellWidget(kRows - 1, DeviceTable::ColLogin));
    // Top, middle and bottom: at both ends there are no rows on one side of the view.
    for (int at : {0, 150, kRows - 1}) {
        scrollTo(at);
        const auto [first, last] = rowsInView(*table_);
        for (int r = first; r <= last; ++r) {
            for (int c : {0, 8, 9, 10}) {
                QWidget* w = table_->cellWidget(r, c);
                QVERIFY2(w && w->isVisible(),
                         qPrintable(QString("row %1 column %2").arg(r).arg(c)));
                // The widget must lie inside the cell of its own row and column, not where it was
                // before the scroll.
                QVERIFY(table_->visualRect(table_->model()->index(r, c)).contains(w->geometry()));
            }
        }
        // A few rows around the view at most, however many rows there are,
        // and the widgets of rows scrolled away do not pile up.
        const int held = rowsWithWidgets(*table_);
        // Allows eight rows beyond those in view: with 12 rows in view, at most 20 may hold
        // widgets out of the 300.
        QVERIFY2(held <= last - first + 1 + 8, qPrintable(QString::number(held)));
        // Widgets passed to deleteLater() live until this event is delivered. Sending it now makes
        // the count below cover only those the table really keeps, including hidden ones that no
        // cell holds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const int made = table_->viewport()->findChildren<QCheckBox*>().size();
        QVERIFY2(made <= last - first + 1 + 8, qPrintable(QString::number(made)));
    }
    QVERIFY(!table_->cellWidget(0, DeviceTable::ColSelect));
}

void TableRowsTest::typedTextKeptAcrossScroll_data() {
    QTest::addColumn<int>("column");
    QTest::newRow("login") << int(DeviceTable::ColLogin);
    QTest::newRow("password") << int(DeviceTable::ColPassword);
}

void TableRowsTest::typedTextKeptAcrossScroll() {
    QFETCH(int, column);
    const int row = 5;
    QLineEdit* edit = cell<QLineEdit>(*table_, row, column);
    QVERIFY(edit);
    QTest::mouseClick(edit, Qt::LeftButton);
    QVERIFY(edit->hasFocus());
    // The login edit already shows a login, to which the typed text would be added.
    if (column == DeviceTable::ColLogin)
        edit->clear();
    // A masked password edit starts empty at the first key (Qt's echo rule).
    QTest::keyClicks(edit, "svc-7");
    // Read while the edit still has the focus: the text must reach the entry with each key, not
    // when the edit is left.
    const auto [login, passw] = entryInRow(row)->credentials();
    QCOMPARE(column == DeviceTable::ColLogin ? login : passw, std::string("svc-7"));

    table_->setFocus(); // the edit is left, its row may give up its widgets
    scrollTo(kRows - 1);
    // Proves that the row really gave up its widgets; otherwise the text below could simply come
    // from the old edit.
    QVERIFY(!table_->cellWidget(row, column));
    scrollTo(0);
    // Looked up anew, because the edit from before the scroll may no longer exist.
    QLineEdit* again = cell<QLineEdit>(*table_, row, column);
    QVERIFY(again);
    QCOMPARE(again->text(), QString("svc-7"));
    if (column == DeviceTable::ColPassword) {
        QCOMPARE(again->echoMode(), QLineEdit::PasswordEchoOnEdit);
        QVERIFY(again->displayText() != again->text()); // masked while not edited
    }
}

void TableRowsTest::typedTextKeptAcrossRedrawAndSort() {
    const int row = 7;
    const DevicePtr entry = entryInRow(row);
    // setText() emits textChanged() but not textEdited(), so the table must store text set by code
    // as well as typed text.
    cell<QLineEdit>(*table_, row, DeviceTable::ColLogin)->setText("root");
    cell<QLineEdit>(*table_, row, DeviceTable::ColPassword)->setText("pw7");
    table_->redraw();
    QCOMPARE(cell<QLineEdit>(*table_, row, DeviceTable::ColLogin)->text(), QString("root"));
    QCOMPARE(entry->credentials(), std::make_pair(std::string("root"), std::string("pw7")));

    table_->trySelectAll(DeviceTable::ColIp); // descending: the entry moves far down
    const int moved = entry->tableid();
    // Reversed order: row 7 of 300 becomes row 299 - 7 = 292.
    QCOMPARE(moved, kRows - 1 - row);
    // The widgets of row 7 now show, and act for, the entry sorted into it.
    QCOMPARE(cell<QLineEdit>(*table_, row, DeviceTable::ColLogin)->text(), QString("admin"));
    scrollTo(moved);
    QCOMPARE(cell<QLineEdit>(*table_, moved, DeviceTable::ColLogin)->text(), QString("root"));
    QCOMPARE(cell<QLineEdit>(*table_, moved, DeviceTable::ColPassword)->text(), QString("pw7"));
    // A redraw after the sort must fill the edits from the entry now in the row and must not write
    // older text back into it.
    table_->redraw();
    QCOMPARE(cell<QLineEdit>(*table_, moved, DeviceTable::ColLogin)->text(), QString("root"));
    QCOMPARE(entry->credentials(), std::make_pair(std::string("root"), std::string("pw7")));
}

void TableRowsTest::focusedEditKeepsItsWidgetWhileScrolledAway() {
    const int row = 3;
    const DevicePtr entry = entryInRow(row);
    // A QPointer turns null if the edit is deleted, so the check after scrolling does not touch a
    // dead widget.
    QPointer<QLineEdit> edit = cell<QLineEdit>(*table_, row, DeviceTable::ColLogin);
    QTest::mouseClick(edit, Qt::LeftButton);
    QVERIFY(edit->hasFocus());
    // The click leaves the cursor wherever it hit; End puts it after "admin", so the typed text is
    // appended.
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClicks(edit, "-a");
    // The wheel, as the operator scrolls while typing.
    for (int i = 0; i < 40; ++i) {
        // One notch of 120 downwards, sent straight to the viewport, so that the focus stays in
        // the edit.
        QWheelEvent wheel(QPointF(50, 50), table_->viewport()->mapToGlobal(QPoint(50, 50)),
                          QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(table_->viewport(), &wheel);
    }
    QCoreApplication::processEvents();
    // More than ten rows away, beyond the few spare rows around the view, so only the focus can
    // explain why the row still has its widgets.
    QVERIFY(rowsInView(*table_).first > row + 10);
    QVERIFY(edit);
    // Must be the same object, not a new edit with the same text: a replacement would have lost
    // the focus and the cursor.
    QCOMPARE(table_->cellWidget(row, DeviceTable::ColLogin), edit.data());
    QVERIFY(edit->hasFocus());
    // Typed while the row is out of view; the letter must still reach the right entry, giving
    // "admin-ab".
    QTest::keyClicks(edit, "b");
    QCOMPARE(entry->credentials().first, std::string("admin-ab"));
}

// Redraws come while the controls are free (the check after an update looks
// at the cameras every few seconds): an operator fixing a password in the
// middle of the text must keep the cursor where it is.
void TableRowsTest::redrawLeavesTheEditsAlone() {
    const int row = 4;
    const DevicePtr entry = entryInRow(row);
    QLineEdit* passw = cell<QLineEdit>(*table_, row, DeviceTable::ColPassword);
    QLineEdit* login = cell<QLineEdit>(*table_, row, DeviceTable::ColLogin);
    QTest::mouseClick(passw, Qt::LeftButton);
    QTest::keyClicks(passw, "secret");
    // The login edit does not have the focus, so the test covers an edit in use and an idle one.
    login->setCursorPosition(2);
    passw->setCursorPosition(3);
    // Created after the typing, so it counts only changes made by the redraws.
    QSignalSpy edited(passw, &QLineEdit::textChanged);

    // The status changes before each redraw, so both have something to draw in this row.
    entry->setStatus(DeviceState::Rebooting);
    table_->redraw();
    entry->setStatus(DeviceState::Back);
    table_->redraw();

    QVERIFY(passw->hasFocus());
    // Calling setText() in a redraw would move the cursor to the end even with the same text: to 6
    // in "secret" instead of 3.
    QCOMPARE(passw->cursorPosition(), 3);
    QCOMPARE(login->cursorPosition(), 2);
    QCOMPARE(edited.count(), 0);
    QTest::keyClicks(passw, "X");
    QCOMPARE(entry->credentials().second, std::string("secXret"));
    // The row was in fact redrawn; the edits were not spared merely because nothing happened.
    QCOMPARE(table_->item(row, DeviceTable::ColStatus)->text(), QString("Обновлено, связь есть"));
}

void TableRowsTest::lockReachesRowsScrolledIntoViewLater() {
    // Rows at the end have no widgets yet, so the lock must be remembered and applied when they
    // get them.
    table_->setLocked(true);
    scrollTo(kRows - 1);
    for (int r = rowsInView(*table_).first; r <= rowsInView(*table_).second; ++r) {
        for (int c : {0, 8, 9, 10})
            QVERIFY2(!table_->cellWidget(r, c)->isEnabled(), qPrintable(QString("%1").arg(r)));
    }
    table_->redraw(); // a redraw while locked enables nothing
    scrollTo(150);
    for (int c : {0, 8, 9, 10})
        QVERIFY(!table_->cellWidget(150, c)->isEnabled());

    // An entry gets a LAN object after the last redraw, its row far out of
    // view: the unlock reads the entries as they are then.
    const int far = kRows - 2; // no LAN object of its own (298 % 3 == 1)
    // No redraw follows this edit, so a LAN state remembered from the last redraw would leave the
    // button of this row disabled.
    entryInRow(far)->edit([](DeviceFields& f) { storeLan(f, Json{{"dhcpEnabled", false}}); });
    table_->setLocked(false);
    for (int at : {150, far, 0}) {
        scrollTo(at);
        const auto [first, last] = rowsInView(*table_);
        for (int r = first; r <= last; ++r) {
            for (int c : {0, 8, 9})
                QVERIFY(table_->cellWidget(r, c)->isEnabled());
            const bool hasLan =
                entryInRow(r)->read([](const DeviceFields& f) { return f.lan; }).has_value();
            // Unlocking must not enable every LAN button: row 151 has no LAN object (151 % 3 ==
            // 1), so its button stays disabled while its other widgets are free.
            QCOMPARE(table_->cellWidget(r, DeviceTable::ColLan)->isEnabled(), hasLan);
        }
    }
    scrollTo(far);
    QVERIFY(table_->cellWidget(far, DeviceTable::ColLan)->isEnabled());
}

void TableRowsTest::redrawReachesRowsScrolledIntoViewLater() {
    const int far = 280; // no LAN object (280 % 3 == 1), selected
    const DevicePtr entry = entryInRow(far);
    // A worker's changes behind the table's back, shown by the next redraw.
    entry->edit([](DeviceFields& f) {
        f.selected = false;
        f.login = "installer";
        storeLan(f, Json{{"dhcpEnabled", true}});
        f.status = DeviceState::Ready;
    });
    table_->redraw();
    scrollTo(far);
    QVERIFY(!cell<QCheckBox>(*table_, far, DeviceTable::ColSelect)->isChecked());
    QCOMPARE(cell<QLineEdit>(*table_, far, DeviceTable::ColLogin)->text(), QString("installer"));
    QVERIFY(table_->cellWidget(far, DeviceTable::ColLan)->isEnabled());
    QCOMPARE(table_->item(far, DeviceTable::ColDhcp)->text(), QString("ON"));
    QCOMPARE(table_->item(far, DeviceTable::ColStatus)->text(), QString("Авторизован"));
    QVERIFY(!entry->selected()); // showing the tick did not feed back
    // Without a redraw the table keeps showing what the last one showed.
    entry->edit([](DeviceFields& f) { f.status = DeviceState::Timeout; });
    // Scrolling away and back gives the row its widgets again, and this must not refresh the
    // status cell on the way.
    scrollTo(0);
    scrollTo(far);
    QCOMPARE(table_->item(far, DeviceTable::ColStatus)->text(), QString("Авторизован"));
}

void TableRowsTest::rowScrolledIntoViewActsOnItsEntry_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("sorted");
    // Four columns, each unsorted and sorted, make eight cases. After a sort, a widget tied to the
    // original position would act on the wrong entry.
    for (bool sorted : {false, true}) {
        const char* s = sorted ? ", after a sort" : "";
        QTest::addRow("tick%s", s) << int(DeviceTable::ColSelect) << sorted;
        QTest::addRow("login%s", s) << int(DeviceTable::ColLogin) << sorted;
        QTest::addRow("password%s", s) << int(DeviceTable::ColPassword) << sorted;
        QTest::addRow("LAN%s", s) << int(DeviceTable::ColLan) << sorted;
    }
}

void TableRowsTest::rowScrolledIntoViewActsOnItsEntry() {
    QFETCH(int, column);
    QFETCH(bool, sorted);
    if (sorted)
        table_->trySelectAll(DeviceTable::ColSn); // descending
    // Sorted by serial descending, row 252 holds entry 299 - 252 = 47. Neither 252 nor 47 leaves
    // the remainder 1, so the LAN button can be clicked in both cases.
    const int row = 252; // entry 252, or 47 after the sort: both with a LAN object
    scrollTo(row);
    const DevicePtr entry = entryInRow(row);
    QCOMPARE(table_->item(row, DeviceTable::ColIp)->text().toStdString(), entry->ip());
    // A neighbour that must stay as it was, to catch a widget acting one row off.
    const DevicePtr above = entryInRow(row - 1);
    QSignalSpy ticked(table_.get(), &DeviceTable::selectionChanged);
    QSignalSpy lan(table_.get(), &DeviceTable::lanRequested);
    QWidget* w = table_->cellWidget(row, column);
    QVERIFY(w);
    switch (column) {
    case DeviceTable::ColSelect:
        QTest::mouseClick(w, Qt::LeftButton);
        QCOMPARE(ticked.count(), 1);
        QVERIFY(!entry->selected());
        QVERIFY(above->selected());
        break;
    case DeviceTable::ColLogin:
    case DeviceTable::ColPassword: {
        QTest::mouseClick(w, Qt::LeftButton);
        // With everything selected, the typed "x9" replaces the old text instead of adding to it.
        qobject_cast<QLineEdit*>(w)->selectAll();
        QTest::keyClicks(w, "x9");
        const auto mine = entry->credentials();
        QCOMPARE(column == DeviceTable::ColLogin ? mine.first : mine.second, std::string("x9"));
        // The neighbour still has the login and password of an entry nobody edited.
        QCOMPARE(above->credentials(), std::make_pair(std::string("admin"), std::string("bexun")));
        break;
    }
    default:
        QVERIFY(w->isEnabled());
        QTest::mouseClick(w, Qt::LeftButton);
        QCOMPARE(lan.count(), 1);
        // The signal carries the row in the table, also after a sort, and not the position at
        // which the entry was inserted.
        QCOMPARE(lan.at(0).at(0).toInt(), row);
        break;
    }
}

void TableRowsTest::focusChainKeepsRowOrder() {
    scrollTo(200);
    // The Tab order normally follows the creation of the widgets, so going upwards gives a wrong
    // order unless the table corrects it.
    scrollTo(120); // rows above 200 took their widgets after the rows below
    const auto [first, last] = rowsInView(*table_);
    QWidget* w = table_->cellWidget(first, DeviceTable::ColSelect);
    for (int r = first; r <= last; ++r) {
        for (int c : {0, 8, 9, 10}) {
            // Walks the chain from the first check box in view: each step must lead to the next
            // widget of the row, and from the LAN button to the check box of the next row. The
            // chain is a ring, so the search for a visible widget ends even after the last cell.
            QCOMPARE(w, table_->cellWidget(r, c));
            do // widgets given up by other rows wait hidden in the chain
                w = w->nextInFocusChain();
            while (!w->isVisible());
        }
    }
}

void TableRowsTest::copyTakesRowsWithoutWidgets() {
    const int far = 290;
    entryInRow(far)->edit([](DeviceFields& f) { f.login = "far-login"; });
    table_->redraw();
    // Without an edit in the cell, the copy has to get the login from somewhere other than a
    // widget.
    QVERIFY(!table_->cellWidget(far, DeviceTable::ColLogin));
    QItemSelectionModel* sel = table_->selectionModel();
    // The password cell is selected too, but the expected text has neither a password nor an empty
    // field for it: the address, the login and the LAN sign follow each other directly.
    for (int c : {int(DeviceTable::ColIp), int(DeviceTable::ColLogin),
                  int(DeviceTable::ColPassword), int(DeviceTable::ColLan)})
        sel->select(table_->model()->index(far, c), QItemSelectionModel::Select);
    // Selected last although it is higher up in the table; the expected text has row 290 first and
    // this login on the line after it.
    sel->select(table_->model()->index(1, DeviceTable::ColLogin), QItemSelectionModel::Select);
    QTest::keyClick(table_.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(),
             QString::fromStdString(ipOf(far)) + "\tfar-login\t⚙\nadmin");
}

void TableRowsTest::screenReaderReachesRowWidgets() {
    const int row = 201; // 201 % 3 == 0: the entry has a LAN object
    scrollTo(row);
    QSignalSpy lan(table_.get(), &DeviceTable::lanRequested);
    // Pairs each widget column with the role that assistive tools must be given for it.
    const struct {
        int column;
        QAccessible::Role role;
    } expected[] = {{DeviceTable::ColSelect, QAccessible::CheckBox},
                    {DeviceTable::ColLogin, QAccessible::EditableText},
                    {DeviceTable::ColPassword, QAccessible::EditableText},
                    {DeviceTable::ColLan, QAccessible::Button}};
    for (const auto& e : expected) {
        QAccessibleInterface* a =
            QAccessible::queryAccessibleInterface(table_->cellWidget(row, e.column));
        QVERIFY(a && a->isValid());
        QCOMPARE(a->role(), e.role);
        QVERIFY(!a->state().invisible);
        QVERIFY(!a->state().disabled);
        // Up the tree to the table.
        QAccessibleInterface* up = a;
        // Ends at the table, or at null when the chain of parents does not lead there. A widget
        // cut off from the table could not be reached by a reader that walks down from the window.
        while (up && up->object() != table_.get())
            up = up->parent();
        QVERIFY(up);
    }
    QAccessibleInterface* tick =
        QAccessible::queryAccessibleInterface(table_->cellWidget(row, DeviceTable::ColSelect));
    QVERIFY(tick->state().checked);
    // Goes through the accessibility action instead of a mouse click, and must change the entry
    // just as a click would, without touching the row below.
    tick->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QVERIFY(!entryInRow(row)->selected());
    QVERIFY(entryInRow(row + 1)->selected());
    QAccessibleInterface* passw =
        QAccessible::queryAccessibleInterface(table_->cellWidget(row, DeviceTable::ColPassword));
    // Tells a screen reader that this is a password field, so that it can avoid speaking the
    // content.
    QVERIFY(passw->state().passwordEdit);
    QAccessibleInterface* button =
        QAccessible::queryAccessibleInterface(table_->cellWidget(row, DeviceTable::ColLan));
    QCOMPARE(button->text(QAccessible::Name), QString("⚙"));
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The action returns before the button is released, so the signal arrives later and has to be
    // waited for.
    QTRY_COMPARE_WITH_TIMEOUT(lan.count(), 1, 2000); // an animated click
    QCOMPARE(lan.at(0).at(0).toInt(), row);
}

QTEST_MAIN(TableRowsTest)
#include "table_rows_test.moc"
