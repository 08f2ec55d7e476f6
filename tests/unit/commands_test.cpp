// The waiting loops of `finish` and `logs --follow`, and the request
// sequences of the other commands, against a scripted transport.
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "commands/lifecycle.hpp"
#include "support/expect.hpp"

namespace qm {
namespace {

using qmtest::errorOf;

// Each poll is compared with the state seen just before it, not with a set of states already
// shown. The second "queued" therefore prints nothing, while "running" prints again once the empty
// state has come between.
TEST(Finish, WaitsThroughStatesPrintingEachChangeOnce) {
    qmunit::ScriptedTransport t;
    // An empty state is still text, so it counts as a change and prints "deployment #5: …". It
    // does not end the wait either; only the last reply here does.
    for (const char* s : {"queued", "queued", "running", "", "running", "succeeded"}) t.reply(200, state(s));
    auto o = run(t, false, [](const Context& c) { return finish(c, "5", true); });
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out,
              "deployment #5: queued…\n"
              "deployment #5: running…\n"
              "deployment #5: …\n"
              "deployment #5: running…\n"
              "deployment #5: succeeded\n");
    // The parentheses matter: they build six copies of one call, one per scripted state.
    EXPECT_EQ(o.calls, Calls(6, "GET /api/v1/deployments/5"));
    // Six polls leave five gaps of 3 seconds, so nothing is slept once the terminal state is in.
    // With braces the same numbers would mean a list of two pauses, 5 and 3.
    EXPECT_EQ(o.pauses, (std::vector<unsigned>(5, 3)));
}

// A deployment that ends badly has its own error kind, apart from the ordinary kind of a failed
// request. "cancelled" counts as such an end just as "failed" does, and the last state is printed
// before the error is returned.
TEST(Finish, FailureStatesEndWithDeployFailed) {
    for (const char* s : {"failed", "cancelled"}) {
        SCOPED_TRACE(s);
        qmunit::ScriptedTransport t;
        t.reply(200, state("running")).reply(200, state(s));
        auto o = run(t, false, [](const Context& c) { return finish(c, "5", true); });
        ASSERT_FALSE(o.status.has_value());
        EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
        EXPECT_EQ(errorOf(o.status).message, std::string("deployment #5 ") + s);
        EXPECT_EQ(o.out, std::string("deployment #5: running…\ndeployment #5: ") + s + "\n");
        // Braces here make a list of one pause of 3 seconds; parentheses would make three pauses
        // of 0.
        EXPECT_EQ(o.pauses, std::vector<unsigned>{3});
    }
}

// With waiting off, finish polls once and returns. A state that is not final is then no error, and
// its line has no "…", since nothing more will follow it.
TEST(Finish, WithoutWaitOnePollWhateverTheState) {
    struct {
        const char* body;
        const char* out;
        // True only for the exact lower-case "failed". "Failed" prints as it came but passes as a
        // success, and a state that is absent, null or a number prints no line at all.
        bool failed;
    } cases[] = {
        {R"({"data":{"state":"running"}})", "deployment #x: running\n", false},
        {R"({"data":{"state":"failed"}})", "deployment #x: failed\n", true},
        {R"({"data":{"state":"Failed"}})", "deployment #x: Failed\n", false},
        {R"({"data":{}})", "", false},
        {R"({"data":{"state":null}})", "", false},
        {R"({"data":{"state":3}})", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        qmunit::ScriptedTransport t;
        t.reply(200, c.body);
        auto o = run(t, false, [](const Context& cl) { return finish(cl, "x", false); });
        // The expected "#x" can only come from the argument given to finish, as none of these
        // bodies holds an id.
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.status.has_value(), !c.failed);
        EXPECT_EQ(o.calls.size(), 1u);
        EXPECT_TRUE(o.pauses.empty());
    }
}

// Terminal states are matched by exact case, so "FAILED" and "Succeeded" are shown with "…" and
// polled past. A reply without a state prints nothing but still costs a pause: four replies, three
// pauses.
TEST(Finish, OtherCaseStatesAndMissingStatesKeepPolling) {
    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":{}})")
        .reply(200, state("FAILED"))
        .reply(200, state("Succeeded"))
        .reply(200, state("cancelled"));
    auto o = run(t, false, [](const Context& c) { return finish(c, "9", true); });
    // The lines say #9 although each reply made by state() carries id 5: the number shown is the
    // one asked for.
    EXPECT_EQ(o.out, "deployment #9: FAILED…\ndeployment #9: Succeeded…\ndeployment #9: cancelled\n");
    EXPECT_EQ(o.pauses.size(), 3u);
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
}

