// `status` and `logs` against the scripted server: the requests made, the
// lines printed, waiting and following, and the exit codes.
#include <chrono>

#include "commands_fixture.hpp"
#include "support/certs.hpp"

namespace qmtest {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const Req kState{"GET", "/api/v1/deployments/88", ""};

TEST_F(Commands, StatusWithoutWaitPollsOnce) {
    struct Case {
        std::string state;
        int exit;
        std::string out, err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"running", 0, "deployment #88: running\n", ""},
        {"failed", 1, "deployment #88: failed\n", "✗ deployment #88 failed\n"},
        {"cancelled", 1, "deployment #88: cancelled\n", "✗ deployment #88 cancelled\n"},
        {"Failed", 0, "deployment #88: Failed\n", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        FakeServer s;
        s.on("GET", "/api/v1/deployments/88", state(c.state));
        auto r = sb.run({"status", "88"}, {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        ASSERT_EQ(s.requests().size(), 1u);
        EXPECT_EQ(s.requests()[0].target, "/api/v1/deployments/88");
        EXPECT_EQ(s.requests()[0].header("authorization"), "Bearer k");
    }
}

TEST_F(Commands, StatusWithoutAStatePrintsNothing) {
    server.on("GET", "/api/v1/deployments/88", json(200, R"({"data":{"id":88}})"));
    auto r = q({"status", "88"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Commands, StatusUsageAndErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"status", "--wait"}}) {
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: usage: quillmast status <deployment-id> [--wait]\n");
    }
    EXPECT_TRUE(received().empty());

    // The typed id goes into the path unchanged, and the server's refusal is the error.
    server.on("GET", "/api/v1/deployments/abc", json(404, R"({"error":"no such deployment"})"));
    auto r = q({"status", "abc", "--wait"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: GET /api/v1/deployments/abc → 404: no such deployment\n");

    server.on("GET", "/api/v1/deployments/7", json(200, R"({"data":[{"state":"running"}]})"));
    r = q({"status", "7"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: malformed response from /api/v1/deployments/7: \"data\" is not an object\n");
}

TEST_F(Commands, StatusWaitsThroughTwoStatesToSuccess) {
    server.on("GET", "/api/v1/deployments/88", state("queued"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto start = Clock::now();
    auto r = q({"status", "--wait", "88"});
    double took = secondsSince(start);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "deployment #88: queued…\ndeployment #88: running…\ndeployment #88: succeeded\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received(), std::vector<Req>(3, kState));
    // Two pauses of 3 seconds; generous bounds for a busy machine.
    EXPECT_GT(took, 5.0);
    EXPECT_LT(took, 30.0);
    // The polls share one connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(Commands, StatusJsonPrintsOneDocumentThenFails) {
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    auto r = q({"--json", "status", "88", "--wait"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\n  \"id\": 88,\n  \"release\": \"v3\",\n  \"state\": \"failed\"\n}\n");
    EXPECT_EQ(r.err, "✗ deployment #88 failed\n");
    EXPECT_EQ(received(), std::vector<Req>{kState});
}

// A --jq program that fails over a failed deployment is told, and the
// deployment's end still decides the exit status.
TEST_F(Commands, AJqErrorDoesNotHideTheDeploymentsEnd) {
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    const std::string jqError =
        "error: jq: error (at <unknown>): Invalid literal at EOF at line 1, column 6 (while parsing 'failed')\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int exitCode;
    };
    // clang-format off
    const Case cases[] = {
        {{"deploy", "shop", "prod", "--wait", "--jq", ".state | tonumber"}, "", jqError + "✗ deployment #88 failed\n", 1},
        {{"status", "88", "--jq", ".state | tonumber"}, "", jqError + "✗ deployment #88 failed\n", 1},
        {{"status", "88", "--jq", ".id, error(\"x\")"}, "88\n", "error: jq: error (at <unknown>): x\n✗ deployment #88 failed\n", 1},
        {{"status", "88", "--jq", ".state"}, "failed\n", "✗ deployment #88 failed\n", 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto r = q(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
    // A succeeded deployment: the program's error is the outcome.
    server.on("GET", "/api/v1/deployments/89", state("succeeded"));
    auto r = q({"status", "89", "--jq", ".state | tonumber"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              "error: jq: error (at <unknown>): Invalid numeric literal at EOF at line 1, column 9 (while parsing "
              "'succeeded')\n");
}

TEST_F(Commands, LogsOneBatchWithoutFollow) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0",
              json(200, R"({"data":[{"seq":1,"line":"building"},{"seq":2},{"seq":3,"line":"done ✓"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=3", json(200, R"({"data":[]})"));
    for (const auto& args : std::vector<std::vector<std::string>>{{"logs", "88"}, {"--json", "logs", "88"}}) {
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "building\n\ndone ✓\n");
        EXPECT_EQ(r.err, "");
    }
    const Req first{"GET", "/api/v1/deployments/88/logs?after=0", ""};
    const Req dry{"GET", "/api/v1/deployments/88/logs?after=3", ""};
    EXPECT_EQ(received(), (std::vector<Req>{first, dry, first, dry}));
}

TEST_F(Commands, LogsUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"logs"}, {"logs", "--follow"}}) {
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "error: usage: quillmast logs <deployment-id> [--follow]\n");
    }
    EXPECT_TRUE(received().empty());
}

TEST_F(Commands, LogsFollowMovesTheCursorUntilTheEnd) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0",
              json(200, R"({"data":[{"seq":1,"line":"one"},{"seq":17,"line":"two"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=17", json(200, R"({"data":[{"seq":"18","line":"three"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=18", json(200, R"({"data":[{"seq":19,"line":"four"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=19", json(200, R"({"data":[]})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto r = q({"logs", "--follow", "88"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received(), (std::vector<Req>{
                              {"GET", "/api/v1/deployments/88/logs?after=0", ""},
                              kState,
                              {"GET", "/api/v1/deployments/88/logs?after=17", ""},
                              kState,
                              {"GET", "/api/v1/deployments/88/logs?after=18", ""},
                              {"GET", "/api/v1/deployments/88/logs?after=19", ""},
                              {"GET", "/api/v1/deployments/88/logs?after=19", ""},
                          }));
}

TEST_F(Commands, LogsFollowOnAnEndedDeployment) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[{"seq":4,"line":"boom"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=4", json(200, R"({"data":[{"seq":5,"line":"rolled back"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=5", json(200, R"({"data":[]})"));
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    auto r = q({"logs", "88", "--follow"}, {}, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "boom\nrolled back\n");
    EXPECT_EQ(r.err, "✗ deployment #88 failed\n");
    EXPECT_EQ(received(), (std::vector<Req>{{"GET", "/api/v1/deployments/88/logs?after=0", ""},
                                            kState,
                                            {"GET", "/api/v1/deployments/88/logs?after=4", ""},
                                            {"GET", "/api/v1/deployments/88/logs?after=5", ""},
                                            {"GET", "/api/v1/deployments/88/logs?after=5", ""}}));
}

// A log store that answers one empty batch after the deployment ended and
// the last lines a moment later: they are printed. The log is read until an
// empty batch that comes a pause (2 s) after the end was seen.
TEST_F(Commands, LogsFollowPrintsTheTailThatCameAfterAnEmptyBatch) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0",
              json(200, R"({"data":[{"seq":1,"line":"one"},{"seq":2,"line":"two"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=2", json(200, R"({"data":[]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=2", json(200, R"({"data":[{"seq":3,"line":"done"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=3", json(200, R"({"data":[]})"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto start = Clock::now();
    auto r = q({"logs", "88", "--follow"});
    double took = secondsSince(start);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "one\ntwo\ndone\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received(), (std::vector<Req>{{"GET", "/api/v1/deployments/88/logs?after=0", ""},
                                            kState,
                                            {"GET", "/api/v1/deployments/88/logs?after=2", ""},
                                            {"GET", "/api/v1/deployments/88/logs?after=2", ""},
                                            {"GET", "/api/v1/deployments/88/logs?after=3", ""}}));
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 15.0);
}

// Without --follow, a log that grows while it is read (one line more at
// every request) is read to where it stood: the first batch that is not
// full ends the read, at once.
TEST_F(Commands, LogsWithoutFollowEndsOnAGrowingLog) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0",
              json(200, R"({"data":[{"seq":1,"line":"a"},{"seq":2,"line":"b"},{"seq":3,"line":"c"}]})"));
    for (int seq = 4; seq < 200; ++seq) {
        server.on("GET", "/api/v1/deployments/88/logs?after=" + std::to_string(seq - 1),
                  json(200, R"({"data":[{"seq":)" + std::to_string(seq) + R"(,"line":"more"}]})"));
    }
    auto r = q({"logs", "88"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "a\nb\nc\nmore\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received().size(), 2u);
}

// A server that hands out at most 500 lines a batch: all 2,000 lines are
// printed, with and without --follow.
TEST_F(Commands, LogsDrainsACappedLog) {
    for (int from = 0; from <= 2000; from += 500) {
        std::string batch = R"({"data":[)";
        for (int seq = from + 1; seq <= std::min(from + 500, 2000); ++seq)
            batch += std::string(seq > from + 1 ? "," : "") + R"({"seq":)" + std::to_string(seq) + R"(,"line":"line )" +
                     std::to_string(seq) + R"("})";
        server.on("GET", "/api/v1/deployments/88/logs?after=" + std::to_string(from), json(200, batch + "]}"));
    }
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    std::string all;
    for (int seq = 1; seq <= 2000; ++seq) all += "line " + std::to_string(seq) + "\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"logs", "88"}, {"logs", "88", "--follow"}}) {
        SCOPED_TRACE(args.back());
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, all);
        EXPECT_EQ(r.err, "");
    }
    // Five batches without --follow, the last one empty. With it: the state
    // once, and the empty batch asked for again a pause after the end.
    EXPECT_EQ(received().size(), 5u + 7u);
}

TEST_F(Commands, LogsFollowIgnoresAFailingLastBatch) {
    // An entry without "seq" empties the cursor; the last batch is unscripted (404).
    server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[{"line":"x"}]})"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto r = q({"logs", "88", "--follow"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received().back(), (Req{"GET", "/api/v1/deployments/88/logs?after=", ""}));
    EXPECT_EQ(received().size(), 3u);
}

// A poll that stalls is given the time left (at least 5 s), not 60 s: the
// run ends near its deadline, with the poll's own error.
TEST_F(Commands, TimeoutBoundsAStalledPoll) {
    Reply stalled = state("running");
    stalled.delayMs = 45'000;
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/88", stalled);
    server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[]})"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"status", "88", "--wait", "--timeout", "6s"}, "deployment #88: running…\n"},
        {{"logs", "88", "--follow", "--timeout", "6s"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto start = Clock::now();
        auto r = q(c.args);
        double took = secondsSince(start);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.starts_with("error: Get \"" + server.url() + "/api/v1/deployments/88\": time limit exceeded"))
            << r.err;
        // The first poll, a pause of 3 (or 2) s, then a stalled one given 5 s
        // at least and the 3 s left at most; generous bounds for a busy machine.
        EXPECT_GT(took, 4.0);
        EXPECT_LT(took, 25.0);
    }
}

