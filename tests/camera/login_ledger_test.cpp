// The log-in rules on a simulated clock: the order of the pairs one link
// tries, the spacing between log-ins to one camera, and the cap on refused
// log-ins across batches.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "camera/login_ledger.h"

using namespace std::chrono_literals;

namespace {

using Time = LoginLedger::Time;
using Answer = LoginLedger::Answer;

// ---- the order of one link's pairs ---------------------------------------------

struct OrderCase {
    const char* name;
    LoginPair own;
    int ownNumber;
    std::vector<LoginPair> list;
    int most;
    std::vector<int> numbers; // of the pairs tried, in order
};

// Failures name the case, never its pairs.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, RowFirstThenTheListOnceEachWithinTheCap) {
    const OrderCase& c = GetParam();
    const auto order = loginOrder(c.own, c.ownNumber, c.list, c.most);
    std::vector<int> numbers;
    for (const NumberedPair& p : order) {
        numbers.push_back(p.number);
        const LoginPair& expected = p.number == c.ownNumber ? c.own : c.list.at(p.number - 1);
        EXPECT_TRUE(p.pair == expected) << "pair " << p.number;
    }
    EXPECT_EQ(numbers, c.numbers);
}

const LoginPair kFactory{"admin", "bexun"};
const LoginPair kSite{"admin", "site-pw"};
const LoginPair kOld{"admin", "old-pw"};
const LoginPair kService{"service", "svc-pw"};

