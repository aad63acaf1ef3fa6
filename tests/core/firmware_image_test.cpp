// Firmware image recognition byte by byte, and the choice of an image
// through the real window's file dialog.
#include <cstdio>
#include <stdexcept>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "app/form.h"
#include "app_state_reset.h"
#include "core/app_state.h"
#include "core/firmware_image.h"
#include "core/pinned_image.h"
#include "modal_watcher.h"
#include "registry/devices.h"
#include "temp_dir.h"
#include "views/device_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// `marker` at `offset`, filler up to `size` - 8, then the code bytes and four
// bytes that are never read.
QByteArray image(const QByteArray& marker, int offset, const QByteArray& code, int size = 256) {
    QByteArray out(offset, 'x');
    out += marker;
    if (out.size() < size - 8)
        out += QByteArray(size - 8 - out.size(), '\0');
    out += code;
    out += bytes({0xde, 0xad, 0xbe, 0xef});
    return out;
}

const QByteArray kGoke = bytes({0, 0, 0, 0});
const QByteArray kRockchip = bytes({0x11, 0x09, 0, 0});

std::string write(const TempDir& dir, const std::string& name, const QByteArray& content) {
    return dir.write(name, content.toStdString());
}

constexpr qint64 kMiB = 1024 * 1024;

// `head` at the start and `code` at `size` - 8, holes elsewhere: a file of
// any size that costs no disk.
std::string writeSparse(const TempDir& dir, const std::string& name, const QByteArray& head,
                        const QByteArray& code, qint64 size) {
    const std::string path = dir.write(name, head.toStdString());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    ::pwrite(fd, code.constData(), static_cast<std::size_t>(code.size()),
                             static_cast<off_t>(size - 8)) == code.size();
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot make the sparse file " + path);
    return path;
}

DevicePtr addPolled(const std::string& ip, std::int64_t pc, bool selected = true) {
    auto dev = std::make_shared<DeviceEntry>(ip);
    dev->edit([&](DeviceFields& f) {
        f.platform_code = pc;
        f.selected = selected;
    });
    d.insert(dev);
    return dev;
}

} // namespace

class FirmwareImageTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void platformNames_data();
    void platformNames();
    void platformCode_data();
    void platformCode();
    void unreadableFileThrows();
    void fifoOrFolderIsNoImage();
    void pinnedImageKeepsTheCheckedBytes();
    void pinRefuses_data();
    void pinRefuses();
    void sizeLimit_data();
    void sizeLimit();

    void usableImageNarrowsSelection_data();
    void usableImageNarrowsSelection();
    void rejectedImageDropsPreviousChoice_data();
    void rejectedImageDropsPreviousChoice();
    void ignoredPathsShowNothing_data();
    void ignoredPathsShowNothing();
    void dfuOnlyInFolderName();
    void emptyRegistry();
};

void FirmwareImageTest::init() {
    quelt::test::resetAppState();
}

void FirmwareImageTest::platformNames_data() {
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("goke") << qint64(0) << "Goke GK7205V300";
    QTest::newRow("rockchip") << qint64(285802496) << "Rockchip RV1109";
    QTest::newRow("none") << qint64(-1) << "";
    QTest::newRow("swapped rockchip") << qint64(0x00000911) << "";
    QTest::newRow("max unsigned") << qint64(0xffffffffLL) << "";
}

void FirmwareImageTest::platformNames() {
    QFETCH(qint64, code);
    QFETCH(QString, name);
    QCOMPARE(getPlatformName(code), name);
}

