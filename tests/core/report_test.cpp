// The report of the table: its bytes, and how the window writes it.
#include <QDir>
#include <QFile>
#include <QtTest>

#include "app/form.h"
#include "core/report_csv.h"
#include "modal_watcher.h"
#include "registry/batch_record.h"
#include "registry/devices.h"
#include "temp_dir.h"

using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace {

const QByteArray kBom("\xEF\xBB\xBF");
const QByteArray
    kHeader("SN,MAC,IP,DHCP,model,version,status,batch,ended,image,platform,image_sha256,"
            "settings_changed\r\n");
const char* const kSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

DeviceFields row(const std::string& ip, const std::string& sn, int batchId = 0) {
    DeviceFields f;
    f.ip = ip;
    f.sn = sn;
    f.mac = "02:51:00:00:00:0a";
    f.model = "QC-2040";
    f.fw_ver = "2024.10.1";
    f.status = DeviceState::Updated;
    f.login = "service";
    f.passw = "s3cret";
    f.batchId = batchId;
    // What its update changed of its LAN settings: the report names the keys
    // for the rows of that update only.
    f.settingsChanged = {"dhcpEnabled", "auxIp"};
    return f;
}

// Finished, with an end time, so each of the five batch columns has something to show for a row
// whose batchId equals the id. The comma in the image name forces that field into quotes.
BatchRecord updateBatch(int id) {
    BatchRecord b;
    b.id = id;
    b.update = true;
    b.finished = true;
    // 2026-12-14 10:30:00 UTC
    b.end = std::chrono::system_clock::time_point(std::chrono::seconds(1797244200));
    b.image = "fw, new.dfu";
    b.platform = "Rockchip RV1109";
    b.imageSha256 = kSha256;
    return b;
}

} // namespace

// QtTest runs the private slots as tests. A slot ending in _data builds the rows for the slot it
// is named after, and init and cleanup run around every single row, not once per function.
class ReportTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void csvBytes_data();
    void csvBytes();
    void noCellBeginsAFormula_data();
    void noCellBeginsAFormula();
    void neverCredentials();
    void savedFileHoldsTheTableInItsOrder();
    void failedWriteNamesFileAndReasonAndLeavesNothing();
    void cancelledDialogWritesNothing();
};

// The device table d is global. Entries left by one test would show up as extra rows in a report
// saved by the next, so it is emptied before and after each one.
void ReportTest::init() {
    d.reset();
}

void ReportTest::cleanup() {
    d.reset();
}

void ReportTest::csvBytes_data() {
    QTest::addColumn<QByteArray>("line"); // the data line of one row, after the header
    QTest::addColumn<int>("batchId");
    QTest::addColumn<QString>("sn");

    // In the batch: its kind, its end in local time with the offset, the image.
    QTest::newRow("in the last batch")
        << QByteArray("QC7,02:51:00:00:00:0a,10.0.0.5,?,QC-2040,2024.10.1,Обновлено,update,"
                      "2026-12-14T13:30:00+03:00,\"fw, new.dfu\",Rockchip RV1109,") +
               kSha256 + ",dhcpEnabled auxIp\r\n"
        << 7 << "QC7";
    // Not in it: the batch's columns stay empty.
    QTest::newRow("not in the last batch")
        << QByteArray("QC1,02:51:00:00:00:0a,10.0.0.5,?,QC-2040,2024.10.1,Обновлено,,,,,,\r\n") << 6
        << "QC1";
    // Commas and quotes are quoted; a formula becomes text.
    QTest::newRow("comma and quote")
        << QByteArray("\"Q,\"\"C\"\"\",02:51:00:00:00:0a,10.0.0.5,?,QC-2040,2024.10.1,"
                      "Обновлено,,,,,,\r\n")
        << 0 << "Q,\"C\"";
    QTest::newRow("formula from a camera")
        << QByteArray("'=HYPERLINK(1),02:51:00:00:00:0a,10.0.0.5,?,QC-2040,2024.10.1,"
                      "Обновлено,,,,,,\r\n")
        << 0 << "=HYPERLINK(1)";
    // A spreadsheet in a Russian locale splits on ";": the field is quoted
    // and the cell that ";" would begin is text.
    const QByteArray rest(",02:51:00:00:00:0a,10.0.0.5,?,QC-2040,2024.10.1,Обновлено,,,,,,\r\n");
    const struct {
        const char* name;
        const char* sn;
        const char* written;
    } separated[] = {
        {"formula after a semicolon", "Q;=2+3;", "\"Q;'=2+3;\""},
        {"semicolon alone", "A;B", "\"A;B\""},
        {"formula after a comma", "x,=1", "\"x,'=1\""},
        {"formula after a line feed", "x\n@SUM(A1)", "\"x\n'@SUM(A1)\""},
        {"formula after a carriage return", "x\r+1", "\"x\r'+1\""},
        {"tab", "A\tB", "\"A\tB\""},
        {"tab before a formula", "A\t-1", "\"A\t'-1\""},
        {"leading tab", "\t=1", "\"'\t'=1\""},
        {"spaces before a formula", "1; -2", "\"1;' -2\""},
        {"leading spaces", "  =1", "'  =1"},
        {"quote then formula", "\"=1", "\"\"\"=1\""},
        {"formula start inside a cell", "QC-2040+", "QC-2040+"},
    };
    for (const auto& c : separated)
        QTest::newRow(c.name) << QByteArray(c.written) + rest << 0 << QString::fromUtf8(c.sn);
}

