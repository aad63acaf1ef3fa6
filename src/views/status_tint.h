#pragma once

#include <QColor>

#include "registry/device_status.h"

class QPalette;

// The status cell's background: a pale tint of green for a goal reached, red
// for a failure, amber for work under way, laid over the palette's own base
// so that the palette's text colour stays readable on it in a light and a
// dark palette alike. Invalid for a status that says neither (the table's own
// background then). The text stays: colour is never the only signal.
QColor statusTint(StatusOutcome outcome, const QPalette& palette);
