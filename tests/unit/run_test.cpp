// One run from the words after the program name to the exit status, with
// everything it writes captured: the usage text, error messages, and a long
// server detail written piece by piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/cli.hpp"
#include "support/fake_env.hpp"
#include "support/scripted_transport.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

struct Ran {
    int status;
    std::string out, err;
};

// Runs `words` against `t` in an empty home, the server and key given as flags.
Ran runWith(qmunit::ScriptedTransport& t, std::vector<std::string> words) {
    qmtest::TempDir home{"qm-run"};
    qmunit::CapturedOutput output;
    RunSeams seams;
    seams.output = &output;
    seams.env = qmtest::FakeEnv::of({{"HOME", home.path()}});
    seams.transport = &t;
    words.insert(words.begin(), {"--server", qmunit::ScriptedTransport::kServer, "--api-key", "k"});
    int status = run(words, seams);
    return {status, output.stdoutText, output.stderrText};
}

TEST(Run, UsageAndUnknownWords) {
    qmunit::ScriptedTransport t;
    Ran none = runWith(t, {});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, usageText());
    EXPECT_EQ(none.err, "");

    Ran unknown = runWith(t, {"dploy\x1b", "x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, usageText());
    EXPECT_EQ(unknown.err, "unknown command \"dploy\\x1b\"\n\n");
    EXPECT_TRUE(t.requests.empty());
}

TEST(Run, ErrorsAndTheirExitStatus) {
    const std::string longDetail = std::string(70'000, 'x') + "\x1b[2J\r\nend";
    struct {
        const char* name;
        long status;
        std::string body;
        int want;
        std::string out, err;
    } cases[] = {
        {"failed deployment", 200, R"({"data":{"id":5,"state":"failed"}})", 1, "deployment #5: failed\n",
         "✗ deployment #5 failed\n"},
        {"short detail", 503, R"({"error":"busy\u0007"})", 2, "", "error: GET /api/v1/deployments/5 → 503: busy\\a\n"},
        {"long detail, written as it is read", 500,
         R"({"error":")" + std::string(70'000, 'x') + R"(\u001b[2J\r\nend"})", 2, "",
         "error: GET /api/v1/deployments/5 → 500: " + visible(longDetail) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmunit::ScriptedTransport t;
        t.reply(c.status, c.body);
        Ran r = runWith(t, {"status", "5"});
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(t.calls(), std::vector<std::string>{"GET /api/v1/deployments/5"});
    }
}

}  // namespace
}  // namespace qm
