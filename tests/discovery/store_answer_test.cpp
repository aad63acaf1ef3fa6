/*
 * Replays lists of arriving answers into a discovery::AnswerStore and compares what it holds at
 * the end. A sender keeps the place of its first answer and the value of its last, and the
 * comparison covers the order of the entries too.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "discovery/udpscan.h"

namespace {

using Arrivals = std::vector<std::pair<std::string, Json>>;

struct StoreCase {
    const char* name;
    Arrivals arrivals; // in the order the scan reads them
    ScanResult expected;
};

class StoreAnswerTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreAnswerTest, KeepsFirstPlaceAndLastValue) {
    discovery::AnswerStore store;
    for (const auto& [sender, value] : GetParam().arrivals)
        store.store(sender, value);
    // The order matters: take() after result() also shows that reading the result leaves the
    // answers in the store.
    EXPECT_EQ(store.result(), GetParam().expected);
    EXPECT_EQ(store.take(), GetParam().expected);
}

// The three A values share a serial and differ in model, which shows which answer survived.
const Json kA1{{"serial", "A"}, {"model", "1"}};
const Json kA2{{"serial", "A"}, {"model", "2"}};
const Json kA3{{"serial", "A"}, {"model", "3"}};
const Json kB{{"serial", "B"}, {"model", "1"}};
const Json kC{{"serial", "C"}, {"model", "1"}};

INSTANTIATE_TEST_SUITE_P(
    Table, StoreAnswerTest,
    ::testing::Values(
        StoreCase{"one", {{"10.0.0.5", kA1}}, {{"10.0.0.5", kA1}}},
        StoreCase{"three_answers_keep_last",
                  {{"10.0.0.5", kA1}, {"10.0.0.5", kA2}, {"10.0.0.5", kA3}},
                  {{"10.0.0.5", kA3}}},
        StoreCase{"later_answer_keeps_place",
                  {{"10.0.0.5", kA1}, {"10.0.0.6", kB}, {"10.0.0.7", kC}, {"10.0.0.5", kA2}},
                  {{"10.0.0.5", kA2}, {"10.0.0.6", kB}, {"10.0.0.7", kC}}},
        // Identified by the sender alone: the same serial from two addresses is two cameras.
        StoreCase{"same_serial_two_addresses",
                  {{"10.0.0.9", kA1}, {"10.0.0.5", kA1}},
                  {{"10.0.0.9", kA1}, {"10.0.0.5", kA1}}},
        StoreCase{"not_sorted_by_address",
                  {{"10.0.0.30", kC}, {"10.0.0.4", kB}},
                  {{"10.0.0.30", kC}, {"10.0.0.4", kB}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
