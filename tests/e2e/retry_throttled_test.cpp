// --retry-polls and a server that asks for fewer requests: a 429 is asked
// again after its Retry-After, when that is at most a minute.
#include <chrono>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

TEST_F(Commands, RetryPollsWaitsOutA429) {
    // Stops just before the pause, so each case appends its own seconds and retry count: "1 s (1
    // of 2)" when the header is obeyed, "3 s (1 of 2)" when it is absent or a date.
    const std::string poll = "poll failed (GET /api/v1/deployments/88 → 429: slow down); trying again in ";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> args;
        int exit;
        std::string err;
        // Limits on the whole run, in seconds. The 2.9 stays under the usual 3 s pause, so a run
        // that ignored "Retry-After: 1" fails; the limit of 2 shows that a refused retry ends
        // without waiting.
        double minSeconds, maxSeconds;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"Retry-After 1", {{"Retry-After", "1"}}, {"--retry-polls", "2"}, 0, poll + "1 s (1 of 2)\n", 0.8, 2.9},
        {"no Retry-After: the usual pause", {}, {"--retry-polls", "2"}, 0, poll + "3 s (1 of 2)\n", 2.5, 6},
        {"Retry-After over a minute", {{"Retry-After", "61"}}, {"--retry-polls", "2"}, 2,
         "error: GET /api/v1/deployments/88 → 429: slow down\n", 0, 2},
        {"a date is not waited for", {{"Retry-After", "Fri, 18 Dec 2026 12:00:00 GMT"}}, {"--retry-polls", "2"}, 0,
         poll + "3 s (1 of 2)\n", 2.5, 6},
        {"without --retry-polls", {{"Retry-After", "1"}}, {}, 2,
         "error: GET /api/v1/deployments/88 → 429: slow down\n", 0, 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case: where the run gives up at the 429, the "succeeded" reply
        // stays unused and must not answer the next case's first poll.
        FakeServer s;
        Reply throttled = json(429, R"({"error":"slow down"})");
        throttled.headers = c.headers;
        // Order matters: the first poll gets the 429, the next one the finished state.
        s.on("GET", "/api/v1/deployments/88", throttled);
        s.on("GET", "/api/v1/deployments/88", state("succeeded"));
        std::vector<std::string> args = {"status", "88", "--wait"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto start = std::chrono::steady_clock::now();
        auto r = sb.run(args, {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}});
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exitCode, c.exit);
        // The exact match also proves that there was no second retry line.
        EXPECT_EQ(r.err, c.err);
        EXPECT_GE(took, c.minSeconds);
        EXPECT_LE(took, c.maxSeconds);
    }
}

}  // namespace
}  // namespace qmtest
