// The bounds a build job may put on a wait: --timeout and --retry-polls of
// the waiting commands, against a scripted transport and a fake clock that
// only the pauses and the exchanges move.
#include <gtest/gtest.h>

#include <chrono>

#include "command_harness.hpp"
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "support/expect.hpp"

namespace qm {
namespace {

using qmtest::errorOf;
using std::chrono::seconds;

// The replies that come before `finish` in deploy: project list and detail,
// then the deployment's creation.
void scriptDeploy(qmunit::ScriptedTransport& t) {
    t.reply(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})");
    t.reply(200, R"({"data":{"id":12,"slug":"shop","name":"Shop",
        "environments":[{"id":3,"slug":"prod","name":"Production"}],
        "releases":[{"id":40,"version":"v2"}]}})");
}

TEST(Duration, WholeNumbersWithUnitsFromHoursDown) {
    const std::pair<const char*, long> good[] = {
        {"90s", 90},    {"10m", 600}, {"1h", 3600}, {"1h30m", 5400},           {"1h0m5s", 3605},
        {"2m30s", 150}, {"0h1s", 1},  {"007s", 7},  {"99999h", 99999L * 3600},
    };
    for (auto [text, secs] : good) {
        SCOPED_TRACE(text);
        auto d = parseDuration(text);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->count(), secs);
    }
    for (const char* text : {"", "90", "s", "1.5h", "-5s", "+5s", "1m1h", "1s1s", "0s", "0h0m", " 90s", "90s ", "90S",
                             "1d", "1h30", "99999h1s", "1000000000s", "9999999999h", "1h 30m"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseDuration(text).has_value());
    }
}

// Refused before any request: a bad value, either option without the wait
// it bounds, and the options on commands that do not wait.
TEST(WaitOptions, RefusedBeforeAnyRequest) {
    struct {
        const char* word;
        Args args;
        const char* message;
    } cases[] = {
        {"status",
         {"5", "--timeout", "90s"},
         "--timeout needs --wait (usage: quillmast status <deployment-id> [--wait])"},
        {"status",
         {"5", "--retry-polls=2"},
         "--retry-polls needs --wait (usage: quillmast status <deployment-id> [--wait])"},
        {"logs",
         {"5", "--wait", "--timeout", "9s"},
         "unknown option \"--wait\" for logs (usage: quillmast logs <deployment-id> [--follow])"},
        {"logs",
         {"5", "--timeout", "9s"},
         "--timeout needs --follow (usage: quillmast logs <deployment-id> [--follow])"},
        {"deploy",
         {"shop", "prod", "--retry-polls", "3"},
         "--retry-polls needs --wait (usage: quillmast deploy <project> <env> [--release V] [--wait])"},
        {"status",
         {"5", "--wait", "--timeout", "1.5h"},
         "invalid duration \"1.5h\" for --timeout: a whole number with a unit (s, m or h), such as 90s, 10m or 1h30m"},
        {"rollback",
         {"shop", "prod", "--wait", "--timeout="},
         "invalid duration \"\" for --timeout: a whole number with a unit (s, m or h), such as 90s, 10m or 1h30m"},
        {"runbook",
         {"shop", "rb", "prod", "--wait", "--retry-polls", "-1"},
         "invalid count \"-1\" for --retry-polls: a whole number up to 999999, such as 3"},
        {"logs",
         {"5", "--follow", "--retry-polls", "1000000"},
         "invalid count \"1000000\" for --retry-polls: a whole number up to 999999, such as 3"},
        {"status",
         {"5", "--wait", "--timeout"},
         "option \"--timeout\" for status needs a value (usage: quillmast status <deployment-id> [--wait])"},
        {"release",
         {"shop", "--timeout", "9s"},
         "unknown option \"--timeout\" for release (usage: quillmast release <project> [--channel C])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qmunit::ScriptedTransport t;
        auto o = runCommand(c.word, c.args, t);
        EXPECT_EQ(errorOf(o.status).message, c.message);
        EXPECT_TRUE(o.calls.empty());
    }
}

// The time counts from the first poll and ends at most one pause after the
// duration; the last pause is cut short so that the last look comes at the
// deadline.
TEST(Timeout, EndsWithinItsDurationPlusOnePause) {
    struct {
        const char* given;
        seconds exchange;
        size_t calls;
        std::vector<unsigned> pauses;
        seconds took;
        const char* last;
    } cases[] = {
        {"10s", seconds(0), 5, {3, 3, 3, 1}, seconds(10), "running"},
        {"10s", seconds(1), 4, {3, 3, 1}, seconds(11), "running"},
        {"3s", seconds(0), 2, {3}, seconds(3), "running"},
        {"1s", seconds(5), 1, {}, seconds(5), "queued"},  // the exchange in flight may finish
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " exchange " + std::to_string(c.exchange.count()));
        qmunit::ScriptedTransport t;
        t.reply(200, state("queued"));
        for (int i = 0; i < 20; ++i) t.reply(200, state("running"));
        auto o = runCommand("status", {"5", "--wait", "--timeout", c.given}, t, false, c.exchange);
        EXPECT_EQ(errorOf(o.status).message,
                  std::string("deployment #5 is still ") + c.last + " after " + c.given + "; it goes on on the server");
        EXPECT_EQ(errorOf(o.status).kind, Error::Kind::timedOut);
        EXPECT_EQ(o.out.rfind("deployment #5: queued…\n", 0), 0u);
        EXPECT_EQ(o.calls, Calls(c.calls, "GET /api/v1/deployments/5"));
        EXPECT_EQ(o.pauses, c.pauses);
        EXPECT_EQ(o.took, c.took);
    }
}

