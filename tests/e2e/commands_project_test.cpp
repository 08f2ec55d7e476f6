// `project`, `runbooks` and `runbook` against the scripted server.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

// The entries differ on purpose: the ids are numbers except for the string "9", the parameter
// counts are 2, 0 and 1, and the last slug is 29 characters long, which overflows the listing's
// first column.
const std::string kRunbooks =
    R"({"data":[{"id":5,"slug":"migrate","name":"Run migrations","parameters":[{"name":"to"},{"name":"dry"}]},)"
    R"({"id":6,"slug":"flush-cache","name":"Flush the cache","parameters":[]},)"
    R"({"id":"9","slug":"a-very-long-runbook-slug-here","name":"Long","parameters":[{}]}]})";
const Req kRunbookList{"GET", "/api/v1/runbooks?project_id=12", ""};

TEST_F(Commands, ProjectText) {
    // Seven releases, of which the expected output shows the first five, so v2 and v1 are cut. An
    // entry without a channel still prints its brackets, as "v5  []".
    scriptShop(R"([{"version":"v7","channel":"beta"},{"version":"v6","channel":"default"},{"version":"v5"},)"
               R"({"version":"v4"},{"version":"v3"},{"version":"v2"},{"version":"v1"}])");
    // The stray --wait changes nothing here: the run makes the same two requests and prints the
    // same text.
    auto r = q({"project", "shop", "--wait"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "Shop (#12)  repo: git@example.test:shop\n"
              "environments:\n"
              "  prod (prod)\n"
              "  staging\n"
              "releases (newest first):\n"
              "  v7  [beta]\n  v6  [default]\n  v5  []\n  v4  []\n  v3  []\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop}));
}

TEST_F(Commands, ProjectJsonAndErrors) {
    // The id is a string with an "&" in it; the detail request must carry it in the path
    // unescaped.
    server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":"p&1","slug":"shop"}]})"));
    server.on("GET", "/api/v1/projects/p&1", json(200, R"({"data":{"id":"p&1","extra":[1.0,"<"]},"meta":1})"));
    auto r = q({"project", "shop", "--json"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\n  \"extra\": [\n    1,\n    \"\\u003c\"\n  ],\n  \"id\": \"p\\u00261\"\n}\n");

    r = q({"project"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: usage: quillmast project <slug|id>\n");

    // No option parsing: the first word is the reference.
    r = q({"project", "--release", "shop"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no project \"--release\" (try: quillmast projects)\n");

    // q() adds its key with emplace, which leaves an existing entry alone, so the empty value
    // given here survives and counts as no key.
    r = q({"project", "shop"}, {{"QUILLMAST_API_KEY", ""}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: no API key — set QUILLMAST_API_KEY, pass --api-key, or run: quillmast login\n");
    EXPECT_EQ(received().size(), 3u);  // the JSON run's two, then the list for "--release"
}

TEST_F(Commands, RunbooksListing) {
    scriptShop();
    server.on("GET", "/api/v1/runbooks?project_id=12", json(200, kRunbooks));
    auto r = q({"runbooks", "shop", "extra"});
    EXPECT_EQ(r.exitCode, 0);
    // Slugs are padded to 24 characters plus a space; the 29-character one is not cut but pushes
    // its name to the right. A runbook with no parameters gets no count.
    EXPECT_EQ(r.out,
              "migrate                  Run migrations  (2 param)\n"
              "flush-cache              Flush the cache\n"
              "a-very-long-runbook-slug-here Long  (1 param)\n");
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop, kRunbookList}));

    r = q({"runbooks", "shop", "--json"});
    EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"id\": 5,\n    \"name\": \"Run migrations\",\n")) << r.out;

    r = q({"runbooks"});
    EXPECT_EQ(r.err, "error: usage: quillmast runbooks <project>\n");
}

TEST_F(Commands, RunbookRunsWithParams) {
    scriptShop();
    server.on("GET", "/api/v1/runbooks?project_id=12", json(200, kRunbooks));
    server.on("POST", "/api/v1/runbooks/5/run", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    auto r = q({"runbook", "shop", "migrate", "staging", "-p", "to=0042", "-p", "dry=true"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "runbook run #88: migrate → staging\ndeployment #88: running\n");
    EXPECT_EQ(r.err, "");
    // The params are sent sorted by name, not in the order typed, and their values stay strings:
    // "0042" keeps its zeros and "true" does not become a boolean.
    EXPECT_EQ(received(), (std::vector<Req>{kList,
                                            kShop,
                                            kRunbookList,
                                            {"POST", "/api/v1/runbooks/5/run",
                                             R"({"environment_id":"5","params":{"dry":"true","to":"0042"}})"},
                                            {"GET", "/api/v1/deployments/88", ""}}));
}

TEST_F(Commands, RunbookJsonWaitsToFailure) {
    scriptShop();
    server.on("GET", "/api/v1/runbooks?project_id=12", json(200, kRunbooks));
    server.on("POST", "/api/v1/runbooks/9/run", json(201, R"({"data":{"id":"88"}})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    // Replies scripted for one target are handed out in order, so the first poll sees "running"
    // and the second "failed".
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    // The runbook by its id; no -p sends an empty "params" object.
    auto r = q({"--json", "runbook", "--wait", "shop", "9", "prod"});
    EXPECT_EQ(r.exitCode, 1);
    // With --json the "running" state leaves no trace on standard output; the final deployment is
    // the one document printed.
    EXPECT_EQ(r.out, "{\n  \"id\": 88,\n  \"release\": \"v3\",\n  \"state\": \"failed\"\n}\n");
    EXPECT_EQ(r.err, "✗ deployment #88 failed\n");
    auto got = received();
    // Three look-ups, the POST and two polls. The assertion stops the test here if the count is
    // off, since got[3] is read next.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3], (Req{"POST", "/api/v1/runbooks/9/run", R"({"environment_id":"4","params":{}})"}));
}

TEST_F(Commands, RunbookFailuresBeforeTheRun) {
    scriptShop();
    server.on("GET", "/api/v1/runbooks?project_id=12", json(200, kRunbooks));
    auto r = q({"runbook", "shop", "migrate"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: usage: quillmast runbook <project> <slug> <env> [-p K=V]... [--wait]\n");
    EXPECT_TRUE(received().empty());

    // "Shop" finds the project, whose display name it is, but "Migrate" does not match the slug
    // "migrate". The hint repeats the project as it was typed.
    r = q({"runbook", "Shop", "Migrate", "prod"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no runbook \"Migrate\" (try: quillmast runbooks Shop)\n");
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop, kRunbookList}));

    r = q({"runbook", "shop", "migrate", "qa"});
    EXPECT_EQ(r.err, "error: no environment \"qa\" in project shop\n");
    // Three requests from the run before and two from this one: the environment is checked against
    // the project's details before the runbook list is asked for.
    EXPECT_EQ(received().size(), 5u);
}

}  // namespace
}  // namespace qmtest
