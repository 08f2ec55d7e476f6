// `--dry-run` of deploy, rollback and runbook, and `deploy --skip-if-current`,
// against the scripted server: what is asked, what is printed, and that
// nothing but GETs arrive.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

// Compares what a dry run prints with what a real run sends, and checks that the dry run itself
// sends only GETs. DryRun::fresh() puts a new scripted server in place, so a test can run a
// command for real and dry from the same start and compare messages and requests. What runs now
// and what the key may do only inform a dry run, so failing to learn them is a note there.
// --skip-if-current decides by what runs now, so for it the same failure ends the run.
const Req kWhatsDeployed{"GET", "/api/v1/whats-deployed", ""};
const Req kWhoami{"GET", "/api/v1/whoami", ""};
const Req kRunbookList{"GET", "/api/v1/runbooks?project_id=12", ""};
// What a real "deploy shop prod" sends: environment 4 is prod, and release 31 is v3, the newest.
const Req kDeploy{"POST", "/api/v1/deployments", R"({"environment_id":"4","release_id":"31"})"};

// Each case gets a fresh server: shop (the fixture's project) with prod
// running `version` and staging running nothing; another project's entry
// for an environment with the same id is not shop's. The key may deploy
// only outside production.
class DryRun : public ::testing::Test {
protected:
    // Tests that do not call fresh() themselves start with prod on v2, one release behind.
    void SetUp() override { fresh(); }

    // `lookAside` false leaves whats-deployed and whoami for the test to script.
    void fresh(const std::string& version = "v2", const std::string& behind = "1", bool lookAside = true) {
        // Replacing the fixture discards the old server and the requests it recorded, so
        // received() then holds only what came since. A reference taken from server() before this
        // call is dangling after it.
        replies = std::make_unique<Shop>();
        FakeServer& server = replies->server;
        replies->scriptShop();
        // Replies for one path are served in the order they were added, so a test that wants
        // another answer must keep these from being scripted first.
        if (lookAside) {
            // The entry brings its own leading comma, because the one for project 3 precedes it;
            // an empty version adds nothing and the array stays valid. `behind` is spliced in
            // without quotes, so "1" arrives as a number.
            const std::string shopEntry = version.empty()
                                              ? ""
                                              : R"(,{"project_id":12,"environment_id":4,"version":")" + version +
                                                    R"(","behind":)" + behind + R"(,"deployment_id":80})";
            // Project 3 comes first with the same environment id and v3, so a lookup by
            // environment alone would stop at the wrong entry.
            server.on("GET", "/api/v1/whats-deployed",
                      json(200, R"({"data":[{"project_id":3,"environment_id":4,"version":"v3","behind":0})" +
                                    shopEntry + "]}"));
            server.on("GET", "/api/v1/whoami",
                      json(200, R"({"data":{"account_id":1,"kind":"ci","role":"deployer",)"
                                R"("deploy_env_scope":"non-production"}})"));
        }
        server.on("GET", "/api/v1/runbooks?project_id=12",
                  json(200, R"({"data":[{"id":7,"slug":"migrate","name":"Migrate","parameters":[]}]})"));
        // The POSTs are scripted for dry runs as well: one sent by mistake would be answered and
        // recorded, and so fail the comparison of requests.
        server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
        server.on("POST", "/api/v1/rollback", json(201, R"({"data":{"id":88}})"));
        server.on("POST", "/api/v1/runbooks/7/run", json(201, R"({"data":{"id":88}})"));
        // One reply serves deploy, rollback and runbook, since the replies to all three POSTs give
        // the id 88.
        server.on("GET", "/api/v1/deployments/88", Shop::state("queued"));
    }

    RunResult q(const std::vector<std::string>& args) { return replies->q(args); }
    std::vector<Req> received() const { return replies->received(); }
    FakeServer& server() { return replies->server; }

    // Every request the server saw was a GET.
    void expectOnlyGets() const {
        // An empty list passes too, so a test needs another check to show that the run asked for
        // anything.
        for (const auto& r : received()) EXPECT_EQ(r.method, "GET") << r;
    }

private:
    // The fixture's scripted project, run outside a test body of its own.
    struct Shop : Commands {
        // GoogleTest leaves TestBody pure virtual, so a body is needed before the class can be
        // created by hand. The test runner does not know this object and calls neither SetUp nor
        // TearDown on it. The using lines make the fixture's members public for DryRun.
        void TestBody() override {}
        using Commands::q;
        using Commands::received;
        using Commands::scriptShop;
        using Commands::server;
        using Commands::state;
    };
    // Null until SetUp() has called fresh(), and a new object after each further call.
    std::unique_ptr<Shop> replies;
};