// A request of a bounded wait is given the time left, and at least 5 s: one
// that stalls cannot carry the run far past its deadline. The lookups and
// the creation before the wait keep the usual limit.
TEST(Timeout, EachRequestIsGivenAtMostTheTimeLeft) {
    const std::string running = state("running"), done = state("succeeded");
    const std::string empty = R"({"data":[]})", line = R"({"data":[{"seq":1,"line":"a"}]})";
    struct {
        const char* word;
        Args args;
        std::vector<std::string> replies;  // after deploy's lookups and creation
        std::vector<long> limits;
    } cases[] = {
        {"status",
         {"5", "--wait", "--timeout", "10s"},
         std::vector<std::string>(5, running),
         {10'000, 7'000, 5'000, 5'000, 5'000}},
        {"status", {"5", "--wait", "--timeout", "2h"}, {running, running, done}, {60'000, 60'000, 60'000}},
        {"status", {"5", "--wait"}, {running, running, done}, {0, 0, 0}},
        {"deploy",
         {"shop", "prod", "--wait", "--timeout", "8s"},
         {running, running, done},
         {0, 0, 0, 8'000, 5'000, 5'000}},
        // A pass is a batch and a state; after the end, the last batches too.
        {"logs",
         {"5", "--follow", "--timeout", "9s"},
         {empty, running, empty, done, line, empty, empty},
         {9'000, 9'000, 7'000, 7'000, 7'000, 7'000, 5'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        qmunit::ScriptedTransport t;
        if (std::string(c.word) == "deploy") {
            scriptDeploy(t);
            t.reply(201, R"({"data":{"id":"5"}})");
        }
        for (const auto& r : c.replies) t.reply(200, r);
        auto o = runCommand(c.word, c.args, t);
        EXPECT_EQ(o.limits, c.limits);
    }
}

TEST(Timeout, TheLastLookAtTheDeadlineMayFindTheEnd) {
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(200, state("running")).reply(200, state("succeeded"));
    auto o = runCommand("status", {"5", "--wait", "--timeout", "4s"}, t);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.pauses, (std::vector<unsigned>{3, 1}));
    EXPECT_EQ(o.out, "deployment #5: running…\ndeployment #5: succeeded\n");
}

TEST(Timeout, JsonModeAndOtherWaits) {
    // JSON mode: the error alone, no document.
    qmunit::ScriptedTransport j;
    for (int i = 0; i < 5; ++i) j.reply(200, state("running"));
    auto o = runCommand("status", {"5", "--wait", "--timeout", "5s"}, j, true);
    EXPECT_EQ(errorOf(o.status).message, "deployment #5 is still running after 5s; it goes on on the server");
    EXPECT_EQ(o.out, "");

    // deploy: the lookups and the creation do not count.
    qmunit::ScriptedTransport d;
    scriptDeploy(d);
    d.reply(201, R"({"data":{"id":"77"}})");
    for (int i = 0; i < 5; ++i) d.reply(200, state("queued"));
    o = runCommand("deploy", {"shop", "prod", "--wait", "--timeout", "1m"}, d, false, seconds(20));
    EXPECT_EQ(errorOf(o.status).message, "deployment #77 is still queued after 1m; it goes on on the server");
    EXPECT_EQ(o.calls.size(), 3u + 3u);
    EXPECT_EQ(o.took, seconds(3 * 20 + 3 * 20 + 3 + 3));

    // logs --follow: a pass is a batch and a state; the pause is 2 s.
    qmunit::ScriptedTransport l;
    for (int i = 0; i < 4; ++i) l.reply(200, R"({"data":[]})").reply(200, state("running"));
    o = runCommand("logs", {"5", "--follow", "--timeout", "5s"}, l);
    EXPECT_EQ(errorOf(o.status).message, "deployment #5 is still running after 5s; it goes on on the server");
    EXPECT_EQ(o.pauses, (std::vector<unsigned>{2, 2, 1}));
    EXPECT_EQ(o.calls.size(), 8u);
}

// A poll that got no reply or a gateway's 502/503/504 is asked again at the
// next pause, up to N times in a row; anything else ends the wait at once.
TEST(RetryPolls, GatewayFailuresInARow) {
    const char* failed = "GET /api/v1/deployments/5 → 502: bad gateway";
    struct {
        const char* n;
        std::vector<int> polls;  // a failure status, 0 for no reply, -1 a refusal, 200 running, 201 succeeded
        const char* error;       // nullptr: success
        int retryLines;
    } cases[] = {
        {"3", {502, 502, 502, 201}, nullptr, 3},
        {"2", {502, 502, 502}, failed, 2},
        {"0", {502}, failed, 0},
        {"2", {502, 502, 200, 502, 502, 201}, nullptr, 4},  // a success resets the count
        {"2", {0, 503, 504, 201}, "GET /api/v1/deployments/5 → 504: bad gateway", 2},
        {"2", {0, 0, 201}, nullptr, 2},
        {"5", {500}, "GET /api/v1/deployments/5 → 500: bad gateway", 0},
        // A transport failure that would only repeat, such as a certificate.
        {"5", {-1}, "Get \"http://fake.test/api/v1/deployments/5\": certificate has expired", 0},
        {"5", {404}, "GET /api/v1/deployments/5 → 404: bad gateway", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--retry-polls ") + c.n + " " + testing::PrintToString(c.polls));
        qmunit::ScriptedTransport t;
        for (int s : c.polls) {
            if (s == 0) t.failWith("Get \"http://fake.test/api/v1/deployments/5\": connection refused");
            else if (s == -1)
                t.failWith("Get \"http://fake.test/api/v1/deployments/5\": certificate has expired", false);
            else if (s == 200) t.reply(200, state("running"));
            else if (s == 201) t.reply(200, state("succeeded"));
            else t.reply(s, "bad gateway");
        }
        auto o = runCommand("status", {"5", "--wait", "--retry-polls", c.n}, t);
        if (c.error) {
            EXPECT_EQ(errorOf(o.status).message, c.error);
        } else {
            EXPECT_TRUE(o.status.has_value()) << errorOf(o.status).message;
        }
        size_t lines = 0;
        for (size_t at = 0; (at = o.err.find("poll failed (", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, static_cast<size_t>(c.retryLines)) << o.err;
    }
}

TEST(RetryPolls, EachRetryIsOneLineOnStandardError) {
    qmunit::ScriptedTransport t;
    t.reply(502, "<html>\n<h1>502 Bad Gateway</h1>\n</html>")
        .failWith("Get \"http://fake.test/api/v1/deployments/5\": connection reset by peer")
        .reply(200, state("succeeded"));
    auto o = runCommand("status", {"5", "--wait", "--retry-polls", "3"}, t);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(o.err,
              "poll failed (GET /api/v1/deployments/5 → 502: <html>…); trying again in 3 s (1 of 3)\n"
              "poll failed (Get \"http://fake.test/api/v1/deployments/5\": connection reset by peer); "
              "trying again in 3 s (2 of 3)\n");
    EXPECT_EQ(o.out, "deployment #5: succeeded\n");
    EXPECT_EQ(o.pauses, (std::vector<unsigned>{3, 3}));
}

TEST(RetryPolls, LogsFollowAsksAgainFromTheSameCursor) {
    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":[{"seq":4,"line":"a"}]})")
        .reply(503, "")  // the state
        .reply(502, "")  // the batch
        .reply(200, R"({"data":[{"seq":5,"line":"b"}]})")
        .reply(200, state("succeeded"))
        .reply(200, R"({"data":[]})")
        .reply(200, R"({"data":[]})");
    auto o = runCommand("logs", {"5", "--follow", "--retry-polls", "2"}, t);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out, "a\nb\n");
    EXPECT_EQ(o.calls, (Calls{
                           "GET /api/v1/deployments/5/logs?after=0",
                           "GET /api/v1/deployments/5",
                           "GET /api/v1/deployments/5/logs?after=4",
                           "GET /api/v1/deployments/5/logs?after=4",
                           "GET /api/v1/deployments/5",
                           "GET /api/v1/deployments/5/logs?after=5",
                           "GET /api/v1/deployments/5/logs?after=5",
                       }));
    EXPECT_EQ(o.err,
              "poll failed (GET /api/v1/deployments/5 → 503: ); trying again in 2 s (1 of 2)\n"
              "poll failed (GET /api/v1/deployments/5/logs?after=4 → 502: ); trying again in 2 s (2 of 2)\n");
}

// A request that changes something goes out once, whatever N.
TEST(RetryPolls, APostIsNeverAskedAgain) {
    qmunit::ScriptedTransport t;
    scriptDeploy(t);
    t.reply(502, "bad gateway");
    auto o = runCommand("deploy", {"shop", "prod", "--wait", "--retry-polls", "3"}, t);
    EXPECT_EQ(errorOf(o.status).message, "POST /api/v1/deployments → 502: bad gateway");
    EXPECT_EQ(o.calls.size(), 3u);
    EXPECT_EQ(o.calls.back(), "POST /api/v1/deployments");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.pauses.empty());
}

// Near the deadline the retry waits only until then, and a poll that fails
// once the time is up ends the wait with its own error.
TEST(RetryPolls, TheDeadlineStillHolds) {
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(502, "x").reply(502, "y");
    auto o = runCommand("status", {"5", "--wait", "--timeout", "4s", "--retry-polls", "9"}, t);
    EXPECT_EQ(errorOf(o.status).message, "GET /api/v1/deployments/5 → 502: y");
    EXPECT_EQ(o.err, "poll failed (GET /api/v1/deployments/5 → 502: x); trying again in 1 s (1 of 9)\n");
    EXPECT_EQ(o.pauses, (std::vector<unsigned>{3, 1}));
}

// What the exchange tells a caller that may ask again.
TEST(ExchangeErrors, SayWhetherAReplyCameAndItsStatus) {
    qmunit::ScriptedTransport t;
    t.failWith("Get \"x\": timeout").reply(502, "{}").reply(503, R"({"error":{"code":1}})").reply(200, "[]");
    Client api = qmunit::makeClient(t);
    auto noReply = api.doRequest("GET", "/p");
    EXPECT_TRUE(errorOf(noReply).noReply);
    EXPECT_EQ(errorOf(noReply).httpStatus, 0);
    for (long status : {502, 503}) {
        auto e = errorOf(api.doRequest("GET", "/p"));
        EXPECT_FALSE(e.noReply);
        EXPECT_EQ(e.httpStatus, status);
    }
    auto malformed = errorOf(api.doRequest("GET", "/p"));
    EXPECT_FALSE(malformed.noReply);
    EXPECT_EQ(malformed.httpStatus, 0);
    api.apiKey.clear();
    auto noKey = errorOf(api.doRequest("GET", "/p"));
    EXPECT_FALSE(noKey.noReply);
    EXPECT_EQ(t.requests.size(), 4u);
}

}  // namespace
}  // namespace qm