// Progress lines would spoil the JSON for whoever parses it, so the "running" poll leaves no
// output. The failure is still returned as an error beside the printed object.
TEST(Finish, JsonModePrintsOnlyTheLastDeployment) {
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(200, R"({"data":{"state":"failed","id":5,"log":"<x>"}})");
    auto o = run(t, true, [](const Context& c) { return finish(c, "5", true); });
    // The object under "data" is printed without its wrapper, indented by two spaces, with its
    // keys in alphabetical order (the reply had state, id, log) and with "<" and ">" written as
    // escapes.
    EXPECT_EQ(o.out, "{\n  \"id\": 5,\n  \"log\": \"\\u003cx\\u003e\",\n  \"state\": \"failed\"\n}\n");
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
}

// An HTTP error reply during the wait is not polled past. The transport would answer a further
// request with an "unscripted GET" error, so an extra poll would show up as a different message.
TEST(Finish, ErrorsEndTheWaitAtOnce) {
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(503, "  busy \n");
    auto o = run(t, false, [](const Context& c) { return finish(c, "5", true); });
    EXPECT_EQ(o.out, "deployment #5: running…\n");
    // The reply body goes into the message with its outer white space removed: "  busy \n" becomes
    // "busy".
    EXPECT_EQ(errorOf(o.status).message, "GET /api/v1/deployments/5 → 503: busy");
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::ordinary);

    qmunit::ScriptedTransport m;
    // An empty array is not taken for an empty object: a missing state keeps the wait going, but a
    // "data" of the wrong type ends it.
    m.reply(200, R"({"data":[]})");
    o = run(m, false, [](const Context& c) { return finish(c, "5", true); });
    EXPECT_EQ(errorOf(o.status).message, "malformed response from /api/v1/deployments/5: \"data\" is not an object");
}

// A flag alone does not stand in for the id. The usage error has to come before the first request,
// which the empty call list checks; runAs supplies the synopsis the message is built from.
TEST(Status, UsageAndArguments) {
    for (Args args : {Args{}, Args{"--wait"}}) {
        qmunit::ScriptedTransport t;
        auto o = runAs("status", t, [&](const Context& c) { return cmdStatus(c, args); });
        EXPECT_EQ(errorOf(o.status).message, "usage: quillmast status <deployment-id> [--wait]");
        EXPECT_TRUE(o.calls.empty());
    }
    qmunit::ScriptedTransport t;
    t.reply(200, state("running")).reply(200, state("succeeded"));
    // The flag may come before the id, and the id goes into the path as typed: "0x1" is not read
    // as a number.
    auto o = run(t, false, [](const Context& c) { return cmdStatus(c, {"--wait", "0x1"}); });
    EXPECT_EQ(o.calls, Calls(2, "GET /api/v1/deployments/0x1"));
}

// Builds a log reply from pairs of raw JSON text, pasted in unquoted so that a test picks the type
// of each value: 1 gives a number, "s-18" in its own quotes a string, null a null. For example
// {"1", R"("a")"} becomes {"data":[{"seq":1,"line":"a"}]}, and an empty list gives {"data":[]}.
std::string batch(std::initializer_list<std::pair<const char*, const char*>> entries) {
    std::string s = R"({"data":[)";
    bool first = true;
    for (auto [seq, line] : entries) {
        if (!first) s += ",";
        first = false;
        s += std::string(R"({"seq":)") + seq + R"(,"line":)" + line + "}";
    }
    return s + "]}";
}

