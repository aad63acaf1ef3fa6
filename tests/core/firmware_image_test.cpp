// Firmware image recognition byte by byte, and the choice of an image
// through the real window's file dialog.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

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

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using quelt::test::ModalWatcher;
using quelt::test::TempDir;

namespace {

// Takes int because values such as 0xde do not fit a signed char and would be refused inside
// braces. Zero bytes are kept, where a C string would end at the first.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// `marker` at `offset`, filler up to `size` - 8, then the code bytes and four
// bytes that are never read.
QByteArray image(const QByteArray& marker, int offset, const QByteArray& code, int size = 256) {
    // With the 12-byte Linux marker at 0 and size 256, 236 zeros follow: the code lands at bytes
    // 248 to 251 and the unread four at 252 to 255. A marker reaching past `size` - 8 gets no
    // padding and makes the result longer than `size`.
    QByteArray out(offset, 'x');
    out += marker;
    if (out.size() < size - 8)
        out += QByteArray(size - 8 - out.size(), '\0');
    out += code;
    out += bytes({0xde, 0xad, 0xbe, 0xef});
    return out;
}

// The Goke code is zero, so zero must count as a found platform and not as a missing one.
const QByteArray kGoke = bytes({0, 0, 0, 0});
// Read with the first byte highest these are 0x11090000, or 285802496 in decimal, the form the
// name table uses.
const QByteArray kRockchip = bytes({0x11, 0x09, 0, 0});

// The conversion goes by length, so the zero bytes in an image survive. Returns the path of the
// written file; writing the same name again changes the content behind that path.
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

// While it lives, no file of this process can grow past 64 KiB, a memory
// file included: a pin that has to copy the image cannot fill its copy and
// fails as CannotRead. A refusal as NotImage under it was made without a copy.
class NoLargeCopy {
public:
    NoLargeCopy() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit small = saved_;
        small.rlim_cur = 64 * 1024;
        oldSignal_ = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~NoLargeCopy() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldSignal_);
    }
    NoLargeCopy(const NoLargeCopy&) = delete;
    NoLargeCopy& operator=(const NoLargeCopy&) = delete;

private:
    rlimit saved_{};
    void (*oldSignal_)(int) = SIG_DFL;
};

// The read position of a descriptor of this process open on `path`, other
// than `own`; -1 when there is none.
qint64 readPositionOf(const std::string& path, int own) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    qint64 position = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own || fd == ::dirfd(fds))
            continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || path != target)
            continue;
        QFile info(QString("/proc/self/fdinfo/%1").arg(fd));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = info.readLine(); // "pos:\t<offset>"
        if (line.startsWith("pos:"))
            position = line.mid(4).trimmed().toLongLong();
        break;
    }
    ::closedir(fds);
    return position;
}

// Puts an entry into the registry as a finished poll would leave its platform code; -1 stands for
// a camera never polled. The fields are set before the insert, and tests find entries by position,
// so the order of calls matters.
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
    void pinJudgesBeforeCopying_data();
    void pinJudgesBeforeCopying();
    void pinRefusesAFileChangedWhileCopied_data();
    void pinRefusesAFileChangedWhileCopied();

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

// Code 0 has a name, so only the name being empty, not the code being zero, tells an unknown
// platform. 0x0911 is the Rockchip code with its four bytes reversed.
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

