// A wait whose --timeout runs out has an exit status of its own, 3, so a
// job can tell "still running" from a typo, a refused key or a dead server.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

TEST_F(Commands, ATimeoutExitsThree) {
    const std::string still = "error: deployment #88 is still running after 1s; it goes on on the server\n";
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"status", "88", "--wait", "--timeout", "1s"}, 3, still},
        {{"status", "88", "--wait", "--timeout", "1s", "--json"}, 3, still},
        {{"logs", "88", "--follow", "--timeout", "1s"}, 3, still},
        {{"deploy", "shop", "prod", "--wait", "--timeout=1s"}, 3, still},
        // Every other failure keeps its 2.
        {{"status", "88", "--wait", "--timeout", "1x"}, 2,
         "error: invalid duration \"1x\" for --timeout: a whole number with a unit (s, m or h), such as 90s, 10m or "
         "1h30m\n"},
        {{"status", "404", "--wait", "--timeout", "1s"}, 2, "error: GET /api/v1/deployments/404 → 404: gone\n"},
    };
    // clang-format on
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    server.on("GET", "/api/v1/deployments/404", json(404, R"({"error":"gone"})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto r = q(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace qmtest