// A server may cap a batch: without --follow, batches are asked for while
// they come back full (as long as the longest before them), and after the
// end with --follow until one does not move the cursor.
TEST(Logs, DrainsTheLogUntilTheCursorStops) {
    const std::string logs = "GET /api/v1/deployments/42/logs?after=";
    struct {
        const char* label;
        // Status and body of each reply, in order. A row may script more replies than it expects
        // calls, as the one with the shorter batch does, to show that the reading stopped by
        // itself.
        std::vector<std::pair<long, std::string>> replies;
        const char* out;
        // The number after "after=" is the seq of the last entry read so far, starting from 0. Two
        // batches of two thus give 0, 2, 4.
        Calls calls;
        // Empty for a run that should succeed. Without --follow a failing later batch is an error,
        // though the lines printed before it stay printed.
        const char* error;
    } cases[] = {
        {"full batches, then an empty one",
         {{200, batch({{"1", R"("a")"}, {"2", R"("b")"}})},
          {200, batch({{"3", R"("c")"}, {"4", R"("d")"}})},
          {200, batch({})}},
         "a\nb\nc\nd\n",
         {logs + "0", logs + "2", logs + "4"},
         ""},
        // Lines written while the log is read are not waited for.
        {"full batches, then a shorter one",
         {{200, batch({{"1", R"("a")"}, {"2", R"("b")"}})},
          {200, batch({{"3", R"("c")"}})},
          {200, batch({{"4", R"("d")"}})}},
         "a\nb\nc\n",
         {logs + "0", logs + "2"},
         ""},
        {"a cursor that does not move",
         {{200, batch({{"1", R"("a")"}})}, {200, batch({{"1", R"("a")"}})}},
         "a\na\n",
         {logs + "0", logs + "1"},
         ""},
        {"a cursor that becomes empty", {{200, batch({{"null", R"("a")"}})}}, "a\n", {logs + "0"}, ""},
        {"a failing later batch",
         {{200, batch({{"1", R"("a")"}})}, {503, "busy"}},
         "a\n",
         {logs + "0", logs + "1"},
         "GET /api/v1/deployments/42/logs?after=1 → 503: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qmunit::ScriptedTransport t;
        for (const auto& [code, body] : c.replies) t.reply(code, body);
        // The JSON form is switched on here, yet the expected output is plain lines: the log text
        // does not depend on it.
        auto o = run(t, true, [](const Context& cl) { return cmdLogs(cl, {"42"}); });
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.calls, c.calls);
        EXPECT_EQ(o.status.has_value() ? "" : errorOf(o.status).message, c.error);
    }

    // After the end, the draining's failed exchanges are ignored like the
    // one last batch they replace.
    qmunit::ScriptedTransport t;
    // Followed here, the one-line batch after a two-line one does not stop the reading as it would
    // without --follow: the cursor moved from 2 to 3, so a further batch is asked for. That
    // request fails, and the command still succeeds.
    t.reply(200, batch({}))
        .reply(200, state("succeeded"))
        .reply(200, batch({{"1", R"("a")"}, {"2", R"("b")"}}))
        .reply(200, batch({{"3", R"("c")"}}))
        .failWith("Get \"x\": connection refused");
    auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"42", "--follow"}); });
    EXPECT_TRUE(o.status.has_value());
    EXPECT_EQ(o.out, "a\nb\nc\n");
    EXPECT_EQ(o.calls, (Calls{logs + "0", "GET /api/v1/deployments/42", logs + "0", logs + "2", logs + "3"}));
}

