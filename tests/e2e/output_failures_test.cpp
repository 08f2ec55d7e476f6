// Output that cannot be written: a full disk is a failure the exit status
// shows, and a reader that went away ends the run, also while it waits.
#include <csignal>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

const std::string kFull = "error: write standard output: no space left on device\n";

// Runs quillmast with its standard output on /dev/full.
RunResult toFullDisk(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", QM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {{"QUILLMAST_SERVER", url}, {"QUILLMAST_API_KEY", "k"}});
}

TEST_F(Commands, AFailedWriteIsAFailure) {
    scriptShop();
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"version"}, kFull},
        {{"--json", "projects"}, kFull},
        {{"projects"}, kFull},
        // The command's own outcome is still told, then the lost output.
        {{"status", "88"}, "✗ deployment #88 failed\n" + kFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = toFullDisk(server.url(), c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err);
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