void ReportTest::noCellBeginsAFormula_data() {
    QTest::addColumn<QString>("value");
    // Inputs only: the check works on the finished line, so these rows need no expected text and a
    // new one costs a name and a value.
    const std::pair<const char*, const char*> values[] = {{"semicolon", "Q;=2+3;"},
                                                          {"start", "=1+1"},
                                                          {"comma", "x,=1"},
                                                          {"at", "x;@SUM(A1)"},
                                                          {"tab", "a\t+1"},
                                                          {"line feed", "a\n-1"},
                                                          {"return", "a\r=1"},
                                                          {"space", " =1"},
                                                          {"semicolon space", "; =1"},
                                                          {"quote", "\"=1"},
                                                          {"quote semicolon", "x\"; =1"},
                                                          {"two tabs", "\t\t=1"},
                                                          {"three separators", ",;,=1"}};
    for (const auto& [name, value] : values)
        QTest::newRow(name) << QString::fromUtf8(value);
}

// Whatever a reader splits on (the report's comma, a locale's semicolon, a
// tab, a line end) and whether or not it honours the quotes, no cell begins
// with a formula.
void ReportTest::noCellBeginsAFormula() {
    QFETCH(QString, value);
    // The same text is put in the first column and in a middle one, so it is tried both at the
    // start of the line and after a comma.
    DeviceFields f = row("10.0.0.5", value.toStdString());
    f.model = value.toStdString();
    // The cut is made on bytes, before decoding: the mark is three bytes but a single QChar, so
    // the same offset would be wrong on the decoded string.
    QString line =
        QString::fromUtf8(reportCsv({f}, updateBatch(7)).mid(kBom.size() + kHeader.size()));
    line.chop(2); // the line's own end
    // Each separator is tried alone and the quotes are ignored while splitting. For "Q;=2+3;" the
    // semicolon gives the pieces "Q, then '=2+3, then a quote followed by the rest of the line up
    // to the next semicolon; the second passes because of its apostrophe.
    for (const QChar separator : {QChar(','), QChar(';'), QChar('\t'), QChar('\n'), QChar('\r')}) {
        for (QString cell : line.split(separator)) {
            // A reader that honours quotes drops the opening one and reads
            // a doubled quote as one; spaces before either may be trimmed.
            while (cell.startsWith(' '))
                cell.remove(0, 1);
            // Without this step a formula hidden right behind an opening quote would pass, because
            // the piece would seem to begin with the quote. A value that itself starts with a
            // quote, such as "=1, is written """=1" and still begins with a quote after the
            // unwrapping.
            if (cell.startsWith('"')) {
                cell.remove(0, 1);
                cell.replace(QStringLiteral("\"\""), QStringLiteral("\""));
            }
            // Spaces are trimmed a second time because those inside the quotes only come to the
            // front once the opening quote is gone.
            while (cell.startsWith(' '))
                cell.remove(0, 1);
            // The empty test must come first, since front() may not be called on an empty string,
            // and adjacent separators do give empty pieces.
            QVERIFY2(cell.isEmpty() || !QStringLiteral("=+-@").contains(cell.front()),
                     qPrintable(QStringLiteral("split on U+%1: %2")
                                    .arg(separator.unicode(), 4, 16, QChar('0'))
                                    .arg(cell)));
        }
    }
}