void FirmwareImageTest::platformCode_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("code");

    QTest::newRow("linux at 0, goke") << image("Linux-4.9.37", 0, kGoke) << qint64(0);
    QTest::newRow("linux at 0, rockchip")
        << image("Linux-4.9.37", 0, kRockchip) << qint64(0x11090000);
    QTest::newRow("byte order matters")
        << image("Linux-4.9.37", 0, bytes({0, 0, 0x09, 0x11})) << qint64(0x0911);
    QTest::newRow("unsigned high bit")
        << image("ANDROID!", 0, bytes({0xff, 0xff, 0xff, 0xfe})) << qint64(0xfffffffeLL);
    QTest::newRow("linux at 116") << image("Linux-4.9.37", 116, kRockchip) << qint64(0x11090000);
    QTest::newRow("linux at 117") << image("Linux-4.9.37", 117, kRockchip) << qint64(-1);
    QTest::newRow("android at 120") << image("ANDROID!", 120, kGoke) << qint64(0);
    QTest::newRow("android at 121") << image("ANDROID!", 121, kGoke) << qint64(-1);
    QTest::newRow("marker only after 128") << image("ANDROID!", 300, kGoke, 512) << qint64(-1);
    QTest::newRow("case-sensitive marker") << image("linux-4.9.37", 0, kGoke) << qint64(-1);
    QTest::newRow("exactly ANDROID!") << QByteArray("ANDROID!") << qint64(0x414e4452);
    QTest::newRow("short file, marker and code")
        << QByteArray("ANDROID!") + kRockchip + bytes({1, 2, 3, 4}) << qint64(0x11090000);
    QTest::newRow("short file without marker") << QByteArray("hello") << qint64(-1);
    QTest::newRow("empty file") << QByteArray() << qint64(-1);
}

void FirmwareImageTest::platformCode() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, code);
    TempDir dir;
    const QString path = QString::fromStdString(write(dir, "fw.dfu", content));
    QCOMPARE(getFwBinaryPlatformCode(path), std::int64_t(code));
}

void FirmwareImageTest::unreadableFileThrows() {
    TempDir dir;
    QVERIFY_EXCEPTION_THROWN(
        getFwBinaryPlatformCode(QString::fromStdString(dir.path() + "/gone.dfu")),
        std::runtime_error);
}

// A FIFO named like an image would hold the window forever if it were
// opened to be read: it is no image, and nothing waits for a writer.
void FirmwareImageTest::fifoOrFolderIsNoImage() {
    TempDir dir;
    const std::string fifo = dir.path() + "/pipe.dfu";
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    QCOMPARE(getFwBinaryPlatformCode(QString::fromStdString(fifo)), std::int64_t(-1));
    const std::string folder = dir.path() + "/folder.dfu";
    QCOMPARE(::mkdir(folder.c_str(), 0700), 0);
    QCOMPARE(getFwBinaryPlatformCode(QString::fromStdString(folder)), std::int64_t(-1));
}

// What an update sends is what was read and checked when it started: the
// file rewritten in place or replaced by name afterwards changes nothing.
void FirmwareImageTest::pinnedImageKeepsTheCheckedBytes() {
    TempDir dir;
    const QByteArray original = image("Linux-4.9.37", 0, kRockchip, 300000);
    const std::string path = write(dir, "fw.dfu", original);
    PinnedImage::Failure failure = PinnedImage::Failure::None;
    std::string error;
    const auto pinned = PinnedImage::pin(path, failure, error);
    QVERIFY2(pinned, error.c_str());
    QCOMPARE(pinned->platformCode(), std::int64_t(0x11090000));
    QCOMPARE(pinned->size(), std::int64_t(original.size()));
    QCOMPARE(QByteArray::fromStdString(pinned->sha256()),
             QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());

    write(dir, "fw.dfu", image("Linux-4.9.37", 0, kGoke, 300000)); // rewritten in place
    const std::string other = write(dir, "other.dfu", QByteArray(1000, 'x'));
    QCOMPARE(std::rename(other.c_str(), path.c_str()), 0); // replaced by name

    for (int upload = 0; upload < 2; ++upload) {
        const int fd = pinned->openForUpload();
        QVERIFY(fd >= 0);
        QByteArray read(original.size() + 10, '\0');
        qint64 got = 0;
        for (ssize_t n = 0; (n = ::read(fd, read.data() + got, read.size() - got)) > 0;)
            got += n;
        read.truncate(got);
        QCOMPARE(read, original); // each upload from its own start
        // Nobody can change the copy either.
        QCOMPARE(::write(fd, "x", 1), ssize_t(-1));
        ::close(fd);
    }
}

void FirmwareImageTest::pinRefuses_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("failure");
    QTest::newRow("missing") << "missing" << int(PinnedImage::Failure::CannotRead);
    QTest::newRow("fifo") << "fifo" << int(PinnedImage::Failure::NotRegular);
    QTest::newRow("folder") << "folder" << int(PinnedImage::Failure::NotRegular);
    QTest::newRow("no marker") << "plain" << int(PinnedImage::Failure::NotImage);
    QTest::newRow("empty") << "empty" << int(PinnedImage::Failure::NotImage);
}

