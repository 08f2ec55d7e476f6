// The API as a client sees it, without sockets: each request's status and
// "error" text, for bodies, paths and queries of every wrong kind.
#include "sandbox/api/routes.hpp"
#include "fixture.hpp"
#include "sandbox/domain/keys.hpp"

namespace sandbox::testing {
namespace {

// Fixture for requests handed straight to routes.handle. The routes are bound to the service of
// ServiceTest, so what a test does to that service or its store shows in the next reply. A valid
// key is installed before each test, and call sends it by default, so a test spells out only what
// it varies.
class RoutesTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The base SetUp has to run first, since the key goes into its service. Only the digest is
        // handed over, and its plain text must stay equal to the default auth of call: if the two
        // differ, requests that rely on the default get 401 instead of the reply under test.
        ASSERT_TRUE(service.installKey("personal", keyDigest("test-admin-key")).has_value());
    }

    // Builds one request and returns the reply. An empty auth means no authorization header at
    // all, which is not the same as a header with an empty value.
    http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& auth = "Bearer test-admin-key") {
        http::Request req;
        req.method = method;
        // Splits at the first question mark: "/api/v1/runbooks?project_id=1=1" gives the path
        // "/api/v1/runbooks" and the query "project_id=1=1". Without one, q is npos and substr(0,
        // npos) keeps the whole target. Nothing is decoded here, so "%2F" or "%31" reaches the
        // routes as written.
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        if (!auth.empty()) req.headers.push_back({"authorization", auth});
        req.body = body;
        return routes.handle(req);
    }

    // Initialised after the base class, which supplies service, and before SetUp installs the key.
    Routes routes{service};
};

// The "error" member of a reply, or what the reply was instead.
std::string errorOf(const http::Response& res) {
    auto v = qm::parseJSON(res.body);
    // The fallback carries the whole body, so a failed comparison shows what came back. A success
    // reply has no error member and so can't match an expected refusal by accident.
    if (!v || !v->root()["error"].isString()) return "(no error member: " + res.body + ")";
    // Returned as a string of its own, because the parsed document v ends with this function.
    return std::string(v->root()["error"].asString());
}