// Belongs on stderr, so that stdout holds the plan alone, also as JSON. Only plans for prod carry
// it; those for staging expect an empty stderr.
const std::string kScopeNote =
    "note: the key's environment scope is non-production and prod is a production environment: "
    "the server decides, and may refuse\n";

TEST_F(DryRun, PrintsThePlanAndSendsOnlyGets) {
    // `requests` is the whole traffic of a run in order: the lookups the real run needs, then what
    // only informs the plan. The POST that the plan prints must not be in it.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        std::vector<Req> requests;
    };
    // The runbook plan has no line about what runs now, so it asks for the runbook list in place
    // of whats-deployed.
    const Case cases[] = {
        {{"deploy", "shop", "prod", "--dry-run"},
         "dry run: nothing was sent\n"
         "deploy shop v3 → prod (environment #4)\n"
         "  prod now runs v2, 1 release behind\n"
         "  would send: POST /api/v1/deployments {\"environment_id\":\"4\",\"release_id\":\"31\"}\n",
         kScopeNote,
         {kList, kShop, kWhatsDeployed, kWhoami}},
        // --wait has nothing to wait for; --release resolves as it would.
        {{"deploy", "--dry-run", "Shop", "Staging", "--release", "v2", "--wait"},
         "dry run: nothing was sent\n"
         "deploy shop v2 → staging (environment #5)\n"
         "  staging runs nothing yet\n"
         "  would send: POST /api/v1/deployments {\"environment_id\":\"5\",\"release_id\":\"30\"}\n",
         "",
         {kList, kShop, kWhatsDeployed, kWhoami}},
        {{"rollback", "shop", "prod", "--dry-run"},
         "dry run: nothing was sent\n"
         "rollback shop → prod (environment #4)\n"
         "  prod now runs v2, 1 release behind\n"
         "  the server picks the release to go back to\n"
         "  would send: POST /api/v1/rollback {\"environment_id\":\"4\",\"project_id\":\"12\"}\n",
         kScopeNote,
         {kList, kShop, kWhatsDeployed, kWhoami}},
        {{"runbook", "shop", "migrate", "staging", "-p", "to=0042", "--dry-run"},
         "dry run: nothing was sent\n"
         "runbook shop migrate → staging (environment #5)\n"
         "  would send: POST /api/v1/runbooks/7/run {\"environment_id\":\"5\",\"params\":{\"to\":\"0042\"}}\n",
         "",
         {kList, kShop, kRunbookList, kWhoami}},
    };
    for (const auto& c : cases) {
        // The third argument tells the two deploy cases apart: "deploy prod" and "deploy Shop".
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        fresh();
        auto r = q(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(received(), c.requests);
    }
}

// Whatever the real run refuses before sending, the dry run refuses alike:
// same message, same exit status, the same requests before it.
TEST_F(DryRun, RefusesWhatTheRealRunRefuses) {
    // Unknown projects, environments, releases and runbooks, a missing argument, --timeout without
    // --wait, and a -p without "=".
    const std::vector<std::string> cases[] = {
        {"deploy", "shop", "qa"},
        {"deploy", "shop", "prod", "--release", "v9"},
        {"deploy", "nope", "prod"},
        {"deploy", "shop"},
        {"deploy", "shop", "prod", "--timeout", "5m"},
        {"rollback", "shop", "qa"},
        {"runbook", "shop", "seed", "prod"},
        {"runbook", "shop", "migrate", "qa"},
        {"runbook", "shop", "migrate", "prod", "-p", "to"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args.back());
        fresh();
        // The real run goes first and its requests are copied, as the next fresh() discards the
        // server that recorded them.
        auto real = q(args);
        const auto realRequests = received();
        fresh();
        std::vector<std::string> dry = args;
        // Appended last, so the rest of the line stays the same: in "-p to --dry-run" the value of
        // -p is still "to", and in "deploy shop --dry-run" the flag must not pass for the missing
        // environment.
        dry.push_back("--dry-run");
        auto r = q(dry);
        // Two runs that went wrong in the same way would still be equal, so status 2 and a message
        // are required as well.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.exitCode, real.exitCode);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err, real.err);
        EXPECT_EQ(received(), realRequests);
    }
}

