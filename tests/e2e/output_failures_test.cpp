// Output that cannot be written: a full disk is a failure the exit status
// shows, and a reader that went away ends the run, also while it waits.
#include <csignal>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

const std::string kFull = "error: write standard output: no space left on device\n";

// Runs quillmast with the shell redirections `redirect` (its standard
// output on /dev/full by default).
RunResult toFullDisk(const std::string& url, const std::vector<std::string>& args,
                     const std::string& redirect = ">/dev/full", EnvChanges env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, QM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("QUILLMAST_SERVER", url);
    env.emplace("QUILLMAST_API_KEY", "k");
    return runProgram(argv, env);
}

TEST_F(Commands, AFailedWriteIsAFailure) {
    scriptShop();
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int exitCode = 2;
    };
    const Case cases[] = {
        {{"version"}, kFull},
        {{"--json", "projects"}, kFull},
        {{"projects"}, kFull},
        // The deployment's failure still decides the exit status; the lost
        // output is told after it.
        {{"status", "88"}, "✗ deployment #88 failed\n" + kFull, 1},
        {{"status", "88", "--json"}, "✗ deployment #88 failed\n" + kFull, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = toFullDisk(server.url(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
    }
}

// Standard error on a full disk loses a retry line or the trace, which
// nothing could report: the outcome is the deployment's, never exit 2 for a
// success (a job would deploy again). Lost standard output still counts.
TEST_F(Commands, AFailedWriteToStandardErrorChangesNothing) {
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
    server.on("GET", "/api/v1/deployments/88", json(502, "bad gateway"));
    server.on("GET", "/api/v1/deployments/88", state("succeeded"));
    server.on("GET", "/api/v1/deployments/87", state("failed"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        EnvChanges env;
        std::string redirect;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {"a retry line",
         {"deploy", "shop", "prod", "--wait", "--retry-polls", "1"},
         {},
         "2>/dev/full",
         0,
         "deployment #88 queued: shop v3 → prod\ndeployment #88: succeeded\n"},
        {"the trace", {"status", "88"}, {{"QUILLMAST_DEBUG", "1"}}, "2>/dev/full", 0, "deployment #88: succeeded\n"},
        {"the ✗ line", {"status", "87"}, {}, "2>/dev/full", 1, "deployment #87: failed\n"},
        {"both streams", {"status", "88"}, {}, ">/dev/full 2>/dev/full", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = toFullDisk(server.url(), c.args, c.redirect, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
    }
}

// `logs --follow | head -1`: the run ends at the first pause after its
// reader has gone, not when the deployment ends.
TEST_F(Commands, AClosedPipeEndsTheWait) {
    server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[{"seq":1,"line":"first"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=1", json(200, R"({"data":[]})"));
    server.on("GET", "/api/v1/deployments/88", state("running"));
    RunOptions opts;
    opts.args = {"logs", "88", "--follow"};
    opts.env = {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", "k"}};
    opts.closeStdoutAfter = 1;
    opts.timeoutSec = 30;
    RunResult r = sb.run(opts);
    EXPECT_EQ(r.exitCode, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
    // At most one more pass than the one that printed the line.
    EXPECT_LE(received().size(), 4u);
}

}  // namespace
}  // namespace qmtest
