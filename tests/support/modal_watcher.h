#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <functional>

namespace quelt::test {

// Watches the application's active modal widget from the event loop, records
// every message box it finds and answers it, and fills file dialogs with
// queued paths. Lets a test drive code that shows modal boxes and dialogs.
class ModalWatcher : public QObject {
    Q_OBJECT
public:
    struct Seen {
        QString kind; // "critical", "warning", "information", "question", "file", "other"
        QString title;
        QString text;
        // How a message box reads its text; Qt::AutoText guesses markup.
        Qt::TextFormat format = Qt::AutoText;
    };

    explicit ModalWatcher(QObject* parent = nullptr);

    // Answer for question boxes; other boxes get their default (OK) button.
    void setQuestionAnswer(QMessageBox::StandardButton answer) { questionAnswer_ = answer; }
    // The next file dialog gets this path; an empty path cancels it.
    void queueFile(const QString& path) { files_.enqueue(path); }
    // A dialog that is neither a box nor a file dialog is handed to this hook.
    void setOtherHandler(std::function<void(QWidget*)> handler) { other_ = std::move(handler); }

    const QList<Seen>& seen() const { return seen_; }
    void clear() { seen_.clear(); }
    // Spins the event loop until `count` modal windows have been seen.
    bool waitForSeen(int count, int timeoutMs = 20000);

private:
    void poll();

    QTimer timer_;
    QList<Seen> seen_;
    QQueue<QString> files_;
    QMessageBox::StandardButton questionAnswer_ = QMessageBox::No;
    std::function<void(QWidget*)> other_;
    // Null once that dialog is gone: the next one may be made where it was.
    QPointer<QWidget> lastOther_;
};

} // namespace quelt::test