// Two things are pinned down: the marker must lie wholly within the first 128 bytes, and the code
// is the four bytes that begin eight before the end, highest first. -1 means not an image.
void FirmwareImageTest::platformCode_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("code");

    QTest::newRow("linux at 0, goke") << image("Linux-4.9.37", 0, kGoke) << qint64(0);
    QTest::newRow("linux at 0, rockchip")
        << image("Linux-4.9.37", 0, kRockchip) << qint64(0x11090000);
    QTest::newRow("byte order matters")
        << image("Linux-4.9.37", 0, bytes({0, 0, 0x09, 0x11})) << qint64(0x0911);
    // Has to come out as 4294967294; held in a signed 32-bit number it would be -2, on the side of
    // the "no image" value.
    QTest::newRow("unsigned high bit")
        << image("ANDROID!", 0, bytes({0xff, 0xff, 0xff, 0xfe})) << qint64(0xfffffffeLL);
    // Twelve bytes from 116 end exactly at 128 and are found; from 117 the last byte falls
    // outside. The eight-byte marker has the same edge at 120 and 121.
    QTest::newRow("linux at 116") << image("Linux-4.9.37", 116, kRockchip) << qint64(0x11090000);
    QTest::newRow("linux at 117") << image("Linux-4.9.37", 117, kRockchip) << qint64(-1);
    QTest::newRow("android at 120") << image("ANDROID!", 120, kGoke) << qint64(0);
    QTest::newRow("android at 121") << image("ANDROID!", 121, kGoke) << qint64(-1);
    QTest::newRow("marker only after 128") << image("ANDROID!", 300, kGoke, 512) << qint64(-1);
    QTest::newRow("case-sensitive marker") << image("linux-4.9.37", 0, kGoke) << qint64(-1);
    // In a file of eight bytes the code position is the start of the marker itself, so the letters
    // "ANDR" are read as the code: 0x41, 0x4e, 0x44, 0x52.
    QTest::newRow("exactly ANDROID!") << QByteArray("ANDROID!") << qint64(0x414e4452);
    // Sixteen bytes in all: marker at 0, code at 8, four more to the end. A file shorter than 128
    // bytes is still searched.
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

// A file that cannot be opened is reported by an exception, while one that is readable but no
// image gives -1; callers have to deal with both.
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
    // Returning at all is half of the check: a blocking open of a FIFO without a writer would hang
    // here.
    QCOMPARE(getFwBinaryPlatformCode(QString::fromStdString(fifo)), std::int64_t(-1));
    const std::string folder = dir.path() + "/folder.dfu";
    QCOMPARE(::mkdir(folder.c_str(), 0700), 0);
    QCOMPARE(getFwBinaryPlatformCode(QString::fromStdString(folder)), std::int64_t(-1));
}

// What an update sends is what was read and checked when it started: the
// file rewritten in place or replaced by name afterwards changes nothing.
void FirmwareImageTest::pinnedImageKeepsTheCheckedBytes() {
    TempDir dir;
    // Checked as Rockchip; the later rewrite has the same size but the Goke code, so a pin still
    // tied to the file would show the wrong last bytes.
    const QByteArray original = image("Linux-4.9.37", 0, kRockchip, 300000);
    const std::string path = write(dir, "fw.dfu", original);
    PinnedImage::Failure failure = PinnedImage::Failure::None;
    std::string error;
    const auto pinned = PinnedImage::pin(path, failure, error);
    QVERIFY2(pinned, error.c_str());
    QCOMPARE(pinned->platformCode(), std::int64_t(0x11090000));
    QCOMPARE(pinned->size(), std::int64_t(original.size()));
    // The digest is expected as lower-case hex text, not as raw bytes.
    QCOMPARE(QByteArray::fromStdString(pinned->sha256()),
             QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());

    // The two changes catch different mistakes: rewriting in place would reach a descriptor kept
    // on the original file, while the rename would reach code that opens the path again.
    write(dir, "fw.dfu", image("Linux-4.9.37", 0, kGoke, 300000)); // rewritten in place
    const std::string other = write(dir, "other.dfu", QByteArray(1000, 'x'));
    QCOMPARE(std::rename(other.c_str(), path.c_str()), 0); // replaced by name

    // Read twice because a file offset shared between uploads would leave the second one at the
    // end, with nothing to send.
    for (int upload = 0; upload < 2; ++upload) {
        const int fd = pinned->openForUpload();
        QVERIFY(fd >= 0);
        // Ten bytes more than the original, so that a copy with extra data at its end is noticed
        // and not cut to a match.
        QByteArray read(original.size() + 10, '\0');
        qint64 got = 0;
        // One read may return less than asked, so it goes on until 0 or an error; `got` is both
        // the total and the place for the next piece.
        for (ssize_t n = 0; (n = ::read(fd, read.data() + got, read.size() - got)) > 0;)
            got += n;
        read.truncate(got);
        QCOMPARE(read, original); // each upload from its own start
        // Nobody can change the copy either.
        QCOMPARE(::write(fd, "x", 1), ssize_t(-1));
        ::close(fd);
    }
}

