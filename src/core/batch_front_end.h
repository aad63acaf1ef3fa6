#pragma once

#include <QString>

// What the batch, the discovery task and the check after an update tell
// whoever runs them, and the one question a batch asks. The window
// implements it with its signals; the command-line tool with its output.
//
// Called on the worker's or a task's thread. Nothing here may block, except
// question(), which waits for the answer.
class BatchFrontEnd {
public:
    virtual ~BatchFrontEnd() = default;

    // Progress: a whole percent and the name of the step.
    virtual void progress(int percent, const QString& text) = 0;
    // A failure, told without waiting for anyone to read it.
    virtual void error(const QString& title, const QString& text) = 0;
    // A yes/no question; true for Yes. False for No, and when the program
    // stops before an answer came.
    virtual bool question(const QString& title, const QString& text) = 0;
    // Entries changed: show them again.
    virtual void redraw() = 0;
    // The controls are taken (true) or free again (false).
    virtual void lock(bool take) = 0;
    // How many updated cameras are still awaited after their reboot, of how
    // many; 0 once the wait is over.
    virtual void rebootsAwaited(int awaited, int total) = 0;
    // A message of a headless run (what it found, what it will do); the
    // window, whose operator sees the table, has no use for them.
    virtual void say(const QString& text) { (void)text; }
};