void FirmwareImageTest::pinRefuses() {
    QFETCH(QString, kind);
    QFETCH(int, failure);
    TempDir dir;
    const std::string path = dir.path() + "/fw.dfu";
    if (kind == "fifo")
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    else if (kind == "folder")
        QCOMPARE(::mkdir(path.c_str(), 0700), 0);
    else if (kind == "plain")
        write(dir, "fw.dfu", image("Linux-4.9.36", 0, kGoke));
    else if (kind == "empty")
        write(dir, "fw.dfu", QByteArray());
    PinnedImage::Failure why = PinnedImage::Failure::None;
    std::string error;
    QVERIFY(!PinnedImage::pin(path, why, error));
    QCOMPARE(int(why), failure);
    QVERIFY(!error.empty());
}

// The window's check reads only the marker area and the code, so the limit
// itself is tested there at no cost; pin applies the same constant.
void FirmwareImageTest::sizeLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("code");
    QTest::newRow("exactly 256 MiB") << 256 * kMiB << qint64(0x11090000);
    QTest::newRow("one byte over") << 256 * kMiB + 1 << qint64(-1);
    QTest::newRow("2 GiB") << 2048 * kMiB << qint64(-1);
}

void FirmwareImageTest::sizeLimit() {
    QFETCH(qint64, size);
    QFETCH(qint64, code);
    QCOMPARE(kMaxImageSize, 256 * kMiB);
    TempDir dir;
    const std::string path = writeSparse(dir, "big.dfu", "Linux-4.9.37", kRockchip, size);
    QCOMPARE(getFwBinaryPlatformCode(QString::fromStdString(path)), std::int64_t(code));
}

void FirmwareImageTest::usableImageNarrowsSelection_data() {
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QList<bool>>("selected");
    // Entries: never polled, Goke, Rockchip, Goke already unticked.
    QTest::newRow("goke") << kGoke << "Goke GK7205V300" << QList<bool>{false, true, false, false};
    QTest::newRow("rockchip") << kRockchip << "Rockchip RV1109"
                              << QList<bool>{false, false, true, false};
}

void FirmwareImageTest::usableImageNarrowsSelection() {
    QFETCH(QByteArray, code);
    QFETCH(QString, platform);
    QFETCH(QList<bool>, selected);
    TempDir dir;
    Form f;
    addPolled("10.0.0.1", -1);
    addPolled("10.0.0.2", 0);
    addPolled("10.0.0.3", 0x11090000);
    addPolled("10.0.0.4", 0, false);
    f.ffredrawTable();
    const std::string path = write(dir, "camera.dfu", image("Linux-4.9.37", 0, code));
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(path));
    f.bSelectFile->click();
    QVERIFY(watcher.waitForSeen(1));
    QCOMPARE(watcher.seen().size(), 1); // the dialog, no box
    QCOMPARE(watcher.seen()[0].title, QString("Open file"));
    QCOMPARE(watcher.seen()[0].text, QString("*.dfu"));
    QCOMPARE(f.filepath, QString::fromStdString(path));
    QCOMPARE(f.FileLabel->text(), QString("camera.dfu"));
    QCOMPARE(f.FilePlatform->text(), platform);
    QVERIFY(f.bBurn->isEnabled());
    const auto entries = d.entries();
    for (int i = 0; i < selected.size(); ++i) {
        QCOMPARE(entries[i]->selected(), selected[i]);
        QCOMPARE(qobject_cast<QCheckBox*>(f.table->cellWidget(i, 0))->isChecked(), selected[i]);
    }
    // "Прошить выбранное" hands the path to the worker with the lock taken.
    f.bBurn->click();
    QVERIFY(f.locked);
    QVERIFY(needBurn.load());
    QCOMPARE(fileToBurn.load(), path);
}

void FirmwareImageTest::rejectedImageDropsPreviousChoice_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("sparseSize"); // 0: the content alone
    QTest::newRow("no marker") << image("Linux-4.9.36", 0, kGoke) << qint64(0);
    QTest::newRow("unnamed platform")
        << image("Linux-4.9.37", 0, bytes({0, 0, 0x09, 0x11})) << qint64(0);
    QTest::newRow("exactly ANDROID!") << QByteArray("ANDROID!") << qint64(0);
    // Marker and code right, but far larger than any image.
    QTest::newRow("2 GiB") << QByteArray("ANDROID!") << 2048 * kMiB;
}