// Each round reads a batch, then the state, then pauses. The cursor takes the seq of the last
// entry as text, so "s-18" is sent without its quotes, and a null seq clears it, which gives the
// bare "after=" of the fourth log request. Following goes on from an empty cursor, where a read
// without --follow stops.
TEST(Logs, FollowCarriesTheCursorAndDrainsAfterTheEnd) {
    qmunit::ScriptedTransport t;
    t.reply(200, batch({{"17", R"("one")"}, {"\"s-18\"", R"("two")"}}))
        .reply(200, state("running"))
        .reply(200, R"({"data":[]})")  // empty batch: cursor stays
        .reply(200, state("Failed"))   // not terminal in this case
        .reply(200, batch({{"19", "null"}, {"null", R"("no seq")"}}))
        .reply(200, state("running"))
        .reply(200, batch({{"20", R"("three")"}}))
        .reply(200, state("failed"))
        .reply(200, batch({{"21", R"("last")"}}))
        .reply(200, batch({}))
        .reply(200, batch({}));
    auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"--follow", "42"}); });
    // The entry whose line is null prints as an empty line, which is the gap between "two" and "no
    // seq".
    EXPECT_EQ(o.out, "one\ntwo\n\nno seq\nthree\nlast\n");
    EXPECT_EQ(o.calls, (Calls{
                           "GET /api/v1/deployments/42/logs?after=0",
                           "GET /api/v1/deployments/42",
                           "GET /api/v1/deployments/42/logs?after=s-18",
                           "GET /api/v1/deployments/42",
                           "GET /api/v1/deployments/42/logs?after=s-18",
                           "GET /api/v1/deployments/42",
                           "GET /api/v1/deployments/42/logs?after=",
                           "GET /api/v1/deployments/42",
                           "GET /api/v1/deployments/42/logs?after=20",
                           "GET /api/v1/deployments/42/logs?after=21",
                           "GET /api/v1/deployments/42/logs?after=21",
                       }));
    // Three pauses separate the four rounds of log and state; the fourth comes after the first
    // empty batch that follows the end, before the log is asked one last time.
    EXPECT_EQ(o.pauses, (std::vector<unsigned>{2, 2, 2, 2}));
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
    EXPECT_EQ(errorOf(o.status).message, "deployment #42 failed");
}

// After the end the log is read to an empty batch that comes a pause after
// the end was seen: a log store may lag behind the deployment's state.
TEST(Logs, AfterTheEndTheLogIsReadUntilItHasSettled) {
    const std::string logs = "GET /api/v1/deployments/7/logs?after=";
    for (const char* s : {"succeeded", "cancelled"}) {
        SCOPED_TRACE(s);
        qmunit::ScriptedTransport t;
        // The first empty batch after the end is not trusted until a second one, a pause later,
        // confirms it. Hence two requests with the same cursor, 3, and one pause of 2 seconds.
        t.reply(200, batch({{"3", R"("x")"}})).reply(200, state(s)).reply(200, batch({})).reply(200, batch({}));
        auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
        EXPECT_EQ(o.calls, (Calls{logs + "0", "GET /api/v1/deployments/7", logs + "3", logs + "3"}));
        EXPECT_EQ(o.pauses, std::vector<unsigned>{2});
        // How the log reading went has no say in the result: the same replies pass or fail by the
        // deployment's state alone.
        EXPECT_EQ(o.status.has_value(), std::string(s) == "succeeded");
    }

    // The tail that came a moment after one empty batch is printed.
    qmunit::ScriptedTransport t;
    // After the end: cursor 2 gives nothing, a pause, cursor 2 again gives 3 and 4, cursor 4 gives
    // 5, cursor 5 gives nothing. That last empty batch already lies past the pause, so it ends the
    // reading without a second one.
    t.reply(200, batch({{"1", R"("a")"}, {"2", R"("b")"}}))
        .reply(200, state("succeeded"))
        .reply(200, batch({}))
        .reply(200, batch({{"3", R"("c")"}, {"4", R"("d")"}}))
        .reply(200, batch({{"5", R"("e")"}}))
        .reply(200, batch({}));
    auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out, "a\nb\nc\nd\ne\n");
    EXPECT_EQ(o.calls,
              (Calls{logs + "0", "GET /api/v1/deployments/7", logs + "2", logs + "2", logs + "4", logs + "5"}));
    EXPECT_EQ(o.pauses, std::vector<unsigned>{2});

    // Lines that were already there when the end was seen take no pause
    // until the first empty batch.
    qmunit::ScriptedTransport n;
    // Lines arrive at once after the end, so they are read straight through. Only the empty batch
    // after them brings the pause, and the fifth request settles the matter.
    n.reply(200, batch({})).reply(200, state("failed")).reply(200, batch({{"1", R"("a")"}})).reply(200, batch({}));
    n.reply(200, batch({}));
    o = run(n, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
    EXPECT_EQ(o.out, "a\n");
    EXPECT_EQ(o.calls.size(), 5u);
    EXPECT_EQ(o.pauses, std::vector<unsigned>{2});
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
}