// --retry-polls asks again only what may pass. A certificate that does not
// verify, a redirect to another scheme and the redirect limit would fail
// the same way every time: the wait ends at the first poll.
TEST(RetryPolls, FailuresThatWouldRepeatAreNotAskedAgain) {
    TestCerts certs({"127.0.0.1"});
    FakeServer untrusted(certs.serverOptions());
    FakeServer plain;
    plain.on("GET", "/ftp/api/v1/deployments/88", redirect(302, "ftp://127.0.0.1/x"));
    plain.on("GET", "/loop/api/v1/deployments/88", redirect(302, plain.url() + "/loop/api/v1/deployments/88"));
    struct Case {
        const char* name;
        std::string server;
        std::string cause;
    };
    const Case cases[] = {
        {"a certificate that does not verify", untrusted.url(), "SSL certificate problem"},
        {"a redirect to ftp", plain.url() + "/ftp", "unsupported protocol scheme \"ftp\""},
        {"the redirect limit", plain.url() + "/loop", "stopped after 10 redirects"},
    };
    TempHome sb;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = plain.requests().size();
        auto start = Clock::now();
        auto r = sb.run({"status", "88", "--wait", "--retry-polls", "3"},
                        {{"QUILLMAST_SERVER", c.server}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.starts_with("error: Get \"")) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("poll failed"), std::string::npos) << r.err;
        EXPECT_LT(secondsSince(start), 8.0);  // three retries would pause 9 s
        if (c.server != untrusted.url()) {
            EXPECT_LE(plain.requests().size() - before, 10u);
        }
    }
}

// A bounded wait that lives through one bad gateway, then runs out of time:
// the deployment is left to the server and the run ends with exit 2.
TEST_F(Commands, StatusWaitRetriesABadGatewayThenTimesOut) {
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/88", json(502, R"({"error":"bad gateway"})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    auto start = Clock::now();
    auto r = q({"status", "88", "--wait", "--timeout", "6s", "--retry-polls", "1"});
    double took = secondsSince(start);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "deployment #88: running…\n");
    EXPECT_TRUE(r.err.starts_with("poll failed (GET /api/v1/deployments/88 → 502: bad gateway); trying again in "))
        << r.err;
    EXPECT_TRUE(
        r.err.ends_with(" s (1 of 1)\nerror: deployment #88 is still running after 6s; it goes on on the "
                        "server\n"))
        << r.err;
    EXPECT_EQ(received(), std::vector<Req>(3, kState));
    // Six seconds and at most one pause more; generous bounds for a busy machine.
    EXPECT_GT(took, 5.5);
    EXPECT_LT(took, 20.0);
}

}  // namespace
}  // namespace qmtest
