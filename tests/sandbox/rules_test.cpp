// The sandbox's rules that need no storage.
#include <gtest/gtest.h>

#include "sandbox/domain/rules.hpp"

namespace sandbox {
namespace {

// The default channel raises the middle part and resets the last, 1.3.7 to 1.4.0, while hotfix
// raises only the last, 1.3.1 to 1.3.2. With no usable version before them they begin at 1.0.0 and
// 1.0.1. The nightly and doomed channels count within the given day: after 2026.12.17-2 comes -3,
// but after 2026.12.16-5 the count is back at 1.
TEST(VersionPolicy, NextVersionPerChannel) {
    struct Case {
        const char* channel;
        std::vector<std::string> newestFirst;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"default", {}, "1.0.0"},
        {"hotfix", {}, "1.0.1"},
        {"default", {"1.2.0", "1.1.0"}, "1.3.0"},
        {"hotfix", {"1.3.0"}, "1.3.1"},
        {"hotfix", {"1.3.1"}, "1.3.2"},
        {"default", {"1.3.7"}, "1.4.0"},
        // Per-day versions and anything else are passed over for the newest
        // semantic version.
        {"default", {"2026.12.17-1", "beta", "2.9.4"}, "2.10.0"},
        {"default", {"1.2", "1.2.3.4", "v1.2.3", "1..2"}, "1.0.0"},
        // A part too large to count on starts over rather than overflow.
        {"default", {"999999999999999.0.0"}, "1.0.0"},
        {"nightly", {}, "2026.12.17-1"},
        {"nightly", {"2026.12.17-2", "1.0.0", "2026.12.17-1", "2026.12.16-5"}, "2026.12.17-3"},
        {"doomed", {"2026.12.16-5"}, "2026.12.17-1"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The date is an argument, so the results don't depend on the day the test runs.
        EXPECT_EQ(nextVersion(c.channel, c.newestFirst, "2026.12.17"), c.want)
            << c.channel << " after " << testing::PrintToString(c.newestFirst);
    }
}

TEST(VersionPolicy, ChannelNames) {
    // The last name is 26 + 10 + 4 = 40 characters, the longest accepted. The refused list ends
    // with the same name and one more letter, 41.
    for (const char* ok : {"default", "a", "9", "x.y_z-1", "abcdefghijklmnopqrstuvwxyz0123456789abcd"}) {
        EXPECT_TRUE(validChannel(ok)) << ok;
    }
    for (const char* bad :
         {"", "-x", ".x", "_x", "Default", "x y", "x/y", "caf\xc3\xa9", "abcdefghijklmnopqrstuvwxyz0123456789abcde"}) {
        EXPECT_FALSE(validChannel(bad)) << bad;
    }
}

TEST(VersionPolicy, UtcDate) {
    EXPECT_EQ(utcDate(0), "1970.01.01");
    // 1,800,000,000 seconds are 20833 whole days and 8 hours. The hours are dropped, and day 20833
    // after 1 January 1970 is 15 January 2027.
    EXPECT_EQ(utcDate(1'800'000'000'000), "2027.01.15");
}

// A runbook takes the parameters it declares plus "fail", which needs no declaration: even
// flush-cache, which declares none, accepts it. Names are case-sensitive, so "Fail" is unknown.
TEST(RunbookParameters, RequiredDeclaredAndFail) {
    Runbook restart{3, 1, "restart", "Restart a service", "", {{"service", true, ""}, {"grace", false, ""}}};
    Runbook none{2, 1, "flush-cache", "Flush", "", {}};
    struct Case {
        const Runbook* runbook;
        Params given;
        const char* refusal;  // empty: accepted
    };
    // clang-format off
    const Case cases[] = {
        {&restart, {{"service", "api"}}, ""},
        {&restart, {{"grace", "5"}, {"service", "api"}}, ""},
        {&restart, {{"fail", "1"}, {"service", "api"}}, ""},
        {&restart, {}, "runbook restart needs the parameter service (-p service=...)"},
        {&restart, {{"grace", "5"}}, "runbook restart needs the parameter service (-p service=...)"},
        {&restart, {{"service", "api"}, {"x", "1"}},
         "runbook restart has no parameter \"x\" (it takes: service, grace)"},
        {&none, {}, ""},
        {&none, {{"fail", "0"}}, ""},
        {&none, {{"Fail", "1"}}, "runbook flush-cache has no parameter \"Fail\" (it takes none)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = checkRunbookParams(*c.runbook, c.given);
        if (*c.refusal == '\0') {
            // The streamed part is evaluated only when the expectation fails, so error() isn't
            // read from a result that holds a value.
            EXPECT_TRUE(r.has_value()) << testing::PrintToString(c.given) << ": " << r.error().message;
        } else {
            // Must be an ASSERT, because the lines below read error(), which is there only on a
            // refusal.
            ASSERT_FALSE(r.has_value()) << c.refusal;
            EXPECT_EQ(r.error().fault, Fault::unacceptable);
            EXPECT_EQ(r.error().message, c.refusal);
        }
    }
    // Only the exact text "1" asks for a failure; "true" does not.
    EXPECT_TRUE(failsOnPurpose({{"fail", "1"}}));
    EXPECT_FALSE(failsOnPurpose({{"fail", "true"}}));
    EXPECT_FALSE(failsOnPurpose({{"x", "1"}}));
}

TEST(RollbackTarget, NewestEarlierSuccessOfAnotherRelease) {
    // {deployment, release, finished}, newest first.
    NoRollback why{};
    // On an empty result the reason is written through the pointer.
    EXPECT_FALSE(rollbackTarget({}, &why));
    EXPECT_EQ(why, NoRollback::nothingDeployed);
    EXPECT_FALSE(rollbackTarget({{9, 4, 900}}, &why));
    EXPECT_EQ(why, NoRollback::nothingEarlier);
    // Redeploying the same release does not make it a target.
    EXPECT_FALSE(rollbackTarget({{9, 4, 900}, {8, 4, 800}}, &why));
    EXPECT_EQ(why, NoRollback::nothingEarlier);

    // Deployment 9 is current and runs release 4. Deployment 8 ran release 4 too and is passed
    // over, so 7 with release 3 is the target, and the older 6 isn't reached. The null pointer
    // shows that a caller may do without the reason.
    auto choice = rollbackTarget({{9, 4, 900}, {8, 4, 800}, {7, 3, 700}, {6, 2, 600}}, nullptr);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->current.deploymentId, 9);
    EXPECT_EQ(choice->target.deploymentId, 7);
    EXPECT_EQ(choice->target.releaseId, 3);
}

TEST(Scheduler, DecidesTheNextMove) {
    ActiveRow d;
    d.plan = {"a", "b", "c"};
    d.state = "queued";
    // The flag holds back a queued row only. A running row goes on stepping with it set, as the
    // loop below checks.
    EXPECT_EQ(decide(d, true).move, Move::wait);
    EXPECT_EQ(decide(d, false).move, Move::start);
    d.state = "running";
    for (int64_t step : {1, 2}) {
        d.step = step;
        EXPECT_EQ(decide(d, true).move, Move::step) << step;
    }
    // The step now equals the three lines of the plan, so nothing is left to run and the next move
    // is to finish.
    d.step = 3;
    EXPECT_EQ(decide(d, false).move, Move::finish);
    EXPECT_EQ(decide(d, false).endState, "succeeded");
    // The failing mark changes the end state, not the number of steps.
    d.failing = true;
    EXPECT_EQ(decide(d, false).endState, "failed");
    // A cancelled row gets no further move, even with its plan used up.
    d.state = "cancelled";
    EXPECT_EQ(decide(d, false).move, Move::wait);
}

}  // namespace
}  // namespace sandbox