void ReportTest::csvBytes() {
    QFETCH(QByteArray, line);
    QFETCH(int, batchId);
    QFETCH(QString, sn);
    // The fixed zone of three hours makes 10:30 UTC come out as 13:30+03:00 on any machine. The
    // batch is always 7, so of the ids in the table 7 matches while 6 and 0 do not.
    const QByteArray bytes = reportCsv({row("10.0.0.5", sn.toStdString(), batchId)}, updateBatch(7),
                                       QTimeZone(3 * 3600));
    QCOMPARE(bytes, kBom + kHeader + line);
}

void ReportTest::neverCredentials() {
    // The row belongs to the batch, so the batch columns are filled too and the search covers a
    // complete line.
    const QByteArray bytes = reportCsv({row("10.0.0.5", "QC7", 7)}, updateBatch(7));
    QVERIFY(!bytes.contains("service"));
    QVERIFY(!bytes.contains("s3cret"));
}

void ReportTest::savedFileHoldsTheTableInItsOrder() {
    Form window;
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        d.insert(std::make_shared<DeviceEntry>(ip));
    // Sorted by the operator: the report follows the table, not the insertion.
    const auto entries = d.entries();
    // Third, first, second: an order that neither insertion nor sorting by address, up or down,
    // would give, so the expected lines can only come from the assigned table order.
    d.assignTableIds({entries[2], entries[0], entries[1]});
    TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/report.csv";

    QVERIFY(window.saveReportTo(path));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Each line ends with a line feed, so splitting leaves one empty piece after the last row.
    QCOMPARE(lines.size(), 5); // header, three rows, and the end
    QVERIFY(lines[0].startsWith(kBom + "SN,"));
    // The commas on both sides make this match a whole field, not part of a longer address.
    QVERIFY(lines[1].contains(",10.0.0.3,"));
    QVERIFY(lines[2].contains(",10.0.0.1,"));
    QVERIFY(lines[3].contains(",10.0.0.2,"));
    // A second listed file, such as a temporary one left beside the report, would fail here.
    QCOMPARE(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files),
             QStringList({"report.csv"}));
}

void ReportTest::failedWriteNamesFileAndReasonAndLeavesNothing() {
    Form window;
    ModalWatcher watcher;
    d.insert(std::make_shared<DeviceEntry>("10.0.0.1"));
    TempDir dir;
    // A folder that is a file: no one, root included, can write below it.
    const std::string blocker = dir.write("not-a-folder", "x");
    const QString path = QString::fromStdString(blocker) + "/report.csv";

    QVERIFY(!window.saveReportTo(path));

    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QString("critical"));
    QCOMPARE(watcher.seen()[0].title, QString("Ошибка сохранения"));
    QVERIFY(watcher.seen()[0].text.startsWith("Не удалось сохранить отчёт в " + path + ": "));
    // The reason after the colon depends on the system, so its wording is not compared, only that
    // there is some.
    QVERIFY(watcher.seen()[0].text.size() >
            QString("Не удалось сохранить отчёт в " + path + ": ").size());
    QCOMPARE(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files),
             QStringList({"not-a-folder"}));
}

void ReportTest::cancelledDialogWritesNothing() {
    Form window;
    ModalWatcher watcher;
    // The empty name is the dialog's answer and stands for a cancel.
    watcher.queueFile(QString());
    TempDir dir;
    // A report written under a relative name would land in this folder and be seen by the listing
    // at the end.
    QDir::setCurrent(QString::fromStdString(dir.path()));
    window.saveReport();
    // The file dialog is the only box: a cancel must not be reported as a failed save.
    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(watcher.seen()[0].kind, QString("file"));
    QCOMPARE(watcher.seen()[0].title, QString("Сохранить отчёт"));
    QVERIFY(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files).isEmpty());
}

// Supplies main and the application object that the Form windows need. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ReportTest)
#include "report_test.moc"