// The failure travels as int, since a data column needs a type known to Qt's meta-type system.
void FirmwareImageTest::pinRefuses_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("failure");
    QTest::newRow("missing") << "missing" << int(PinnedImage::Failure::CannotRead);
    QTest::newRow("fifo") << "fifo" << int(PinnedImage::Failure::NotRegular);
    QTest::newRow("folder") << "folder" << int(PinnedImage::Failure::NotRegular);
    QTest::newRow("no marker") << "plain" << int(PinnedImage::Failure::NotImage);
    QTest::newRow("empty") << "empty" << int(PinnedImage::Failure::NotImage);
}

// "missing" has no branch below, so nothing is created at the path. The "plain" image differs from
// an accepted one only in the last digit of its marker, 36 for 37.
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
    // Starts as None, which no row expects, so a match proves that `pin` set the reason itself.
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

// A file that is no image is refused from its size, or from its marker and
// code read by offset, at once and without a copy; a file of the largest
// size allowed is copied whole.
void FirmwareImageTest::pinJudgesBeforeCopying_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<int>("failure");
    const auto notImage = int(PinnedImage::Failure::NotImage);
    QTest::newRow("2 GiB with marker and code")
        << 2048 * kMiB << QByteArray("Linux-4.9.37") << kRockchip << notImage;
    QTest::newRow("one byte over 256 MiB")
        << 256 * kMiB + 1 << QByteArray("ANDROID!") << kGoke << notImage;
    QTest::newRow("256 MiB without marker")
        << 256 * kMiB << QByteArray("Linux-4.9.36") << kGoke << notImage;
    QTest::newRow("256 MiB, unnamed platform")
        << 256 * kMiB << QByteArray("Linux-4.9.37") << bytes({0, 0, 0x09, 0x11}) << notImage;
    QTest::newRow("exactly 256 MiB, a good image")
        << 256 * kMiB << QByteArray("Linux-4.9.37") << kRockchip << int(PinnedImage::Failure::None);
}

void FirmwareImageTest::pinJudgesBeforeCopying() {
    QFETCH(qint64, size);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, code);
    QFETCH(int, failure);
    TempDir dir;
    const std::string path = writeSparse(dir, "big.dfu", head, code, size);
    PinnedImage::Failure why = PinnedImage::Failure::None;
    std::string error;
    if (failure == int(PinnedImage::Failure::None)) {
        const auto pinned = PinnedImage::pin(path, why, error);
        QVERIFY2(pinned, error.c_str());
        QCOMPARE(pinned->size(), std::int64_t(size));
        QCOMPARE(pinned->platformCode(), std::int64_t(0x11090000));
        return;
    }
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<const PinnedImage> pinned;
    {
        const NoLargeCopy guard;
        pinned = PinnedImage::pin(path, why, error);
    }
    const qint64 took = clock.elapsed();
    QVERIFY(!pinned);
    QCOMPARE(int(why), failure); // not CannotRead: no copy was begun
    QVERIFY2(took < 1000, qPrintable(QString("%1 ms").arg(took)));
}

// The bytes sent are the copy's, so the verdict is the copy's: a file changed
// after it was checked, before the copy reached the changed bytes, is
// refused. The change is made once the copy is seen to have begun (its read
// position moved; the check reads by offset and moves nothing) and counts
// only if the position is still far from the end afterwards.
void FirmwareImageTest::pinRefusesAFileChangedWhileCopied_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("another named platform") << "goke";
    QTest::newRow("a code without a name") << "unnamed";
    QTest::newRow("grown by a MiB") << "grown";
}

