// `deploy` and `rollback` against the scripted server.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

// Runs deploy and rollback against a scripted server and checks the exit status, both output
// streams and the requests that arrived. The fixture's scriptShop() supplies the project, and a
// test adds the reply to the POST and the states its polls will see; replies added for one path
// are served in the order they were added. The exit status is 0 for a deployment that is queued or
// succeeded, 1 for one that failed or was cancelled, and 2 when the command is refused by the
// program or by the server.
const Req kState{"GET", "/api/v1/deployments/88", ""};

// Without --wait the state is fetched once after the POST and printed as it stands, and "queued"
// is good enough for status 0.
TEST_F(Commands, DeployNewestReleaseWithoutWait) {
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88,"state":"queued"}})"));
    server.on("GET", "/api/v1/deployments/88", state("queued"));
    // The project by its id, the environment by its name.
    auto r = q({"deploy", "12", "Production"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "deployment #88 queued: shop v3 → prod\ndeployment #88: queued\n");
    EXPECT_EQ(r.err, "");
    // "Production" has become environment 4, and with no --release the newest one, 31, is taken.
    // The body is compared as text, so the ids must be sent as strings and the keys in this order.
    EXPECT_EQ(
        received(),
        (std::vector<Req>{
            kList, kShop, {"POST", "/api/v1/deployments", R"({"environment_id":"4","release_id":"31"})"}, kState}));
    auto reqs = server.requests();
    // Index 2 is the POST, after the project list and the project.
    EXPECT_EQ(reqs[2].header("content-type"), "application/json");
    EXPECT_EQ(reqs[2].header("authorization"), "Bearer key-1");
}

TEST_F(Commands, DeployNamedReleaseWaitsThroughTwoStatesToFailure) {
    scriptShop();
    // The id is a string here and a number in the other tests; both have to lead to the same
    // polls.
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":"88"}})"));
    // One reply for each of the three polls; the wait goes on past the first two and stops at the
    // final state.
    server.on("GET", "/api/v1/deployments/88", state("queued"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    // 30 is the id of v2: --release takes an id as well as a version, while the output names the
    // version.
    auto r = q({"deploy", "--wait", "shop", "staging", "--release", "30"}, {}, "");
    EXPECT_EQ(r.exitCode, 1);
    // States on the way end in an ellipsis and the final one does not. The failure is then
    // repeated on stderr, so it is seen even when stdout is redirected.
    EXPECT_EQ(r.out,
              "deployment #88 queued: shop v2 → staging\n"
              "deployment #88: queued…\n"
              "deployment #88: running…\n"
              "deployment #88: failed\n");
    EXPECT_EQ(r.err, "✗ deployment #88 failed\n");
    EXPECT_EQ(received(),
              (std::vector<Req>{kList,
                                kShop,
                                {"POST", "/api/v1/deployments", R"({"environment_id":"5","release_id":"30"})"},
                                kState,
                                kState,
                                kState}));
}

// "--name=value" is "--name value", for the command's options and the
// global flags alike, and "--" ends the options.
TEST_F(Commands, DeployAttachedValuesAndEndOfOptions) {
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("queued"));
    // The global flags stand after the command's name and before "--"; "prod" behind it still
    // counts as the second positional argument. The authorization header checked below shows that
    // the attached key was taken.
    auto r = sb.run({"deploy", "shop", "--release=v2", "--server=" + server.url(), "--api-key=key-1", "--", "prod"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "deployment #88 queued: shop v2 → prod\ndeployment #88: queued\n");
    EXPECT_EQ(
        received(),
        (std::vector<Req>{
            kList, kShop, {"POST", "/api/v1/deployments", R"({"environment_id":"4","release_id":"30"})"}, kState}));
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer key-1");
}

// An argument a command does not take is refused before any request:
// ignoring it would deploy, cut or wait for something nobody asked for.
TEST_F(Commands, ArgumentsOutsideTheSynopsisAreRefused) {
    const std::string deployUsage = "(usage: quillmast deploy <project> <env> [--release V] [--wait])\n";
    // Each pair holds the arguments and the whole of stderr. The rows cover misspelt options,
    // surplus words, options of another command, a switch given a value, and values that are
    // missing or empty.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"deploy", "shop", "prod", "--relase", "v2"}, "error: unknown option \"--relase\" for deploy " + deployUsage},
        {{"deploy", "shop", "prod", "v2"}, "error: unexpected argument \"v2\" for deploy " + deployUsage},
        {{"deploy", "shop", "prod", "--follow"}, "error: unknown option \"--follow\" for deploy " + deployUsage},
        {{"deploy", "shop", "prod", "--wait=1"}, "error: unknown option \"--wait=1\" for deploy " + deployUsage},
        {{"deploy", "shop", "prod", "--release"},
         "error: option \"--release\" for deploy needs a value " + deployUsage},
        // An unset variable ("--release $VERSION") must not deploy the newest release.
        {{"deploy", "shop", "prod", "--release", ""},
         "error: option \"--release\" for deploy needs a value, not an empty one " + deployUsage},
        {{"deploy", "shop", "prod", "--wait", "--release="},
         "error: option \"--release\" for deploy needs a value, not an empty one " + deployUsage},
        // After "--" no word is a flag: none picks the server the key goes to.
        {{"deploy", "shop", "prod", "--", "--server", "http://127.0.0.1:9/evil"},
         "error: unexpected argument \"--server\" for deploy " + deployUsage},
        {{"deploy", "shop", "--", "prod", "--api-key=other"},
         "error: unexpected argument \"--api-key=other\" for deploy " + deployUsage},
        {{"release", "shop", "--chanel=beta"},
         "error: unknown option \"--chanel=beta\" for release (usage: quillmast release <project> [--channel C])\n"},
        {{"rollback", "shop", "prod", "--release", "v2"},
         "error: unknown option \"--release\" for rollback (usage: quillmast rollback <project> <env> [--wait])\n"},
        {{"status", "5", "--wiat"},
         "error: unknown option \"--wiat\" for status (usage: quillmast status <deployment-id> [--wait])\n"},
        {{"logs", "5", "--wait"},
         "error: unknown option \"--wait\" for logs (usage: quillmast logs <deployment-id> [--follow])\n"},
        {{"runbook", "shop", "migrate", "prod", "-p", "dry-run"}, "error: -p takes KEY=VALUE, not \"dry-run\"\n"},
        {{"deploy", "shop", "prod", "-p", "a=b"}, "error: unknown option \"-p\" for deploy " + deployUsage},
    };
    // No request may arrive, yet the project is scripted: a command that slipped past the check
    // would find its replies, and its requests would show in received().
    scriptShop();
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args.back());
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // The cases share one server, so one check after the loop covers them together.
    EXPECT_TRUE(received().empty());
}