void FirmwareImageTest::rejectedImageDropsPreviousChoice() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, sparseSize);
    TempDir dir;
    Form f;
    addPolled("10.0.0.1", 0);
    f.ffredrawTable();
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(write(dir, "good.dfu", image("ANDROID!", 0, kGoke))));
    watcher.queueFile(
        QString::fromStdString(sparseSize ? writeSparse(dir, "bad.dfu", content, kGoke, sparseSize)
                                          : write(dir, "bad.dfu", content)));
    f.bSelectFile->click();
    QVERIFY(f.bBurn->isEnabled());
    f.bSelectFile->click();
    QVERIFY(watcher.waitForSeen(3));
    QCOMPARE(watcher.seen().size(), 3);
    QCOMPARE(watcher.seen()[2].kind, QString("critical"));
    QCOMPARE(watcher.seen()[2].title, QString("Неправильный файл"));
    QCOMPARE(watcher.seen()[2].text, QString("Неправильный файл. Обновление невозможно."));
    QCOMPARE(f.filepath, QString());
    QCOMPARE(f.FileLabel->text(), QString("none"));
    QCOMPARE(f.FilePlatform->text(), QString());
    QVERIFY(!f.bBurn->isEnabled());
    QVERIFY(d.getDev(0)->selected()); // a rejected file narrows nothing
}

void FirmwareImageTest::ignoredPathsShowNothing_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("capital DFU") << "FW.DFU";
    QTest::newRow("cancelled") << "";
}

void FirmwareImageTest::ignoredPathsShowNothing() {
    QFETCH(QString, name);
    TempDir dir;
    Form f;
    addPolled("10.0.0.1", 0x11090000);
    f.ffredrawTable();
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(write(dir, "good.dfu", image("ANDROID!", 0, kGoke))));
    watcher.queueFile(name.isEmpty() ? QString()
                                     : QString::fromStdString(write(dir, name.toStdString(),
                                                                    image("ANDROID!", 0, kGoke))));
    f.bSelectFile->click();
    QCOMPARE(f.FileLabel->text(), QString("good.dfu"));
    f.ffsetLock(true);
    f.bSelectFile->setEnabled(true); // as if clicked just before the lock came
    f.bSelectFile->click();
    QCOMPARE(watcher.seen().size(), 2); // two dialogs, no box
    QCOMPARE(f.FileLabel->text(), QString("none"));
    QCOMPARE(f.FilePlatform->text(), QString());
    QCOMPARE(f.filepath, QString());
    QVERIFY(!f.bBurn->isEnabled());
    QVERIFY(!f.locked); // every choice starts by unlocking
}

void FirmwareImageTest::dfuOnlyInFolderName() {
    TempDir dir;
    Form f;
    const std::string path = write(dir, "images.dfu/fw.bin", image("Linux-4.9.37", 0, kRockchip));
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(path));
    f.bSelectFile->click();
    QCOMPARE(watcher.seen().size(), 1);
    QCOMPARE(f.filepath, QString::fromStdString(path));
    QCOMPARE(f.FileLabel->text(), QString("fw.bin"));
    QCOMPARE(f.FilePlatform->text(), QString("Rockchip RV1109"));
    QVERIFY(f.bBurn->isEnabled());
}

void FirmwareImageTest::emptyRegistry() {
    TempDir dir;
    Form f;
    ModalWatcher watcher;
    watcher.queueFile(QString::fromStdString(write(dir, "a.dfu", image("ANDROID!", 3, kGoke))));
    f.bSelectFile->click();
    QCOMPARE(f.FileLabel->text(), QString("a.dfu"));
    QCOMPARE(f.FilePlatform->text(), QString("Goke GK7205V300"));
    QVERIFY(f.bBurn->isEnabled());
    QCOMPARE(f.table->rowCount(), 0);
    QCOMPARE(f.filePlatformCode, std::int64_t(0));
}

QTEST_MAIN(FirmwareImageTest)
#include "firmware_image_test.moc"