// The plan's request is the one the real run then sends, byte for byte.
TEST_F(DryRun, TheJsonPlanHoldsTheRequestTheRealRunSends) {
    // The runbook goes by its id, with two -p and with characters that some JSON writers escape,
    // since the bodies are compared as text.
    const std::vector<std::string> cases[] = {
        {"deploy", "shop", "staging", "--release", "30"},
        {"rollback", "shop", "prod"},
        {"runbook", "shop", "7", "prod", "-p", "a=<b>", "-p", "n=1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        fresh();
        std::vector<std::string> dry = args;
        // The filter yields five results, printed one to a line, with strings unquoted and the
        // body as compact JSON. The last check of the loop builds the same five lines from the
        // real request.
        dry.insert(dry.end(),
                   {"--dry-run", "--jq", ".dry_run, .command, .request.method, .request.path, .request.body"});
        auto plan = q(dry);
        EXPECT_EQ(plan.exitCode, 0) << plan.err;
        expectOnlyGets();

        fresh();
        auto real = q(args);
        EXPECT_EQ(real.exitCode, 0) << real.err;
        const auto sent = received();
        // A runbook run also fetches the runbook list, which makes five requests instead of four.
        // The check is fatal because the index below depends on the count.
        ASSERT_EQ(sent.size(), args[0] == "runbook" ? 5u : 4u);
        // Each run ends with one poll, so the POST is the last but one: index 2 of 4, or 3 of 5
        // for the runbook.
        const Req& post = sent[sent.size() - 2];
        EXPECT_EQ(plan.out, "true\n" + args[0] + "\n" + post.method + "\n" + post.target + "\n" + post.body + "\n");
    }
}

TEST_F(DryRun, JsonPlanIsOneDocumentWithTheResolvedRecords) {
    auto r = q({"--json", "deploy", "shop", "prod", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, kScopeNote);
    // Keys are sorted at each level. The records keep their numeric ids, while the ids in the
    // request's body are strings, as they are sent. `current` is shop's own entry, not the one of
    // project 3.
    EXPECT_EQ(r.out, R"({
  "command": "deploy",
  "current": {
    "behind": 1,
    "deployment_id": 80,
    "environment_id": 4,
    "project_id": 12,
    "version": "v2"
  },
  "dry_run": true,
  "environment": {
    "id": 4,
    "is_production": true,
    "name": "Production",
    "slug": "prod"
  },
  "project": {
    "id": 12,
    "name": "Shop",
    "repo_url": "git@example.test:shop",
    "slug": "shop"
  },
  "release": {
    "channel": "default",
    "id": 31,
    "version": "v3"
  },
  "request": {
    "body": {
      "environment_id": "4",
      "release_id": "31"
    },
    "method": "POST",
    "path": "/api/v1/deployments"
  }
}
)");
    expectOnlyGets();
}

// What only informs the plan may fail without failing it: the plan is as
// the real run would send it.
TEST_F(DryRun, AFailedLookAsideIsANote) {
    // Scripted without the usual two replies, so that the failing ones below are the first for
    // their paths.
    fresh("", "", false);
    server().on("GET", "/api/v1/whats-deployed", json(500, R"({"error":"down"})"));
    // Status 200 with a list where an object is expected: one look fails by its status and the
    // other by the shape of its data.
    server().on("GET", "/api/v1/whoami", json(200, R"({"data":[]})"));
    auto r = q({"rollback", "shop", "prod", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0);
    // The line about what prod runs is left out, and so is the scope note, as neither is known;
    // the request is unchanged.
    EXPECT_EQ(r.out,
              "dry run: nothing was sent\n"
              "rollback shop → prod (environment #4)\n"
              "  the server picks the release to go back to\n"
              "  would send: POST /api/v1/rollback {\"environment_id\":\"4\",\"project_id\":\"12\"}\n");
    EXPECT_EQ(r.err,
              "note: GET /api/v1/whats-deployed → 500: down (the plan does without what runs now)\n"
              "note: malformed response from /api/v1/whoami: \"data\" is not an object (the plan does without it)\n");
    expectOnlyGets();
}

TEST_F(DryRun, OnlyTheFourCommandsTakeIt) {
    // An option that one command takes is still refused by the others, as --skip-if-current is by
    // rollback. --dry-run is a switch, so with a value attached it is an unknown option.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"status", "88", "--dry-run"},
         "error: unknown option \"--dry-run\" for status (usage: quillmast status <deployment-id> [--wait])\n"},
        {{"logs", "88", "--dry-run"},
         "error: unknown option \"--dry-run\" for logs (usage: quillmast logs <deployment-id> [--follow])\n"},
        {{"rollback", "shop", "prod", "--skip-if-current"},
         "error: unknown option \"--skip-if-current\" for rollback (usage: quillmast rollback <project> <env> "
         "[--wait])\n"},
        {{"deploy", "shop", "prod", "--reuse"},
         "error: unknown option \"--reuse\" for deploy (usage: quillmast deploy <project> <env> [--release V] "
         "[--wait])\n"},
        {{"deploy", "shop", "prod", "--dry-run=1"},
         "error: unknown option \"--dry-run=1\" for deploy (usage: quillmast deploy <project> <env> [--release V] "
         "[--wait])\n"},
    };
    for (const auto& [args, err] : refused) {
        SCOPED_TRACE(args.back());
        auto r = q(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // The rows shared the server from SetUp(). It has seen nothing so far, so the whoami request
    // below is the only one in its list.
    EXPECT_TRUE(received().empty());
    // A command without options still takes no notice of extra words.
    auto r = q({"whoami", "--dry-run"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "account 1 · ci key · role deployer · envs non-production\n");
    EXPECT_EQ(received(), (std::vector<Req>{kWhoami}));
}

TEST_F(DryRun, SkipIfCurrent) {
    struct Case {
        std::string running;  // the version prod runs; "" for no entry at all
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::vector<Req> requests;
    };
    const Req kState{"GET", "/api/v1/deployments/88", ""};
    // v3 is the release that would be deployed. If prod runs it already, nothing is sent and the
    // status is 0; any other version, or no entry for shop, leads to the usual deployment. With
    // --json a skipped run still prints a document: `sent` is false, and `id` is 80, the
    // deployment in the current entry, not a new one.
    const Case cases[] = {
        {"v3",
         {"deploy", "shop", "prod", "--skip-if-current", "--wait"},
         0,
         "shop v3 already runs in prod; nothing was sent\n",
         {kList, kShop, kWhatsDeployed}},
        {"v2",
         {"deploy", "shop", "prod", "--skip-if-current"},
         0,
         "deployment #88 queued: shop v3 → prod\ndeployment #88: queued\n",
         {kList, kShop, kWhatsDeployed, kDeploy, kState}},
        // Another project's v3 in an environment #4 is not shop's.
        {"",
         {"deploy", "shop", "prod", "--skip-if-current"},
         0,
         "deployment #88 queued: shop v3 → prod\ndeployment #88: queued\n",
         {kList, kShop, kWhatsDeployed, kDeploy, kState}},
        {"v3",
         {"--json", "deploy", "shop", "prod", "--skip-if-current"},
         0,
         "{\n  \"current\": {\n    \"behind\": 0,\n    \"deployment_id\": 80,\n    \"environment_id\": 4,\n"
         "    \"project_id\": 12,\n    \"version\": \"v3\"\n  },\n  \"environment\": \"prod\",\n  \"id\": 80,\n"
         "  \"project\": \"shop\",\n  \"sent\": false,\n  \"version\": \"v3\"\n}\n",
         {kList, kShop, kWhatsDeployed}},
        {"v3",
         {"deploy", "shop", "prod", "--skip-if-current", "--dry-run"},
         0,
         "dry run: nothing was sent\n"
         "deploy shop v3 → prod (environment #4)\n"
         "  prod now runs v3\n"
         "  --skip-if-current: it runs there already\n"
         "  would send nothing\n",
         {kList, kShop, kWhatsDeployed, kWhoami}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " " + c.args.back());
        // `behind` is 0 even where prod runs v2, so that case shows that the version decides and
        // not the distance. It is also why the plan says "prod now runs v3" with no count.
        fresh(c.running, "0");
        auto r = q(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(received(), c.requests);
    }

    // Unable to tell what runs, it does not deploy blindly.
    fresh("", "", false);
    // The body is plain text, not JSON, and the error quotes it as it came.
    server().on("GET", "/api/v1/whats-deployed", json(503, "busy"));
    auto r = q({"deploy", "shop", "prod", "--skip-if-current"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: GET /api/v1/whats-deployed → 503: busy\n");
    // The list stops at the failed look: with no POST in it, nothing was deployed on a guess.
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop, kWhatsDeployed}));
}

}  // namespace
}  // namespace qmtest
