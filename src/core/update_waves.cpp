/*
 * Converts a rollout plan between its text form and a list of steps, and works out how many
 * cameras each wave takes. Steps are cumulative targets, while the computed sizes are the
 * differences between them. A step holds a share when its percent is 0 or more, and a count
 * otherwise.
 */
#include "core/update_waves.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The cast to unsigned char matters: isdigit is undefined for negative char values, which
// non-ASCII text can produce.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

std::optional<std::vector<WaveStep>> parseWaves(const std::string& text, std::string& error) {
    std::vector<WaveStep> steps;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        item = trimmed(item);
        WaveStep step;
        if (!item.empty() && item.back() == '%') {
            const std::string number = item.substr(0, item.size() - 1);
            char* end = nullptr;
            const double percent = std::strtod(number.c_str(), &end);
            // Requiring strtod to stop at the very end rejects "5x%" and "5 %". The finite test is
            // needed because "nan" parses as a number and would pass both range comparisons.
            if (number.empty() || end != number.c_str() + number.size() ||
                !std::isfinite(percent) || percent <= 0 || percent > 100) {
                error = "a share must lie above 0% and at most 100%: " + item;
                return std::nullopt;
            }
            step.percent = percent;
        } else {
            // The length is tested before atoi runs, because nine digits always fit an int while
            // longer numbers may overflow. A blank item also ends here, as it has no digits.
            if (!allDigits(item) || item.size() > 9 || std::atoi(item.c_str()) < 1) {
                error = "a wave is a number of cameras (1 or more) or a share: \"" + item + "\"";
                return std::nullopt;
            }
            step.count = std::atoi(item.c_str());
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        error = "no wave given";
        return std::nullopt;
    }
    return steps;
}

std::vector<int> waveSizes(const std::vector<WaveStep>& steps, int canaries, int cameras) {
    std::vector<int> targets;
    if (canaries > 0)
        targets.push_back(canaries);
    // Shares round up, so 5% of 30 cameras is 1.5 and gives 2. The tiny subtraction keeps a
    // floating-point error just above a whole number from adding a camera.
    for (const WaveStep& step : steps)
        targets.push_back(step.percent >= 0
                              ? static_cast<int>(std::ceil(step.percent * cameras / 100.0 - 1e-9))
                              : step.count);
    std::vector<int> sizes;
    int done = 0;
    // For 100 cameras, 3 canaries and "1,5%,25%,100%" the targets are 3, 1, 5, 25 and 100. Target
    // 1 is already passed and adds no wave, leaving sizes 3, 2, 20 and 75.
    for (int target : targets) {
        const int upTo = std::min(cameras, target);
        if (upTo > done) {
            sizes.push_back(upTo - done);
            done = upTo;
        }
    }
    if (done < cameras)
        sizes.push_back(cameras - done);
    return sizes;
}

std::string wavesText(const std::vector<WaveStep>& steps) {
    std::string text;
    for (const WaveStep& step : steps) {
        if (!text.empty())
            text += ',';
        if (step.percent >= 0) {
            // A stream prints 5 as "5" and 12.5 as "12.5", where to_string would add trailing
            // zeros.
            std::ostringstream share;
            share << step.percent;
            text += share.str() + "%";
        } else {
            text += std::to_string(step.count);
        }
    }
    return text;
}