// Runs a table of refused requests, all with a valid key, so each refusal comes from a check
// behind the key check. The rows fix which status goes with which kind of mistake: 400 for a body,
// member or query of the wrong form, 404 for an id or path that names nothing, 405 for a known
// path with the wrong method, and 422 for well-formed values that the rules turn down.
TEST_F(RoutesTest, RefusalsHaveAStatusAndAClearError) {
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string error;
    };
    const std::string deployments = "/api/v1/deployments";
    // clang-format off
    const Case cases[] = {
        // Bodies that are not a JSON object.
        {"POST", deployments, "", 400, "request body is empty; send a JSON object"},
        {"POST", deployments, " \r\n", 400, "request body is empty; send a JSON object"},
        {"POST", deployments, "{\"environment_id\":\"1\"", 400, "request body is not valid JSON"},
        {"POST", deployments, "{} {}", 400, "request body is not valid JSON"},
        {"POST", deployments, "[1]", 400, "request body must be a JSON object"},
        {"POST", deployments, "null", 400, "request body must be a JSON object"},
        {"POST", deployments, "1e999", 400, "request body is not valid JSON"},
        // Missing members and members of the wrong kind.
        {"POST", deployments, R"({"environment_id":"1"})", 400, "missing member \"release_id\""},
        {"POST", deployments, R"({"release_id":"1"})", 400, "missing member \"environment_id\""},
        {"POST", deployments, R"({"environment_id":true,"release_id":"1"})", 400,
         "member \"environment_id\" must be an id (a JSON text or number)"},
        {"POST", deployments, R"({"environment_id":"1","release_id":["1"]})", 400,
         "member \"release_id\" must be an id (a JSON text or number)"},
        {"POST", deployments, R"({"environment_id":null,"release_id":"1"})", 400,
         "member \"environment_id\" must be an id (a JSON text or number)"},
        // Huge numbers: past 2^53 two ids would read as one.
        {"POST", deployments, R"({"environment_id":1e300,"release_id":"1"})", 400,
         "member \"environment_id\" is too large to be an id"},
        {"POST", deployments, R"({"environment_id":"1","release_id":9007199254740993})", 400,
         "member \"release_id\" is too large to be an id"},
        {"POST", deployments, R"({"environment_id":-1e300,"release_id":"1"})", 400,
         "member \"environment_id\" is too large to be an id"},
        // Of the right kind but naming nothing.
        {"POST", deployments, R"({"environment_id":"abc","release_id":"1"})", 404, "no environment \"abc\""},
        {"POST", deployments, R"({"environment_id":1.5,"release_id":"1"})", 404, "no environment 1.5"},
        {"POST", deployments, R"({"environment_id":"1","release_id":"9007199254740991"})", 404,
         "no release \"9007199254740991\""},
        {"POST", deployments, R"({"environment_id":1,"release_id":999})", 404, "no release 999"},
        {"POST", deployments, R"({"environment_id":"1","release_id":"5"})", 422,
         "release 3.0.0 (#5) does not belong to the project of environment api/staging"},
        // Releases, rollback and runbook runs.
        {"POST", "/api/v1/projects/1/releases", "{}", 400, "missing member \"channel\""},
        {"POST", "/api/v1/projects/1/releases", R"({"channel":7})", 400, "member \"channel\" must be a JSON text"},
        {"POST", "/api/v1/projects/1/releases", R"({"channel":"x","commit_message":{}})", 400,
         "member \"commit_message\" must be a JSON text"},
        {"POST", "/api/v1/projects/1/releases", "{\"channel\":\"" + std::string(101, 'x') + "\"}", 422,
         "member \"channel\" is longer than 100 bytes"},
        {"POST", "/api/v1/projects/9/releases", R"({"channel":"x"})", 404, "no project \"9\""},
        {"POST", "/api/v1/rollback", R"({"environment_id":"1"})", 400, "missing member \"project_id\""},
        {"POST", "/api/v1/runbooks/3/run", R"({"environment_id":"1"})", 400, "missing member \"params\""},
        {"POST", "/api/v1/runbooks/3/run", R"({"environment_id":"1","params":["a"]})", 400,
         "member \"params\" must be a JSON object"},
        {"POST", "/api/v1/runbooks/3/run", R"({"environment_id":"1","params":{"service":1}})", 400,
         "parameter \"service\" must be a JSON text"},
        {"POST", "/api/v1/runbooks/3/run", R"({"environment_id":"1","params":{}})", 422,
         "runbook restart needs the parameter service (-p service=...)"},
        // Paths and queries: each value decoded on its own, and whole.
        {"GET", "/api/v1/projects/1%2F2", "", 404, "no project \"1/2\""},
        {"GET", "/api/v1/projects/%2e%2e", "", 404, "no project \"..\""},
        {"GET", "/api/v1/deployments/1/logs?after=5=0", "", 400, "after must be a whole number, 0 or more"},
        {"GET", "/api/v1/deployments/1/logs?after=-1", "", 400, "after must be a whole number, 0 or more"},
        {"GET", "/api/v1/deployments/1/logs?after=1%26x", "", 400, "after must be a whole number, 0 or more"},
        {"GET", "/api/v1/runbooks", "", 400, "query parameter project_id is required"},
        {"GET", "/api/v1/runbooks?project_id=1=1", "", 404, "no project \"1=1\""},
        {"GET", "/api/v1/runbooks?project_id=99", "", 404, "no project \"99\""},
        // Unknown paths and methods.
        {"GET", "/api/v1/nothing", "", 404, "no such endpoint: GET /api/v1/nothing"},
        {"DELETE", "/api/v1/projects/1", "", 405, "method not allowed; use GET"},
        {"POST", "/api/v1/whats-deployed", "{}", 405, "method not allowed; use GET"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The rows share one service. As each is meant to be refused, none should leave anything
        // behind that a later row could trip over.
        auto res = call(c.method, c.target, c.body);
        // EXPECT rather than ASSERT lets the rows after a failed one still run. The streamed
        // method, target and body tell which row it was.
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << res.body;
        EXPECT_EQ(errorOf(res), c.error) << c.method << " " << c.target << " " << c.body;
    }
}

TEST_F(RoutesTest, KeysAreChecked) {
    // In order: no header, a scheme without a key, a scheme and a space, another scheme, a key
    // that isn't installed, and the right key with no space after the scheme.
    for (const char* auth :
         {"", "Bearer", "Bearer ", "Basic dGVzdA==", "Bearer wrong-key-123", "Bearertest-admin-key"}) {
        auto res = call("GET", "/api/v1/whoami", "", auth);
        EXPECT_EQ(res.status, 401) << auth;
        EXPECT_EQ(res.headers.size(), 1u) << auth;  // WWW-Authenticate
    }
    // Compares the raw bytes instead of parsing them, which also pins the escapes for the angle
    // brackets and the newline that ends the body.
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", "").body,
              "{\"error\":\"missing API key: send the header Authorization: Bearer \\u003ckey\\u003e\"}\n");
    // The scheme is matched without regard to case, and extra spaces before and after the key are
    // dropped.
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", "bEaReR   test-admin-key  ").status, 200);
    // The health check answers without a key.
    EXPECT_EQ(call("GET", "/healthz", "", "").status, 200);
}