INSTANTIATE_TEST_SUITE_P(
    Rules, Order,
    ::testing::Values(
        OrderCase{"noList", kFactory, 0, {}, 3, {0}},
        OrderCase{"threeInAll", kService, 0, {kFactory, kSite, kOld}, 3, {0, 1, 2}},
        OrderCase{"rowPairNotTriedTwice", kFactory, 0, {kFactory, kSite, kOld}, 3, {0, 2, 3}},
        OrderCase{"rowPairFromTheList", kSite, 2, {kFactory, kSite, kOld}, 3, {2, 1, 3}},
        OrderCase{"repeatedListPairOnce", kService, 0, {kSite, kSite, kOld}, 3, {0, 1, 3}},
        OrderCase{"capOfOne", kService, 0, {kSite, kOld}, 1, {0}},
        OrderCase{"shortList", kService, 0, {kSite}, 3, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the ledger ----------------------------------------------------------------

enum class Act { Book, Answer, Learn };

struct Step {
    int atMs;
    const char* address;
    const char* serial; // for Book and Answer the serial known then; for Learn the one learnt
    Act act;
    Answer answer = Answer::None;   // Act::Answer
    std::optional<int> goesOutMs{}; // Act::Book: when it may go out; none: held back
};

Step book(int at, const char* address, std::optional<int> out, const char* serial = "") {
    return {at, address, serial, Act::Book, Answer::None, out};
}
Step refused(int at, const char* address, const char* serial = "") {
    return {at, address, serial, Act::Answer, Answer::Refused};
}
Step accepted(int at, const char* address, const char* serial = "") {
    return {at, address, serial, Act::Answer, Answer::Accepted};
}
Step unanswered(int at, const char* address) {
    return {at, address, "", Act::Answer, Answer::None};
}
Step learn(int at, const char* address, const char* serial) {
    return {at, address, serial, Act::Learn};
}

constexpr int kMinutes5 = 5 * 60 * 1000;

struct LedgerCase {
    const char* name;
    std::vector<Step> steps;
};

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, SpacesLogInsAndHoldsBackAfterThreeRefusals) {
    LoginLedger ledger; // the rules in force: 3 per link, 1 s apart, 3 refused in 5 min
    const Time t0 = LoginLedger::Clock::now();
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        const Time now = t0 + std::chrono::milliseconds(s.atMs);
        const LoginLedger::Camera camera{s.address, s.act == Act::Learn ? "" : s.serial};
        switch (s.act) {
        case Act::Book: {
            const auto out = ledger.book(camera, now);
            ASSERT_EQ(out.has_value(), s.goesOutMs.has_value()) << "step " << i;
            if (out) {
                EXPECT_EQ(*out - t0, std::chrono::milliseconds(*s.goesOutMs)) << "step " << i;
            }
            break;
        }
        case Act::Answer:
            ledger.answered(camera, s.answer, now);
            break;
        case Act::Learn:
            ledger.learnSerial(s.address, s.serial);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Ledger,
    ::testing::Values(
        LedgerCase{"firstLogInAtOnce", {book(0, "10.0.0.1", 0)}},
        LedgerCase{"nextOneASecondAfterTheAnswer",
                   {book(0, "10.0.0.1", 0), refused(40, "10.0.0.1"), book(40, "10.0.0.1", 1040),
                    refused(1060, "10.0.0.1"), book(1060, "10.0.0.1", 2060)}},
        LedgerCase{"aSecondAfterABookedOneNotYetAnswered",
                   {book(0, "10.0.0.1", 0), book(300, "10.0.0.1", 1000)}},
        LedgerCase{
            "laterLogInsNeedNoPause",
            {book(0, "10.0.0.1", 0), accepted(30, "10.0.0.1"), book(5000, "10.0.0.1", 5000)}},
        LedgerCase{"otherCamerasGoAtOnce",
                   {book(0, "10.0.0.1", 0), book(10, "10.0.0.2", 10), book(20, "10.0.0.3", 20)}},
        LedgerCase{"threeRefusalsHoldTheCameraBack",
                   {book(0, "10.0.0.1", 0), refused(20, "10.0.0.1"), book(20, "10.0.0.1", 1020),
                    refused(1040, "10.0.0.1"), book(1040, "10.0.0.1", 2040),
                    refused(2060, "10.0.0.1"),
                    // the next batch, a few seconds later
                    book(9000, "10.0.0.1", std::nullopt), book(60000, "10.0.0.1", std::nullopt)}},
        LedgerCase{"heldBackUntilTheOldestRefusalIsFiveMinutesOld",
                   {refused(0, "10.0.0.1"), refused(2000, "10.0.0.1"), refused(4000, "10.0.0.1"),
                    book(kMinutes5 - 1, "10.0.0.1", std::nullopt),
                    book(kMinutes5, "10.0.0.1", kMinutes5)}},
        LedgerCase{"anAcceptedLogInForgivesNothing",
                   {refused(0, "10.0.0.1"), refused(1500, "10.0.0.1"), accepted(3000, "10.0.0.1"),
                    book(5000, "10.0.0.1", 5000), refused(5020, "10.0.0.1"),
                    book(7000, "10.0.0.1", std::nullopt)}},
        LedgerCase{"aLogInAwaitingItsAnswerMayStillBeRefused",
                   {refused(0, "10.0.0.1"), refused(1500, "10.0.0.1"), book(3000, "10.0.0.1", 3000),
                    book(3100, "10.0.0.1", std::nullopt), accepted(3050, "10.0.0.1"),
                    book(3200, "10.0.0.1", 4050)}},
        LedgerCase{"anUnansweredLogInCountsForTenSecondsAtMost",
                   {refused(0, "10.0.0.1"), refused(1500, "10.0.0.1"), book(3000, "10.0.0.1", 3000),
                    book(12000, "10.0.0.1", std::nullopt), book(13000, "10.0.0.1", 13000)}},
        LedgerCase{"noAnswerIsNoRefusal",
                   {book(0, "10.0.0.1", 0), unanswered(2000, "10.0.0.1"),
                    book(2000, "10.0.0.1", 3000), unanswered(5000, "10.0.0.1"),
                    book(5000, "10.0.0.1", 6000), unanswered(8000, "10.0.0.1"),
                    book(8000, "10.0.0.1", 9000)}},
        LedgerCase{"theSerialFollowsACameraToANewAddress",
                   {refused(0, "10.0.0.1", "QC1"), refused(1100, "10.0.0.1", "QC1"),
                    refused(2200, "10.0.0.1", "QC1"), book(3000, "10.0.0.9", std::nullopt, "QC1"),
                    book(3000, "10.0.0.9", std::nullopt)}},
        LedgerCase{"aSerialLearntLaterJoinsWhatTheAddressKnew",
                   {refused(0, "10.0.0.1"), refused(1100, "10.0.0.1"),
                    book(2000, "10.0.0.2", 2000, "QC2"), refused(2010, "10.0.0.2", "QC2"),
                    learn(2020, "10.0.0.1", "QC2"), book(4000, "10.0.0.1", std::nullopt),
                    book(4000, "10.0.0.2", std::nullopt)}},
        LedgerCase{"anotherSerialAtTheAddressKeepsItsHistory",
                   {learn(0, "10.0.0.1", "QC1"), refused(0, "10.0.0.1"), refused(1100, "10.0.0.1"),
                    learn(1200, "10.0.0.1", "QC7"), refused(2300, "10.0.0.3", "QC7"),
                    book(4000, "10.0.0.1", std::nullopt, "QC1")}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
