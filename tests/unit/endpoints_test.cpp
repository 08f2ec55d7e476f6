#include "api/endpoints.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct Case {
    const char* name;
    endpoints::Request req;
    const char* method;
    const char* path;
    const char* body;  // compact bytes; nullptr for no body
};

TEST(Endpoints, EveryRequestHasItsMethodPathAndBody) {
    const std::map<std::string, std::string> noParams;
    const std::map<std::string, std::string> params{{"tag", "v2"}, {"count", "10"}, {"", "a=b"}};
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
        {"state, typed id unescaped", endpoints::deployment("a b/../x?y"), "GET",
         "/api/v1/deployments/a b/../x?y", nullptr},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.req.method, c.method);
        EXPECT_EQ(c.req.path, c.path);
        if (c.body) {
            ASSERT_TRUE(c.req.body.has_value());
            EXPECT_TRUE(c.req.body->isObject());
            EXPECT_EQ(writeCompact(*c.req.body), c.body);
        } else {
            EXPECT_FALSE(c.req.body.has_value());
        }
    }
}

}  // namespace
}  // namespace qm