// A log that grows as it is read ends where the log stood (the first batch
// that is not full), and one that never runs dry is asked at most once a
// second after the first 20 batches and given up after 1000.
TEST(Logs, WithoutFollowTheReadEndsAndNeverHammers) {
    qmunit::ScriptedTransport growing;
    // The first batch sets the measure at three lines. The next holds one, so it is printed and
    // taken as the end, and the other replies scripted below stay unused.
    growing.reply(200, batch({{"1", R"("a")"}, {"2", R"("b")"}, {"3", R"("c")"}}));
    // The pointer from c_str() stays valid because the temporary string lives to the end of the
    // whole statement, and batch has copied its text by then.
    for (int i = 4; i < 100; ++i) growing.reply(200, batch({{std::to_string(i).c_str(), R"("more")"}}));
    auto o = run(growing, false, [](const Context& c) { return cmdLogs(c, {"7"}); });
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out, "a\nb\nc\nmore\n");
    EXPECT_EQ(o.calls.size(), 2u);
    EXPECT_TRUE(o.pauses.empty());

    qmunit::ScriptedTransport endless;
    std::vector<std::string> seqs;
    for (int i = 1; i <= 1100; ++i) seqs.push_back(std::to_string(i));
    // One line per batch makes each as long as the longest before it, and each moves the cursor,
    // so neither usual stop applies. The 1100 replies exceed the limit of 1000, so it is the limit
    // that ends the loop and not an empty script.
    for (const auto& seq : seqs) endless.reply(200, batch({{seq.c_str(), R"("x")"}}));
    o = run(endless, false, [](const Context& c) { return cmdLogs(c, {"7"}); });
    EXPECT_EQ(errorOf(o.status).message,
              "the log of deployment #7 still goes on after 1000 batches; stopped reading it");
    EXPECT_EQ(o.calls.size(), 1000u);
    // 1000 batches less the 20 that are free of pauses leave 980 pauses of one second.
    EXPECT_EQ(o.pauses, std::vector<unsigned>(980, 1));
}

// Once the end is known, a failed read of the tail must not replace the result. This holds for a
// transport failure after a success and for an HTTP 500 after a failed deployment, which still
// reports deployFailed.
TEST(Logs, LastBatchErrorIsIgnored) {
    qmunit::ScriptedTransport t;
    t.reply(200, batch({})).reply(200, state("succeeded")).failWith("Get \"x\": connection refused");
    auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
    EXPECT_TRUE(o.status.has_value());

    qmunit::ScriptedTransport f;
    f.reply(200, batch({})).reply(200, state("failed")).reply(500, "{}");
    o = run(f, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
    EXPECT_EQ(errorOf(o.status).kind, Error::Kind::deployFailed);
}

TEST(Logs, ErrorsAndBadReplies) {
    for (Args args : {Args{}, Args{"--follow"}}) {
        qmunit::ScriptedTransport t;
        auto o = runAs("logs", t, [&](const Context& c) { return cmdLogs(c, args); });
        EXPECT_EQ(errorOf(o.status).message, "usage: quillmast logs <deployment-id> [--follow]");
        EXPECT_TRUE(o.calls.empty());
    }
    // A batch with a non-object entry prints nothing of that batch.
    qmunit::ScriptedTransport t;
    // The first entry is valid but must not appear: the whole batch is checked before its first
    // line is written.
    t.reply(200, R"({"data":[{"seq":1,"line":"a"},"b"]})");
    auto o = run(t, false, [](const Context& c) { return cmdLogs(c, {"7"}); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(errorOf(o.status).message,
              "malformed response from /api/v1/deployments/7/logs?after=0: \"data\" holds an element that is "
              "not an object");

    // A loop request failing mid-follow ends the command with its error.
    qmunit::ScriptedTransport e;
    // The deployment is still running here, so the failed log request is a real error, unlike one
    // after the end. What was printed before it remains.
    e.reply(200, batch({{"1", R"("a")"}})).reply(200, state("running")).reply(502, "<html>bad</html>");
    o = run(e, false, [](const Context& c) { return cmdLogs(c, {"7", "--follow"}); });
    EXPECT_EQ(o.out, "a\n");
    EXPECT_EQ(errorOf(o.status).message, "GET /api/v1/deployments/7/logs?after=1 → 502: <html>bad</html>");
}

// The project list and detail replies that every project-taking command starts with.
void scriptProject(qmunit::ScriptedTransport& t) {
    t.reply(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})");
    t.reply(200, R"({"data":{"id":12,"slug":"shop","name":"Shop","repo_url":"git@x:shop",
        "environments":[{"id":4,"slug":"prod","name":"Production","is_production":true}],
        "releases":[{"id":31,"version":"v3","channel":"default"},{"id":30,"version":"v2"}]}})");
}

