// What a job log shows of a wait: --ci's elapsed times, heartbeat and
// failure tail, and --logs' lines between the states, against a scripted
// transport and a fake clock that only the pauses move.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/cli.hpp"
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "support/expect.hpp"
#include "support/scripted_transport.hpp"

namespace qm {
namespace {

using qmtest::errorOf;
using std::chrono::seconds;

// Runs the real command handlers against queued HTTP replies and compares what they print. state()
// and batch() build the JSON bodies, each test queues them on a scripted transport in the order
// the command will ask for them, and run() then calls the handler with a clock that moves only
// when the command pauses. Elapsed times in the expected texts therefore follow exactly from the
// number of polls, and a changed request order shows up as a wrong reply. Replies have to be
// queued before run() is called.
std::string state(const char* s) { return std::string(R"({"data":{"id":5,"state":")") + s + "\"}}"; }
// The comma depends on the last character written: a trailing '[' means no entry precedes this
// one. Lines are inserted unescaped, so they must already be valid inside a JSON string. An empty
// list gives {"data":[]}, which the tests use to end a log.
std::string batch(std::initializer_list<std::pair<int, const char*>> lines) {
    std::string body = R"({"data":[)";
    for (auto [seq, line] : lines) {
        if (body.back() != '[') body += ',';
        body += R"({"seq":)" + std::to_string(seq) + R"(,"line":")" + line + "\"}";
    }
    return body + "]}";
}

struct Outcome {
    Status status;
    std::string out, err;
    std::vector<std::string> calls;
};

// args[0] must name a known command, since the lookup result is used unchecked; the handler
// receives only the arguments after it.
Outcome run(const Args& args, qmunit::ScriptedTransport& t, bool json = false, std::string ciVariable = "") {
    Outcome o;
    std::vector<unsigned> pauses;
    SteadyClock::time_point now{};
    Context c = qmunit::makeContext(t, pauses, json);
    // The clock and the pause share one local variable, so a pause returns at once and a minute of
    // waiting costs no real time.
    c.now = [&now] { return now; };
    c.sleep = [&now](unsigned s) { now += seconds(s); };
    // Every other variable reads as empty, so settings on the machine running the tests cannot
    // reach the command through this hook.
    c.env = [ciVariable](const char* name) { return std::string(name) == "QUILLMAST_CI" ? ciVariable : ""; };
    qmunit::CapturedOutput cap;
    c.output = &cap;
    const Command* command = findCommand(args[0]);
    c.command = command->word;
    c.synopsis = command->synopsis;
    o.status = command->handler(c, Args(args.begin() + 1, args.end()));
    o.out = cap.stdoutText;
    o.err = cap.stderrText;
    o.calls = t.calls();
    return o;
}

TEST(JobLog, DurationsAreWrittenAsTimeoutsAre) {
    // The values sit on both sides of each change of unit: 3599 still shows seconds, 3600 drops
    // them, and 360000 stays in hours instead of becoming days.
    const std::pair<long, const char*> cases[] = {
        {0, "0s"},        {45, "45s"},     {60, "1m00s"},   {93, "1m33s"},
        {3599, "59m59s"}, {3600, "1h00m"}, {3720, "1h02m"}, {360000, "100h00m"},
    };
    for (auto [secs, text] : cases) EXPECT_EQ(durationText(seconds(secs)), text);
}

// Each poll is 3 s after the one before on the fake clock.
TEST(JobLog, CiShowsElapsedTimesAndAHeartbeatAfterSixtySilentSeconds) {
    struct Case {
        const char* name;
        // The first poll is at 0 s, so success is seen at 3 × running seconds: 20 gives 1m00s and
        // 41 gives 2m03s. With 20, the poll at 60 s already finds the end and no heartbeat is due;
        // with 21, that poll still finds it running.
        int running;  // polls that find it running before it succeeds
        bool json;
        std::string out, err;
    };
    // Under JSON this is all of standard output, so it stays one parsable document.
    const std::string doc = "{\n  \"id\": 5,\n  \"state\": \"succeeded\"\n}\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"ends before 60 s: no heartbeat", 20, false,
         "deployment #5: running… (0s)\ndeployment #5: succeeded after 1m00s\n", ""},
        {"a heartbeat at 60 s and 120 s of silence", 41, false,
         "deployment #5: running… (0s)\ndeployment #5: still running after 1m00s\n"
         "deployment #5: still running after 2m00s\ndeployment #5: succeeded after 2m03s\n", ""},
        {"JSON: the heartbeat goes to standard error", 21, true, doc,
         "deployment #5: still running after 1m00s\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmunit::ScriptedTransport t;
        for (int i = 0; i < c.running; ++i) t.reply(200, state("running"));
        t.reply(200, state("succeeded"));
        auto o = run({"status", "5", "--wait", "--ci"}, t, c.json);
        ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // QUILLMAST_CI=1 is --ci; without either nothing changes.
    for (const char* variable : {"1", ""}) {
        qmunit::ScriptedTransport t;
        t.reply(200, state("queued")).reply(200, state("running")).reply(200, state("succeeded"));
        auto o = run({"status", "5", "--wait"}, t, false, variable);
        EXPECT_EQ(o.out, *variable ? "deployment #5: queued… (0s)\ndeployment #5: running… (3s)\n"
                                     "deployment #5: succeeded after 6s\n"
                                   : "deployment #5: queued…\ndeployment #5: running…\ndeployment #5: succeeded\n");
    }
}

TEST(JobLog, CiShowsTheEndOfAFailedDeploymentsLog) {
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(200, state("failed"));
    std::string first = R"({"data":[)";
    for (int i = 1; i <= 25; ++i) {
        first += (i > 1 ? "," : "") + std::string(R"({"seq":)") + std::to_string(i) + R"(,"line":"step )" +
                 std::to_string(i) + R"(\u001b[31m"})";
    }
    // The empty second batch ends the reading of the log.
    t.reply(200, first + "]}").reply(200, batch({}));
    auto o = run({"status", "5", "--wait", "--ci"}, t);
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
    EXPECT_EQ(o.out, "deployment #5: running… (0s)\ndeployment #5: failed after 3s\n");
    std::string tail = "the end of the log of deployment #5:\n";
    // The colour code inside a line is kept, and a reset follows it so the colour does not run
    // into the next line.
    for (int i = 6; i <= 25; ++i) tail += "step " + std::to_string(i) + "\x1b[31m\x1b[0m\n";
    EXPECT_EQ(o.err, tail + "full log: quillmast logs 5\n");
    EXPECT_EQ(o.calls.back(), "GET /api/v1/deployments/5/logs?after=25");

    // A log that cannot be read is a note; the outcome stays the failure.
    qmunit::ScriptedTransport u;
    // One reply already gives a final state, and a cancelled deployment gets its log read just as
    // a failed one does.
    u.reply(200, state("cancelled")).reply(500, R"({"error":"log store down"})");
    o = run({"status", "5", "--ci"}, u);
    EXPECT_EQ(errorOf(o.status).message, "deployment #5 cancelled");
    EXPECT_EQ(o.err,
              "the log of deployment #5 could not be read: GET /api/v1/deployments/5/logs?after=0 → 500: log store "
              "down\nfull log: quillmast logs 5\n");
}