void FirmwareImageTest::pinRefusesAFileChangedWhileCopied() {
    QFETCH(QString, change);
    constexpr qint64 size = 64 * kMiB;
    TempDir dir;
    const std::string made = writeSparse(dir, "fw.dfu", "Linux-4.9.37", kRockchip, size);
    char resolved[PATH_MAX] = {};
    QVERIFY(::realpath(made.c_str(), resolved));
    const std::string path = resolved;
    PinnedImage::Failure why = PinnedImage::Failure::None;
    std::string error;
    QVERIFY2(PinnedImage::pin(path, why, error), error.c_str()); // unchanged, it passes

    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    const std::function<bool()> apply = [&]() -> bool {
        if (change == "grown")
            return ::ftruncate(writer, size + kMiB) == 0;
        const QByteArray code = change == "goke" ? kGoke : bytes({0, 0, 0x09, 0x11});
        return ::pwrite(writer, code.constData(), 4, size - 8) == 4;
    };
    bool changedInTime = false;
    for (int attempt = 0; attempt < 5 && !changedInTime; ++attempt) {
        QVERIFY(::ftruncate(writer, size) == 0 &&
                ::pwrite(writer, kRockchip.constData(), 4, size - 8) == 4);
        std::atomic<bool> done{false};
        std::atomic<int> verdict{0}; // 1: changed in time, 2: too late, 3: cannot change
        std::thread changer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                if (readPositionOf(path, writer) <= 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (!apply()) {
                    verdict = 3;
                    return;
                }
                const qint64 after = readPositionOf(path, writer);
                // Far more than one read ahead of the changed bytes at the end.
                verdict = after > 0 && after <= size / 2 ? 1 : 2;
                return;
            }
        });
        const auto pinned = PinnedImage::pin(path, why, error);
        done = true;
        changer.join();
        QVERIFY(verdict.load() != 3);
        if (verdict.load() != 1)
            continue;
        changedInTime = true;
        QVERIFY(!pinned);
        QCOMPARE(int(why), int(PinnedImage::Failure::NotImage));
    }
    ::close(writer);
    if (!changedInTime)
        QSKIP("every copy reached the end before the file could be changed");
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

// Choosing an image unticks the cameras of other platforms and never ticks one. For Goke, the
// entries with codes -1 and 0x11090000 lose their tick, the second entry keeps it, and the fourth
// stays unticked though its code fits.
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
    // Gives the table its rows before the choice, so the checkboxes exist and can be seen to
    // change.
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
    // The tick lives in two places, the registry entry and the checkbox in the row; both are
    // compared, because the worker goes by one and the user sees the other.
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

// The extension is matched with its case, so "FW.DFU" is treated like a cancelled dialog, whose
// path is empty.
void FirmwareImageTest::ignoredPathsShowNothing_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("capital DFU") << "FW.DFU";
    QTest::newRow("cancelled") << "";
}

// No error box appears, yet the earlier choice is still dropped: label, platform, path and the
// burn button all return to their state without a file.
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
    // Locking disables the button, and `click` does nothing on a disabled one, so it is enabled
    // again by hand to reach the handler while the lock is held.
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

// ".dfu" is looked for in the whole path, not only at its end, so the folder "images.dfu" lets
// "fw.bin" through. What then decides is the content, and the label shows the file name alone.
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

// With no cameras there is nothing to untick, and the image is still accepted and the burn button
// enabled. The marker at offset 3 shows that it need not open the file.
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
    // Zero here is the Goke code that was read, which the platform label above confirms.
    QCOMPARE(f.filePlatformCode, std::int64_t(0));
}

// Creates the QApplication that `Form` and its widgets need before the test object runs.
QTEST_MAIN(FirmwareImageTest)
#include "firmware_image_test.moc"