// Follows one deployment from its creation to its cancellation and its log, with some unusual but
// valid spellings on the way.
TEST_F(RoutesTest, AcceptedRequestsAndTheirReplies) {
    auto res = call("POST", "/api/v1/deployments", R"({"environment_id":"1","release_id":"4"})");
    EXPECT_EQ(res.status, 201);
    auto v = qm::parseJSON(res.body);
    ASSERT_TRUE(v);
    // Nothing in this test advances the service, so the deployment is still queued here, and the
    // cancel below finds one that hasn't ended.
    EXPECT_EQ(qm::fieldText(v->root()["data"]["state"]), "queued");
    // Kept as text because it is spliced into the paths below.
    const std::string id = qm::idText(v->root()["data"]["id"]);
    // Ids as JSON numbers too; a bodiless cancel.
    EXPECT_EQ(call("POST", "/api/v1/deployments", R"({"environment_id":1,"release_id":4})").status, 201);
    // An empty body is fine here, whereas creating a deployment with one gets 400.
    EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
    // "%31" is the digit 1 percent-encoded, so this asks for project 1.
    EXPECT_EQ(call("GET", "/api/v1/runbooks?project_id=%31").status, 200);
    // A bare "after" without an equals sign is accepted, though "after=-1" and "after=5=0" get
    // 400.
    EXPECT_EQ(call("GET", "/api/v1/deployments/" + id + "/logs?after").status, 200);
    // The expected prefix is exactly 26 bytes long, so the count must change along with the text.
    // It pins compact JSON with "behind" as the first member.
    EXPECT_EQ(call("GET", "/api/v1/whats-deployed").body.substr(0, 26), "{\"data\":[{\"behind\":0,\"depl");
}

TEST_F(RoutesTest, AFullDiskAnswers507) {
    // SQLite won't set the limit below the pages already in use, so a limit of 1 stops the
    // database from growing at its present size.
    store.db().exec("PRAGMA max_page_count = 1");
    int status = 0;
    std::string error;
    // Pages already in use may still have room for some rows, so the first requests can succeed.
    // The loop ends at the first 507, or after 500 tries, when the check below fails.
    for (int i = 0; i < 500 && status != 507; ++i) {
        auto res = call("POST", "/api/v1/deployments", R"({"environment_id":"1","release_id":"4"})");
        status = res.status;
        // An accepted reply leaves the fallback text of errorOf here. Only the value from the last
        // turn is compared.
        error = errorOf(res);
    }
    EXPECT_EQ(status, 507);
    EXPECT_EQ(error,
              "the sandbox cannot save this: the disk of its data file is full (free some space, then try again)");
    // Reading needs no new page, so it works while writes are refused.
    EXPECT_EQ(call("GET", "/api/v1/projects").status, 200);
}

// The history: filters narrow the list, cursors page through it.
TEST_F(RoutesTest, DeploymentHistoryFiltersAndPages) {
    // Folds a reply into one string, so a single comparison covers status, ids and their order.
    // Each id brings its own leading space: two deployments read "200: 5 3", an empty list "200:",
    // and a refusal "400:" followed directly by its error.
    auto ids = [&](const std::string& query) {
        auto res = call("GET", "/api/v1/deployments" + query);
        std::string out = std::to_string(res.status) + ":";
        auto v = qm::parseJSON(res.body);
        if (res.status != 200 || !v) return out + errorOf(res);
        for (const auto& d : qm::itemList(v->root()["data"])) {
            // Without the cast, std::to_string of a double would give "8.000000" instead of "8".
            out += " " + std::to_string(static_cast<int64_t>(d["id"].asNumber()));
        }
        return out;
    };
    // The shared end of the messages about unknown parameters. It names the filters, so a new
    // filter changes this text as well.
    const std::string kTakes =
        "filter by project_id, environment_id, release_id, state or created_by, page with limit, before and after";
    // The demo's eight: the storefront's are 3 and 5, the billing API's
    // production saw 2 and 7.
    const std::pair<std::string, std::string> cases[] = {
        {"", "200: 8 7 6 5 4 3 2 1"},
        {"?project_id=2", "200: 5 3"},
        {"?environment_id=2", "200: 7 2"},
        {"?release_id=1&project_id=1", "200: 2 1"},
        {"?state=succeeded&created_by=personal&limit=3", "200: 8 7 6"},
        {"?state=failed", "200:"},
        {"?created_by=ci", "200:"},
        {"?limit=3&before=7", "200: 6 5 4"},
        {"?limit=3&after=2", "200: 5 4 3"},
        {"?before=6&after=2", "200: 5 4 3"},
        {"?project_id=0", "400:project_id must be a whole number, 1 or more"},
        {"?environment_id=x", "400:environment_id must be a whole number, 1 or more"},
        {"?before=-1", "400:before must be a whole number, 1 or more"},
        {"?limit=101", "400:limit must be a whole number from 1 to 100"},
        {"?state=done", "400:state must be one of queued, running, succeeded, failed, cancelled"},
        {"?created_by=" + std::string(101, 'a'), "400:created_by is longer than 100 bytes"},
        // A misspelled filter is refused, never ignored (which lists everything).
        {"?PROJECT_ID=1", "400:unknown query parameter \"PROJECT_ID\"; " + kTakes},
        {"?project_id=2&projectid=1", "400:unknown query parameter \"projectid\"; " + kTakes},
        {"?project_id=2&&limit=1&", "200: 5"},
    };
    // Both cursors leave out the id they name, and the list stays newest first. "limit=3&before=7"
    // gives 6 5 4. "limit=3&after=2" gives 5 4 3, the three nearest above 2, and not the newest
    // three, 8 7 6. Empty pieces between ampersands are skipped, so "?project_id=2&&limit=1&"
    // still yields 5, the newer of that project's 5 and 3.
    for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;
}

}  // namespace
}  // namespace sandbox::testing