TEST(JobLog, LogsInterleaveWithTheStatesAndSurviveAFailingBatch) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json);
        qmunit::ScriptedTransport t;
        t.reply(200, batch({{1, "fetching"}})).reply(200, state("running"));
        t.reply(500, R"({"error":"boom"})").reply(200, state("running"));
        t.reply(200, batch({{2, "built"}})).reply(200, state("succeeded"));
        // After the final state the log is read until a batch comes back empty, which is why
        // "done" is printed before "succeeded".
        t.reply(200, batch({{3, "done"}})).reply(200, batch({}));
        auto o = run({"status", "5", "--wait", "--logs"}, t, json);
        ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
        const std::string warning =
            "warning: log of deployment #5 not read: GET /api/v1/deployments/5/logs?after=1 → "
            "500: boom\n";
        if (!json) {
            // Three polls find two different states, and a repeated "running" is not printed
            // again.
            EXPECT_EQ(o.out, "fetching\ndeployment #5: running…\nbuilt\ndone\ndeployment #5: succeeded\n");
            EXPECT_EQ(o.err, warning);
        } else {
            EXPECT_EQ(o.out, "{\n  \"id\": 5,\n  \"state\": \"succeeded\"\n}\n");
            EXPECT_EQ(o.err, "fetching\n" + warning + "built\ndone\n");
        }
        EXPECT_EQ(o.calls, (std::vector<std::string>{
                               "GET /api/v1/deployments/5/logs?after=0", "GET /api/v1/deployments/5",
                               "GET /api/v1/deployments/5/logs?after=1", "GET /api/v1/deployments/5",
                               "GET /api/v1/deployments/5/logs?after=1", "GET /api/v1/deployments/5",
                               "GET /api/v1/deployments/5/logs?after=2", "GET /api/v1/deployments/5/logs?after=3"}));
    }
    qmunit::ScriptedTransport t;
    // No reply is queued: the arguments must be refused before any request is sent.
    auto o = run({"status", "5", "--logs"}, t);
    EXPECT_EQ(errorOf(o.status).message, "--logs needs --wait (usage: quillmast status <deployment-id> [--wait])");
    EXPECT_TRUE(o.calls.empty());
}

TEST(JobLog, FollowingGetsTheHeartbeatToo) {
    qmunit::ScriptedTransport t;
    t.reply(200, batch({{1, "start"}})).reply(200, state("running"));
    // These empty batches keep the log silent past 60 s but short of 120 s, hence exactly one
    // heartbeat.
    for (int i = 0; i < 31; ++i) t.reply(200, batch({})).reply(200, state("running"));
    t.reply(200, batch({})).reply(200, state("succeeded")).reply(200, batch({}));
    auto o = run({"logs", "5", "--follow", "--ci"}, t);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out, "start\ndeployment #5: still running after 1m00s\n");
}

}  // namespace
}  // namespace qm
