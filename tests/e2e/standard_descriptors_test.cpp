// Started with standard input, output and error closed (`<&- >&- 2>&-`),
// the run opens them on /dev/null first: otherwise its connection to the
// server becomes one of them, and the debug trace and the error lines are
// written into the connection, breaking the run's next request.
#include "commands_fixture.hpp"

namespace qmtest {
namespace {

TEST_F(Commands, ClosedStandardDescriptorsNeverCarryMessagesToTheServer) {
    scriptShop();
    RunOptions o;
    o.args = {"project", "shop"};
    o.env = {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", "key-1"}, {"QUILLMAST_DEBUG", "1"}};
    o.closedStdio = true;
    auto r = sb.run(o);
    EXPECT_EQ(r.exitCode, 0);
    // Both requests arrived whole on the one connection, and nothing else.
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop}));
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.connection, 1);
        for (const auto& [name, value] : req.headers) {
            EXPECT_EQ((name + value).find("debug"), std::string::npos) << name << ": " << value;
        }
    }
}

}  // namespace
}  // namespace qmtest
