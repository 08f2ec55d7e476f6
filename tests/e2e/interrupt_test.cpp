// SIGINT, SIGTERM and SIGHUP at each point of a run: one line on standard
// error that says what goes on without the program, the status a shell
// reports for a death by that signal, and nothing half written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStall = 30'000;  // a reply that does not come while the test runs
const std::string kWatching =
    "interrupted: deployment #88 goes on on the server; follow it with: quillmast status 88 --wait\n";
const std::string kMayHaveActed =
    "interrupted — the request was sent and no reply came, so the server may have acted on it: check with "
    "quillmast whats-deployed, quillmast project <project> or quillmast status <deployment-id> before sending it "
    "again\n";

Reply stalled(Reply r) {
    r.delayMs = kStall;
    return r;
}

TEST_F(Commands, AnInterruptSaysWhatGoesOn) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int signal;
        size_t requestsBeforeSignal;  // the signal goes once this many have arrived
        int delayMs;                  // and this long after
        int exit;
        std::string out, err;
    };
    const std::string queued = "deployment #88 queued: shop v3 → prod\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"lookup in flight", {"deploy", "shop", "prod", "--wait"}, SIGINT, 1, 100, 130, "",
         "interrupted; nothing was sent\n"},
        {"POST in flight", {"deploy", "shop", "prod", "--wait"}, SIGTERM, 3, 100, 143, "", kMayHaveActed},
        {"first poll in flight", {"deploy", "shop", "prod", "--wait"}, SIGHUP, 4, 100, 129, queued, kWatching},
        {"waiting", {"status", "88", "--wait"}, SIGINT, 1, 500, 130, "deployment #88: running…\n", kWatching},
        {"waiting, JSON", {"status", "88", "--wait", "--json"}, SIGTERM, 1, 500, 143, "", kWatching},
        {"following", {"logs", "88", "--follow"}, SIGINT, 2, 500, 130, "line one\n", kWatching},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        const bool lookupStalls = c.name == "lookup in flight";
        s.on("GET", "/api/v1/projects", [&] {
            Reply r = json(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})");
            if (lookupStalls) r.delayMs = kStall;
            return r;
        }());
        s.on("GET", "/api/v1/projects/12",
             json(200, R"({"data":{"id":12,"slug":"shop","environments":[{"id":4,"slug":"prod"}],)"
                       R"("releases":[{"id":31,"version":"v3"}]}})"));
        Reply created = json(201, R"({"data":{"id":88}})");
        s.on("POST", "/api/v1/deployments", c.name == "POST in flight" ? stalled(created) : created);
        Reply running = json(200, R"({"data":{"id":88,"state":"running"}})");
        s.on("GET", "/api/v1/deployments/88", c.name == "first poll in flight" ? stalled(running) : running);
        s.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[{"seq":1,"line":"line one"}]})"));
        s.on("GET", "/api/v1/deployments/88/logs?after=1", json(200, R"({"data":[]})"));

        std::optional<Clock::time_point> reached;
        RunOptions o;
        o.args = c.args;
        o.env = {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}};
        o.timeoutSec = 20;
        o.signal = c.signal;
        o.signalWhen = [&] {
            if (!reached && s.requests().size() >= c.requestsBeforeSignal) reached = Clock::now();
            return reached && Clock::now() - *reached >= std::chrono::milliseconds(c.delayMs);
        };
        const auto start = Clock::now();
        auto r = sb.run(o);
        EXPECT_TRUE(r.signalled);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Promptly: a stalled reply is not waited for.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
        // Nothing is sent after the signal, and a POST went out at most once.
        EXPECT_LE(s.requests().size(), c.requestsBeforeSignal + 1);
    }
}

// login waiting for its key on standard input: nothing is written, and no
// temporary file is left beside the configuration.
TEST_F(Commands, AnInterruptedLoginLeavesNoFile) {
    const std::string fifo = sb.path("key-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing and never written: the read blocks.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    RunOptions o;
    o.args = {"login", "--server", "http://127.0.0.1:9", "--with-key"};
    o.stdinPath = fifo;
    o.timeoutSec = 20;
    o.signal = SIGINT;
    const auto start = Clock::now();
    o.signalWhen = [&] { return Clock::now() - start > std::chrono::milliseconds(300); };
    auto r = sb.run(o);
    ::close(writer);
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "interrupted; nothing was sent\n");
    EXPECT_FALSE(std::filesystem::exists(sb.path(".config/quillmast")));
}

}  // namespace
}  // namespace qmtest
