#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <QString>

#include "core/batch_front_end.h"

// The batch's front end on a text stream (standard error): on a terminal one
// progress bar redrawn in place, otherwise plain lines, a new one when the
// step changes or the percentage passes a tenth. Failures and the question
// get lines of their own; the question is answered as the tool was told
// (--yes). Any thread; one lock keeps lines whole.
class ConsoleFrontEnd : public BatchFrontEnd {
public:
    ConsoleFrontEnd(int fd, bool terminal, bool answerYes);

    void progress(int percent, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    void redraw() override {}
    void lock(bool) override {}
    void rebootsAwaited(int awaited, int total) override;

    // A message of the run on a line of its own.
    void say(const QString& text) override;
    // A line of the program's log (its end included), kept apart from the
    // bar.
    void logText(std::string_view line);
    // Ends the bar's line, so that what follows starts on a fresh one.
    void endBar();

private:
    // Writes `text` after clearing the bar, then draws the bar again;
    // called under mutex_.
    void writeLocked(std::string_view text);
    std::string barText() const;

    const int fd_;
    const bool terminal_;
    const bool answerYes_;
    std::mutex mutex_;
    bool barShown_ = false;
    int percent_ = -1;
    QString step_;
    int awaited_ = -1;
};
