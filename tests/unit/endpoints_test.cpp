/*
 * Holds the request builders to the exact method, path and JSON body they produce, and a read-only
 * client to the rule that GET alone gets through. The builders are checked by comparing finished
 * requests, so no client or transport takes part until the last test. There the same builders feed
 * endpoints::send over a scripted transport, whose call record shows what left the client.
 */
#include "api/endpoints.hpp"

#include <gtest/gtest.h>

#include "support/expect.hpp"
#include "support/scripted_transport.hpp"

namespace qm {
namespace {

using qmtest::errorOf;

struct Case {
    const char* name;
    endpoints::Request req;
    const char* method;
    const char* path;
    const char* body;  // compact bytes; nullptr for no body
};

TEST(Endpoints, EveryRequestHasItsMethodPathAndBody) {
    const std::map<std::string, std::string> noParams;
    // The map sorts its keys, so the runbook body lists "", "count", "tag" whatever the order
    // here. The empty key must reach the body as well.
    const std::map<std::string, std::string> params{{"tag", "v2"}, {"count", "10"}, {"", "a=b"}};
    // clang-format off
    const Case cases[] = {
        {"whoami", endpoints::whoami(), "GET", "/api/v1/whoami", nullptr},
        {"project list", endpoints::projectList(), "GET", "/api/v1/projects", nullptr},
        {"project detail", endpoints::projectDetail("12"), "GET", "/api/v1/projects/12", nullptr},
        {"detail, empty id", endpoints::projectDetail(""), "GET", "/api/v1/projects/", nullptr},
        {"release with commit", endpoints::newRelease("7", "beta", "abc123", "Fix <it> & \"go\""), "POST",
         "/api/v1/projects/7/releases",
         R"({"channel":"beta","commit_message":"Fix \u003cit\u003e \u0026 \"go\"","commit_sha":"abc123"})"},
        {"release, empty subject", endpoints::newRelease("7", "default", "abc", ""), "POST",
         "/api/v1/projects/7/releases", R"({"channel":"default","commit_message":"","commit_sha":"abc"})"},
        {"release without commit", endpoints::newRelease("p-1", "  ", "", "ignored"), "POST",
         "/api/v1/projects/p-1/releases", R"({"channel":"  "})"},
        {"deployment", endpoints::newDeployment("31", "4"), "POST", "/api/v1/deployments",
         R"({"environment_id":"4","release_id":"31"})"},
        {"deployment, empty ids", endpoints::newDeployment("", ""), "POST", "/api/v1/deployments",
         R"({"environment_id":"","release_id":""})"},
        {"rollback", endpoints::rollback("12", "4"), "POST", "/api/v1/rollback",
         R"({"environment_id":"4","project_id":"12"})"},
        {"deployment state", endpoints::deployment("88"), "GET", "/api/v1/deployments/88", nullptr},
        {"state, typed id is one segment", endpoints::deployment("a b/../x?y#z%2F"), "GET",
         "/api/v1/deployments/a%20b%2F..%2Fx%3Fy%23z%252F", nullptr},
        {"state, dot-dot id", endpoints::deployment(".."), "GET", "/api/v1/deployments/%2E%2E", nullptr},
        {"logs, dot id and odd cursor", endpoints::logBatch(".", "5&x=1+2#"), "GET",
         "/api/v1/deployments/%2E/logs?after=5%26x%3D1%2B2%23", nullptr},
        {"runbook list, id with a second query", endpoints::runbookList("1&project_id=2"), "GET",
         "/api/v1/runbooks?project_id=1%26project_id%3D2", nullptr},
        {"runbook run, id with a slash", endpoints::runbookRun("a/b", "4", noParams), "POST",
         "/api/v1/runbooks/a%2Fb/run", R"({"environment_id":"4","params":{}})"},
        {"release, non-ASCII id kept as one segment", endpoints::newRelease("é...", "c", "", ""), "POST",
         "/api/v1/projects/%C3%A9.../releases", R"({"channel":"c"})"},
        {"log batch", endpoints::logBatch("88", "0"), "GET", "/api/v1/deployments/88/logs?after=0", nullptr},
        {"log batch, empty cursor", endpoints::logBatch("88", ""), "GET",
         "/api/v1/deployments/88/logs?after=", nullptr},
        {"runbook list", endpoints::runbookList("12"), "GET", "/api/v1/runbooks?project_id=12", nullptr},
        {"runbook run", endpoints::runbookRun("5", "4", params), "POST", "/api/v1/runbooks/5/run",
         R"({"environment_id":"4","params":{"":"a=b","count":"10","tag":"v2"}})"},
        {"runbook run, no params", endpoints::runbookRun("5", "4", noParams), "POST",
         "/api/v1/runbooks/5/run", R"({"environment_id":"4","params":{}})"},
        {"whats deployed", endpoints::whatsDeployed(), "GET", "/api/v1/whats-deployed", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.req.method, c.method);
        EXPECT_EQ(c.req.path, c.path);
        if (c.body) {
            // Stops before the optional is dereferenced; without it a missing body would be
            // undefined behaviour instead of a failed row.
            ASSERT_TRUE(c.req.body.has_value());
            EXPECT_TRUE(c.req.body->view().isObject());
            EXPECT_EQ(writeCompact(c.req.body->view()), c.body);
        } else {
            // No body differs from an empty object: a runbook run without parameters still sends
            // "params":{}.
            EXPECT_FALSE(c.req.body.has_value());
        }
    }
}

// What stays as it is: the characters a segment or value may carry without
// changing the target's meaning.
TEST(Endpoints, PlainValuesAreUnchanged) {
    // Space, slash, "?", "#" and "%" are absent here; the table above shows them escaped in an id.
    const std::string plain = "AZaz09-._~!$'()*,;:@";
    EXPECT_EQ(endpoints::pathSegment(plain), plain);
    EXPECT_EQ(endpoints::queryValue(plain), plain);
    // These three have a meaning in a query only, so a path keeps them, while the cursor
    // "5&x=1+2#" above becomes 5%26x%3D1%2B2%23.
    EXPECT_EQ(endpoints::pathSegment("&=+"), "&=+");
    // Only a segment that is exactly "." or ".." would be read as a step in the path and needs
    // %2E; three dots are an ordinary name.
    EXPECT_EQ(endpoints::pathSegment("..."), "...");
    // Dots take no part in path resolution once they stand in a query value.
    EXPECT_EQ(endpoints::queryValue(".."), "..");
    EXPECT_EQ(endpoints::pathSegment(""), "");
}

// A read-only client (--dry-run) lets GETs through and refuses every other
// method before the transport sees it, whoever asks.
TEST(Endpoints, AReadOnlyClientSendsNothingButGet) {
    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":[]})");
    qm::Client c = qmunit::makeClient(t);
    c.readOnly = true;
    EXPECT_TRUE(endpoints::send(c, endpoints::projectList()));
    const std::map<std::string, std::string> noParams;
    for (const auto& req :
         {endpoints::newDeployment("31", "4"), endpoints::rollback("12", "4"),
          endpoints::newRelease("12", "default", "abc", "x"), endpoints::runbookRun("7", "4", noParams)}) {
        SCOPED_TRACE(req.path);
        auto r = endpoints::send(c, req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "dry run: POST " + req.path + " was not sent");
    }
    // Goes to doRequest directly, so the refusal can't rest on endpoints::send alone, and DELETE
    // shows that it isn't tied to POST.
    EXPECT_FALSE(c.doRequest("DELETE", "/api/v1/deployments/5"));
    // Not even a key is needed to be refused.
    c.apiKey.clear();
    // Same text with the key gone: the read-only check has to come before anything that would
    // complain about a missing key.
    EXPECT_EQ(errorOf(c.doRequest("POST", "/api/v1/rollback")).message, "dry run: POST /api/v1/rollback was not sent");
    // The record covers the whole test, so a refused request that still reached the transport
    // would show up as an extra entry.
    EXPECT_EQ(t.calls(), std::vector<std::string>{"GET /api/v1/projects"});
}

}  // namespace
}  // namespace qm
