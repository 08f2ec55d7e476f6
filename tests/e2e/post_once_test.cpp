// A request that changes something reaches the server at most once. The
// server below reads the POST that follows the lookups on their kept-alive
// connection, records it and drops the connection without a reply, as a
// restart or a proxy's idle time-out racing the request would; a second
// copy would be answered, so a resent POST shows as a second deployment
// and a success.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

const std::string kMayHaveActed =
    " — the request was sent and no reply came, so the server may have acted on it: check with quillmast "
    "whats-deployed, quillmast project <project> or quillmast status <deployment-id> before sending it again";

TEST(PostOnce, APostWithoutAReplyIsNeverSentAgain) {
    struct Case {
        std::vector<std::string> args;
        std::string target, body;
    };
    // clang-format off
    const Case cases[] = {
        {{"deploy", "shop", "prod", "--wait"}, "/api/v1/deployments", R"({"environment_id":"4","release_id":"31"})"},
        {{"rollback", "shop", "prod"}, "/api/v1/rollback", R"({"environment_id":"4","project_id":"12"})"},
        {{"runbook", "shop", "migrate", "prod"}, "/api/v1/runbooks/5/run", R"({"environment_id":"4","params":{}})"},
        {{"release", "shop"}, "/api/v1/projects/12/releases", R"({"channel":"default"})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        FakeServer server;
        TempHome sb;
        server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})"));
        server.on("GET", "/api/v1/projects/12",
                  json(200, R"({"data":{"id":12,"slug":"shop","environments":[{"id":4,"slug":"prod"}],)"
                            R"("releases":[{"id":31,"version":"v3"}]}})"));
        server.on("GET", "/api/v1/runbooks?project_id=12",
                  json(200, R"({"data":[{"id":5,"slug":"migrate","name":"Migrate","parameters":[]}]})"));
        Reply dropped;
        dropped.hangUp = true;
        server.on("POST", c.target, dropped);
        server.on("POST", c.target, json(201, R"({"data":{"id":89,"version":"v4","state":"succeeded"}})"));
        server.on("GET", "/api/v1/deployments/89", json(200, R"({"data":{"id":89,"state":"succeeded"}})"));

        auto r = sb.run(c.args, {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: Post \"" + server.url() + c.target + "\": Empty reply from server" + kMayHaveActed + "\n");
        const auto reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().method + " " + reqs.back().target + " " + reqs.back().body,
                  "POST " + c.target + " " + c.body);
        size_t posts = 0;
        for (const auto& q : reqs) posts += q.method == "POST";
        EXPECT_EQ(posts, 1u);
        // The lookups shared one connection.
        EXPECT_EQ(reqs.front().connection, reqs[reqs.size() - 2].connection);
    }
}

// A change whose reply began and cannot be used (cut short, not JSON, of
// the wrong shape, too large) may have been made all the same: the message
// says so, as it does when no reply came, and nothing is sent again.
TEST(PostOnce, AnUnreadableReplyToAPostSaysTheServerMayHaveActed) {
    const std::string unread =
        " — the request was sent and its reply was cut short or unreadable, so the server may have acted on it: "
        "check with quillmast whats-deployed, quillmast project <project> or quillmast status <deployment-id> "
        "before sending it again\n";
    auto raw = [](std::string bytes) {
        Reply r;
        r.raw = std::move(bytes);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string target;
        Reply reply;
        std::string err;  // "{url}" stands for the server's URL
    };
    const Reply cut = raw(
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n"
        R"({"data":{"id":89,"state":)");
    const std::vector<Case> cases = {
        {"deploy, body cut short",
         {"deploy", "shop", "prod", "--wait"},
         "/api/v1/deployments",
         cut,
         "error: unparseable response from /api/v1/deployments" + unread},
        {"release, body cut short",
         {"release", "shop"},
         "/api/v1/projects/12/releases",
         cut,
         "error: unparseable response from /api/v1/projects/12/releases" + unread},
        {"rollback, an HTML page",
         {"rollback", "shop", "prod"},
         "/api/v1/rollback",
         json(200, "<html>ok</html>"),
         "error: unparseable response from /api/v1/rollback" + unread},
        {"runbook, \"data\" not an object",
         {"runbook", "shop", "migrate", "prod"},
         "/api/v1/runbooks/5/run",
         json(201, R"({"data":[89]})"),
         "error: malformed response from /api/v1/runbooks/5/run: \"data\" is not an object" + unread},
        {"release, \"data\" not an object",
         {"release", "shop"},
         "/api/v1/projects/12/releases",
         json(201, R"({"data":"v4"})"),
         "error: malformed response from /api/v1/projects/12/releases: \"data\" is not an object" + unread},
        {"deploy, a header too large",
         {"deploy", "shop", "prod"},
         "/api/v1/deployments",
         raw("HTTP/1.1 201 Created\r\nX-Big: " + std::string(300'000, 'a') + "\r\nContent-Length: 2\r\n\r\n{}"),
         "error: Post \"{url}/api/v1/deployments\": reply header too large" + unread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        TempHome sb;
        server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})"));
        server.on("GET", "/api/v1/projects/12",
                  json(200, R"({"data":{"id":12,"slug":"shop","environments":[{"id":4,"slug":"prod"}],)"
                            R"("releases":[{"id":31,"version":"v3"}]}})"));
        server.on("GET", "/api/v1/runbooks?project_id=12",
                  json(200, R"({"data":[{"id":5,"slug":"migrate","name":"Migrate","parameters":[]}]})"));
        server.on("POST", c.target, c.reply);
        server.on("POST", c.target, json(201, R"({"data":{"id":89,"version":"v4","state":"succeeded"}})"));

        auto r = sb.run(c.args, {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        std::string err = c.err;
        if (auto at = err.find("{url}"); at != std::string::npos) err.replace(at, 5, server.url());
        EXPECT_EQ(r.err, err);
        size_t posts = 0;
        for (const auto& q : server.requests()) posts += q.method == "POST";
        EXPECT_EQ(posts, 1u);
    }
}

// The price of sending a change at most once is one connection for the
// POST; the lookups and the polls share the other one.
TEST_F(Commands, ThePostHasAConnectionOfItsOwn) {
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    auto r = q({"deploy", "shop", "prod", "--wait"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<int> connections;
    for (const auto& req : server.requests()) connections.push_back(req.connection);
    EXPECT_EQ(connections, (std::vector<int>{1, 1, 2, 1}));
}

// A GET is still sent again when the kept-alive connection it went out on
// dies first: reading twice changes nothing.
TEST_F(Commands, AGetIsSentAgainWhenItsReusedConnectionDies) {
    Reply dropped;
    dropped.hangUp = true;
    server.on("GET", "/api/v1/projects/12", dropped);
    scriptShop();
    auto r = q({"project", "shop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got;
    for (const auto& req : server.requests()) got.push_back(req.target + " #" + std::to_string(req.connection));
    EXPECT_EQ(got,
              (std::vector<std::string>{"/api/v1/projects #1", "/api/v1/projects/12 #1", "/api/v1/projects/12 #2"}));
}

}  // namespace
}  // namespace qmtest