TEST(Deploy, PostsTextIdsThenFinishes) {
    qmunit::ScriptedTransport t;
    scriptProject(t);
    t.reply(201, R"({"data":{"id":88}})").reply(200, state("succeeded"));
    // The project is given by its name, the environment by its id and the option stands between
    // them. The output still shows the slugs, "shop" and "prod".
    auto o = run(t, false, [](const Context& c) { return cmdDeploy(c, {"Shop", "--release", "v2", "4"}); });
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.calls, (Calls{"GET /api/v1/projects", "GET /api/v1/projects/12", "POST /api/v1/deployments",
                              "GET /api/v1/deployments/88"}));
    // The replies hold the ids as numbers, but they are sent as JSON strings. "v2" has been turned
    // into its release id, 30.
    EXPECT_EQ(t.requests[2].body, R"({"environment_id":"4","release_id":"30"})");
    EXPECT_EQ(o.out, "deployment #88 queued: shop v2 → prod\ndeployment #88: succeeded\n");
}

// A deployment changes the server, so whatever can be refused has to be refused before the POST.
// Arguments are checked without a request; an unknown release needs the two lookups first.
TEST(Deploy, UsageAndLookupFailuresComeBeforeAnyDeployment) {
    qmunit::ScriptedTransport none;
    auto o = runAs("deploy", none, [](const Context& c) { return cmdDeploy(c, {"shop", "--wait"}); });
    EXPECT_EQ(errorOf(o.status).message, "usage: quillmast deploy <project> <env> [--release V] [--wait]");
    EXPECT_TRUE(o.calls.empty());
    o = runAs("rollback", none, [](const Context& c) { return cmdRollback(c, {"shop"}); });
    EXPECT_EQ(errorOf(o.status).message, "usage: quillmast rollback <project> <env> [--wait]");

    qmunit::ScriptedTransport t;
    scriptProject(t);
    o = run(t, false, [](const Context& c) { return cmdDeploy(c, {"shop", "prod", "--release", "v9"}); });
    EXPECT_EQ(errorOf(o.status).message, "no release \"v9\"");
    // The two calls are the project list and the detail, so no deployment was posted.
    EXPECT_EQ(o.calls.size(), 2u);
}

// An id of the wrong type, here true, is read as empty text and not as an error: the lines show a
// bare "#" and the poll goes to a path that ends in a slash. Without --release the release shown
// is v3, the first one listed.
TEST(Deploy, MissingNewIdStillFinishes) {
    qmunit::ScriptedTransport t;
    scriptProject(t);
    t.reply(201, R"({"data":{"id":true}})").reply(200, state("queued"));
    auto o = run(t, false, [](const Context& c) { return cmdDeploy(c, {"shop", "prod"}); });
    EXPECT_EQ(o.calls.back(), "GET /api/v1/deployments/");
    EXPECT_EQ(o.out, "deployment # queued: shop v3 → prod\ndeployment #: queued\n");

    qmunit::ScriptedTransport m;
    scriptProject(m);
    // A null "data" is different from an odd id: there is no object to read, so the command stops
    // before its "queued" line and does not poll.
    m.reply(201, R"({"data":null})");
    o = run(m, false, [](const Context& c) { return cmdDeploy(c, {"shop", "prod"}); });
    // The server may have made the deployment all the same.
    EXPECT_TRUE(errorOf(o.status).message.starts_with(
        "malformed response from /api/v1/deployments: \"data\" is not an object — the request was sent and its "
        "reply was cut short or unreadable, so the server may have acted on it"));
    EXPECT_EQ(o.out, "");
}

