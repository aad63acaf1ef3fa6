#include "views/status_tint.h"

#include <QPalette>

namespace {

// How much of the hue goes into the base: enough to tell the three apart at
// a glance, little enough to keep the contrast of the text on the base.
constexpr double kLight = 0.22;
constexpr double kDark = 0.30;

QColor mix(const QColor& base, const QColor& hue, double share) {
    auto channel = [&](int a, int b) { return static_cast<int>(a + (b - a) * share + 0.5); };
    return QColor(channel(base.red(), hue.red()), channel(base.green(), hue.green()),
                  channel(base.blue(), hue.blue()));
}

} // namespace

QColor statusTint(StatusOutcome outcome, const QPalette& palette) {
    QColor hue;
    switch (outcome) {
    case StatusOutcome::Reached:
        hue = QColor(46, 160, 67);
        break;
    case StatusOutcome::Failed:
        hue = QColor(215, 58, 73);
        break;
    case StatusOutcome::Working:
        hue = QColor(230, 160, 0);
        break;
    case StatusOutcome::Neutral:
        return QColor();
    }
    const QColor base = palette.color(QPalette::Base);
    return mix(base, hue, base.lightness() < 128 ? kDark : kLight);
}
