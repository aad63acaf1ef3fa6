/*
 * Keeps one output stream readable while progress, messages and log lines arrive from different
 * threads. A progress call stores the percentage and step, then redraws the bar or, off a
 * terminal, prints a line only when there is enough change. Messages and log text share one locked
 * writer, which wipes the bar, writes the text and rebuilds the bar from the stored values. Ending
 * the bar stops that redrawing until the next progress call.
 */
#include "cli/console_front_end.h"

#include <algorithm>

#include "base/log.h"
#include "core/reboot_watch.h"

namespace {
constexpr int kBarWidth = 30;
// Carriage return and "erase to the end of the line".
constexpr std::string_view kClearLine = "\r\033[K";
} // namespace

ConsoleFrontEnd::ConsoleFrontEnd(int fd, bool terminal, bool answerYes)
    : fd_(fd)
    , terminal_(terminal)
    , answerYes_(answerYes) {}

std::string ConsoleFrontEnd::barText() const {
    // percent_ starts at -1, and a negative value must not reach the fill counts below. 47% gives
    // 47 * 30 / 100 = 14 '#' and 16 '.'.
    const int percent = std::clamp(percent_, 0, 100);
    const int filled = percent * kBarWidth / 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    bar += std::to_string(percent) + "% " + step_.toStdString();
    return bar;
}

void ConsoleFrontEnd::writeLocked(std::string_view text) {
    if (!terminal_) {
        writeWhole(fd_, text);
        return;
    }
    std::string out(barShown_ ? kClearLine : std::string_view());
    out += text;
    if (barShown_)
        out += barText();
    writeWhole(fd_, out);
}

void ConsoleFrontEnd::progress(int percent, const QString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool newStep = text != step_;
    // Integer division: 39 to 40 is a new tenth, 40 to 49 is not.
    const bool newTenth = percent / 10 != percent_ / 10;
    if (!newStep && percent == percent_)
        return;
    percent_ = percent;
    step_ = text;
    if (terminal_) {
        barShown_ = true;
        writeWhole(fd_, std::string(kClearLine) + barText());
    } else if (newStep || newTenth) {
        writeWhole(fd_, std::to_string(percent) + "% " + text.toStdString() + "\n");
    }
}

void ConsoleFrontEnd::error(const QString& title, const QString& text) {
    say(title + ": " + text);
}

bool ConsoleFrontEnd::question(const QString& title, const QString& text) {
    say(title + ": " + text);
    say(answerYes_ ? QStringLiteral("Ответ: да (--yes).")
                   : QStringLiteral("Ответ: нет (без --yes обновление не начинается)."));
    return answerYes_;
}

void ConsoleFrontEnd::rebootsAwaited(int awaited, int total) {
    {
        // The wait's end is told by the watch and again by its stop.
        std::lock_guard<std::mutex> lock(mutex_);
        if (awaited == awaited_)
            return;
        awaited_ = awaited;
    }
    // say() locks mutex_ itself and std::mutex is not recursive, so the block above has to release
    // it first.
    say(rebootWaitText(awaited, total));
}

void ConsoleFrontEnd::say(const QString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(text.toStdString() + "\n");
}

void ConsoleFrontEnd::logText(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(line);
}

void ConsoleFrontEnd::endBar() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && barShown_)
        writeWhole(fd_, "\n");
    barShown_ = false;
}