// A rollback names no release, only environment and project. The id it returns may be text, such
// as "r-1", and is then polled as a deployment, with the same pauses and the same failure as a
// deploy.
TEST(Rollback, Waits) {
    qmunit::ScriptedTransport t;
    scriptProject(t);
    t.reply(201, R"({"data":{"id":"r-1"}})").reply(200, state("running")).reply(200, state("cancelled"));
    auto o = run(t, false, [](const Context& c) { return cmdRollback(c, {"12", "prod", "--wait"}); });
    EXPECT_EQ(t.requests[2].body, R"({"environment_id":"4","project_id":"12"})");
    EXPECT_EQ(o.calls[2], "POST /api/v1/rollback");
    EXPECT_EQ(o.out, "rollback #r-1 queued for shop → prod\ndeployment #r-1: running…\ndeployment #r-1: cancelled\n");
    EXPECT_EQ(errorOf(o.status).message, "deployment #r-1 cancelled");
    EXPECT_EQ(o.pauses, std::vector<unsigned>{3});
}

// A parameter is split at its first "=", so "x==y" gives x the value "=y". A repeated key keeps
// its last value, n being "11" and not "10", and numbers are sent as strings.
TEST(Runbook, FindsBySlugOrIdAndSendsParamsAsText) {
    const char* list = R"({"data":[{"id":5,"slug":"9","name":"A"},{"id":9,"slug":"migrate","name":"B"}]})";
    struct {
        Args args;
        const char* runPath;
        const char* body;
        const char* line;
    } cases[] = {
        {{"shop", "migrate", "prod"},
         "POST /api/v1/runbooks/9/run",
         R"({"environment_id":"4","params":{}})",
         "runbook run #70: migrate → prod\n"},
        // "9" is the first runbook's slug and the second's id: the first wins.
        {{"shop", "9", "prod", "-p", "n=10", "-p", "x==y", "-p", "n=11"},
         "POST /api/v1/runbooks/5/run",
         R"({"environment_id":"4","params":{"n":"11","x":"=y"}})",
         "runbook run #70: 9 → prod\n"},
    };
    for (const auto& c : cases) {
        qmunit::ScriptedTransport t;
        scriptProject(t);
        t.reply(200, list).reply(201, R"({"data":{"id":70}})").reply(200, state("succeeded"));
        auto o = run(t, false, [&](const Context& cl) { return cmdRunbook(cl, c.args); });
        ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
        EXPECT_EQ(o.calls, (Calls{"GET /api/v1/projects", "GET /api/v1/projects/12",
                                  "GET /api/v1/runbooks?project_id=12", c.runPath, "GET /api/v1/deployments/70"}));
        // Index 3, since the runbook list is a third lookup before the run is posted.
        EXPECT_EQ(t.requests[3].body, c.body);
        EXPECT_EQ(o.out, std::string(c.line) + "deployment #70: succeeded\n");
    }
}

TEST(Runbook, FailuresBeforeTheRun) {
    qmunit::ScriptedTransport none;
    // "-p" takes "a=b" as its value, so only two positional arguments remain and the environment
    // is missing.
    auto o = runAs("runbook", none, [](const Context& c) { return cmdRunbook(c, {"shop", "migrate", "-p", "a=b"}); });
    EXPECT_EQ(errorOf(o.status).message, "usage: quillmast runbook <project> <slug> <env> [-p K=V]... [--wait]");
    EXPECT_TRUE(o.calls.empty());

    qmunit::ScriptedTransport env;
    scriptProject(env);
    // The environment is checked before the runbook list is asked for: two calls, and the message
    // is about "qa", though no runbook list was scripted.
    o = run(env, false, [](const Context& c) { return cmdRunbook(c, {"shop", "migrate", "qa"}); });
    EXPECT_EQ(errorOf(o.status).message, "no environment \"qa\" in project shop");
    EXPECT_EQ(o.calls.size(), 2u);

    qmunit::ScriptedTransport missing;
    scriptProject(missing);
    missing.reply(200, R"({"data":[{"id":5,"slug":"seed"}]})");
    // Runbook slugs are matched by exact case, so "Seed" does not find "seed". The hint repeats
    // the project as the user typed it.
    o = run(missing, false, [](const Context& c) { return cmdRunbook(c, {"Shop", "Seed", "prod"}); });
    EXPECT_EQ(errorOf(o.status).message, "no runbook \"Seed\" (try: quillmast runbooks Shop)");
    EXPECT_EQ(o.calls.size(), 3u);
}

