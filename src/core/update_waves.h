#pragma once

#include <optional>
#include <string>
#include <vector>

// A rollout in waves ("1,5%,25%,100%"): each step a number of cameras or a
// share of those the update is meant for, counted from the start, so that
// each wave brings the update up to its step. Every wave but the last is
// updated and proven back before the next begins.
struct WaveStep {
    int count = 0;       // cameras, when percent < 0
    double percent = -1; // a share, 0 < percent <= 100
};

// Steps from "1,5%,25%,100%" (blanks around the items allowed); none, with
// the reason in `error`, for anything else: an empty item, a count below 1,
// a share outside (0, 100], steps that do not grow.
std::optional<std::vector<WaveStep>> parseWaves(const std::string& text, std::string& error);

// The size of each wave for `cameras` cameras: the canaries (when above 0)
// first, then the steps; empty waves are left out, and the last one takes
// whatever the steps leave.
std::vector<int> waveSizes(const std::vector<WaveStep>& steps, int canaries, int cameras);

// "1,5%,25%,100%" again, for the journal and the log.
std::string wavesText(const std::vector<WaveStep>& steps);