TEST_F(Commands, DeployJsonPrintsOnlyTheLastPoll) {
    scriptShop();
    // `note` is only in the reply to the POST, so its absence from the output shows that this
    // reply is not printed.
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88,"note":"not printed"}})"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto r = q({"deploy", "shop", "prod", "--wait", "--json"});
    EXPECT_EQ(r.exitCode, 0);
    // The progress lines are left out, so stdout is a single JSON document that a script can
    // parse.
    EXPECT_EQ(r.out, "{\n  \"id\": 88,\n  \"release\": \"v3\",\n  \"state\": \"succeeded\"\n}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received().size(), 4u);
}

TEST_F(Commands, DeployFailsBeforeDeploying) {
    // `requests` tells how far a run got: 0 for wrong usage, 1 when the project is not in the
    // list, 2 when the project was fetched but the environment or release could not be settled.
    // Rows that leave out `releases` get v3 alone.
    struct Case {
        std::vector<std::string> args;
        std::string err;
        size_t requests;
        std::string releases = R"([{"id":31,"version":"v3"}])";
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"deploy"}, "error: usage: quillmast deploy <project> <env> [--release V] [--wait]\n", 0},
        {{"deploy", "shop", "--wait"},
         "error: usage: quillmast deploy <project> <env> [--release V] [--wait]\n",
         0},
        {{"deploy", "Blog", "prod"}, "error: no project \"Blog\" (try: quillmast projects)\n", 1},
        {{"deploy", "shop", "Prod"}, "error: no environment \"Prod\" in project shop\n", 2},
        {{"deploy", "shop", "prod", "--release", "v9"}, "error: no release \"v9\"\n", 2},
        {{"deploy", "shop", "prod"},
         "error: project has no releases — run: quillmast release shop\n",
         2,
         "[]"},
        {{"deploy", "shop", "prod"},
         "error: malformed response from /api/v1/projects/12: \"releases\" holds an element that is not an "
         "object\n",
         2,
         "[\"v3\"]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A separate server for each case, since the releases differ and the requests are counted
        // from zero.
        FakeServer s;
        s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})"));
        // The environment has a slug and no name, so "Prod" finds nothing: slugs are compared with
        // their case.
        s.on("GET", "/api/v1/projects/12",
             json(200, R"({"data":{"id":12,"slug":"shop","environments":[{"id":4,"slug":"prod"}],"releases":)" +
                           c.releases + "}}"));
        auto r = sb.run(c.args, {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.requests().size(), c.requests);
    }
}

TEST_F(Commands, DeployRefusedByTheServer) {
    scriptShop();
    // The error is an object here, not a string. It is printed as compact JSON with sorted keys,
    // so "code" comes before "message" although the reply has them the other way round.
    server.on("POST", "/api/v1/deployments", json(409, R"({"error":{"message":"locked","code":"env_locked"}})"));
    auto r = q({"deploy", "shop", "prod", "--wait"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: POST /api/v1/deployments → 409: {\"code\":\"env_locked\",\"message\":\"locked\"}\n");
    // The refused POST is the last request: without a deployment there is nothing to poll, even
    // with --wait.
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(Commands, RollbackFinishes) {
    scriptShop();
    server.on("POST", "/api/v1/rollback", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("cancelled"));
    // The project goes by its name and the environment by its id. There is no --wait, but the
    // single poll already finds "cancelled", which gives status 1.
    auto r = q({"rollback", "Shop", "5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "rollback #88 queued for shop → staging\ndeployment #88: cancelled\n");
    EXPECT_EQ(r.err, "✗ deployment #88 cancelled\n");
    // The body names the project and the environment but no release, as the choice of release is
    // left to the server.
    EXPECT_EQ(received(),
              (std::vector<Req>{
                  kList, kShop, {"POST", "/api/v1/rollback", R"({"environment_id":"5","project_id":"12"})"}, kState}));
}

TEST_F(Commands, RollbackJsonAndUsage) {
    scriptShop();
    server.on("POST", "/api/v1/rollback", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    // --json stands before the command here and after it in the deploy test; both places have to
    // work.
    auto r = q({"--json", "rollback", "shop", "prod", "--wait"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\n  \"id\": 88,\n  \"release\": \"v3\",\n  \"state\": \"failed\"\n}\n");
    EXPECT_EQ(r.err, "✗ deployment #88 failed\n");

    r = q({"rollback", "shop"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: usage: quillmast rollback <project> <env> [--wait]\n");
    // The four come from the first run; the one without an environment is refused before it asks
    // for anything.
    EXPECT_EQ(received().size(), 4u);
}

}  // namespace
}  // namespace qmtest