// Missing name and repository print as empty text. Only a boolean true marks production, not
// "true" or 1. Five releases are shown at most, and the text element at the end of the list causes
// no error because it lies beyond them.
TEST(Project, TextView) {
    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":[{"id":"p1","slug":"shop"}]})");
    t.reply(200, R"({"data":{"id":"p1","environments":[
        {"slug":"prod","is_production":true},{"slug":"qa","is_production":"true"},
        {"slug":"dev","is_production":1},{"slug":"x","is_production":false}],
        "releases":[{"version":"7","channel":"c"},{"version":"6"},{"version":"5"},{"version":"4"},
                    {"version":"3"},{"version":"2"},"not looked at"]}})");
    // The unknown extra argument is ignored and does not switch on the JSON form.
    auto o = run(t, false, [](const Context& c) { return cmdProject(c, {"shop", "--json-ish"}); });
    ASSERT_TRUE(o.status.has_value()) << errorOf(o.status).message;
    EXPECT_EQ(o.out,
              " (#p1)  repo: \n"
              "environments:\n  prod (prod)\n  qa\n  dev\n  x\n"
              "releases (newest first):\n  7  [c]\n  6  []\n  5  []\n  4  []\n  3  []\n");
}

// The elements are checked before the heading is written, so a bad one leaves no half-printed
// view. The message names the list at fault, "environments", not "data".
TEST(Project, BadElementPrintsNothing) {
    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":[{"id":1,"slug":"shop"}]})").reply(200, R"({"data":{"id":1,"environments":[1]}})");
    auto o = run(t, false, [](const Context& c) { return cmdProject(c, {"shop"}); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(errorOf(o.status).message,
              "malformed response from /api/v1/projects/1: \"environments\" holds an element that is not an "
              "object");
}

// The slug column is 24 characters wide plus a space, counted in characters and not bytes, or the
// row with "één" would be out of line. A longer slug is not cut. The count appears only for an
// array with elements: an empty array or an object shows none.
TEST(Runbooks, ListsWithParamCounts) {
    qmunit::ScriptedTransport t;
    scriptProject(t);
    t.reply(200, R"({"data":[{"slug":"migrate-database-schema-now","name":"M","parameters":[1,2,3]},
        {"name":"no slug","parameters":[]},{"slug":"één","name":"E","parameters":{"a":1}},
        {"slug":"one","parameters":["x"]}]})");
    auto o = run(t, false, [](const Context& c) { return cmdRunbooks(c, {"shop"}); });
    EXPECT_EQ(o.out,
              "migrate-database-schema-now M  (3 param)\n"
              "                         no slug\n"
              "één                      E\n"
              "one                        (1 param)\n");
    EXPECT_EQ(o.calls.back(), "GET /api/v1/runbooks?project_id=12");
}

TEST(Listings, ABadElementHasTheLookupsWordingAndPrintsNothing) {
    // Both commands share the handler signature, so one loop can run them; only the path in the
    // message differs.
    const std::pair<Handler, const char*> listings[] = {{cmdProjects, "/api/v1/projects"},
                                                        {cmdWhatsDeployed, "/api/v1/whats-deployed"}};
    for (const auto& [cmd, path] : listings) {
        SCOPED_TRACE(path);
        qmunit::ScriptedTransport t;
        // The first element is valid and the second is not, which shows that no row is printed
        // before the whole list has been checked.
        t.reply(200, R"({"data":[{"id":1,"slug":"a"},3]})");
        auto o = run(t, false, [cmd](const Context& c) { return cmd(c, {}); });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(errorOf(o.status).message,
                  std::string("malformed response from ") + path + ": \"data\" holds an element that is not an object");
        // The JSON form shows "data" as it came, whatever it holds.
        qmunit::ScriptedTransport j;
        j.reply(200, R"({"data":[3]})");
        o = run(j, true, [cmd](const Context& c) { return cmd(c, {}); });
        EXPECT_TRUE(o.status.has_value());
        EXPECT_EQ(o.out, "[\n  3\n]\n");
    }
}

}  // namespace
}  // namespace qm
