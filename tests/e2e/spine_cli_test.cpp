// The front door of the program: usage and version texts, help words, words
// that are not commands, and where the global flags may stand.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Typed by hand, not taken from the program: a change to the text must be a
// change here too.
const std::string kUsage =
    "quillmast — deploy from anywhere (https://quillmast.dev/docs)\n"
    "\n"
    "usage: quillmast [--server URL] [--api-key KEY] [--json] <command>\n"
    "\n"
    "  login                                  store server + api key in ~/.config/quillmast\n"
    "  whoami                                 the key's account, role, and scope\n"
    "  projects                               list projects\n"
    "  project <slug|id>                      project detail (environments, releases)\n"
    "  release <project> [--channel C]        cut a release (records the local git sha)\n"
    "  deploy <project> <env> [--release V] [--wait]\n"
    "  rollback <project> <env> [--wait]      redeploy the previous release\n"
    "  status <deployment-id> [--wait]        deployment state (waits to terminal)\n"
    "  logs <deployment-id> [--follow]        deployment log (follows to terminal)\n"
    "  runbooks <project>                     list a project's runbooks\n"
    "  runbook <project> <slug> <env> [-p K=V]... [--wait]\n"
    "  whats-deployed                         the current release in every environment\n"
    "  version\n"
    "\n"
    "env: QUILLMAST_SERVER, QUILLMAST_API_KEY. Exit codes: 0 ok, 1 deploy failed, 2 error.\n";

std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += " [" + a + "]";
    return s.empty() ? " (no arguments)" : s;
}

TEST(SpineCli, GoldenUsageHasItsLayout) {
    // Guards the golden copy itself: 19 lines, descriptions at column 42.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = kUsage.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(kUsage.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(start, kUsage.size());
    for (int i : {5, 6, 7, 8, 9, 11, 12, 13, 14, 16}) {
        const std::string& l = lines[i - 1];
        EXPECT_EQ(l[40], ' ') << l;
        EXPECT_NE(l[41], ' ') << l;
    }
}

// Runs that never need the server: they must not touch it even when one is
// configured, and they print exactly these texts.
TEST(SpineCli, TextsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
    };
    const std::string version = "quillmast 1.0.0\n";
    // clang-format off
    const std::vector<Case> cases = {
        {{}, 2, kUsage, ""},
        {{"--json"}, 2, kUsage, ""},
        {{"--json", "--json"}, 2, kUsage, ""},
        {{"--server", "http://127.0.0.1:9"}, 2, kUsage, ""},
        {{"--api-key", "k", "--server", "http://x", "--json"}, 2, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"help", "deploy", "--wait", "extra"}, 0, kUsage, ""},
        {{"--json", "help"}, 0, kUsage, ""},
        {{"version"}, 0, version, ""},
        {{"version", "extra", "--bogus"}, 0, version, ""},
        {{"--json", "version"}, 0, version, ""},
        {{"version", "--json"}, 0, version, ""},
        // Not commands: quoted word and an empty line on stderr, usage on stdout.
        {{"Projects"}, 2, kUsage, "unknown command \"Projects\"\n\n"},
        {{"HELP"}, 2, kUsage, "unknown command \"HELP\"\n\n"},
        {{"proj"}, 2, kUsage, "unknown command \"proj\"\n\n"},
        {{"whoami2"}, 2, kUsage, "unknown command \"whoami2\"\n\n"},
        {{""}, 2, kUsage, "unknown command \"\"\n\n"},
        {{"--server"}, 2, kUsage, "unknown command \"--server\"\n\n"},
        {{"--json", "--api-key"}, 2, kUsage, "unknown command \"--api-key\"\n\n"},
        {{"--server=http://x", "--api-key=k"}, 2, kUsage, ""},
        {{"--verbose", "whoami"}, 2, kUsage, "unknown command \"--verbose\"\n\n"},
        {{"--json", "nope", "whoami"}, 2, kUsage, "unknown command \"nope\"\n\n"},
        {{"a\nb\t\"c\\"}, 2, kUsage, "unknown command \"a\\nb\\t\\\"c\\\\\"\n\n"},
        {{"\x01\x7f\xff"}, 2, kUsage, "unknown command \"\\x01\\x7f\\xff\"\n\n"},
        {{"café☃"}, 2, kUsage, "unknown command \"café☃\"\n\n"},
        {{"soft\u00adhyphen"}, 2, kUsage, "unknown command \"soft\\u00adhyphen\"\n\n"},
    };
    // clang-format on
    FakeServer server;
    TempHome sb;
    for (const auto& c : cases) {
        RunResult r = sb.run(c.args, {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.exitCode, c.exit) << describe(c.args);
        EXPECT_EQ(r.out, c.out) << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(sb.exists(".config")) << "only login writes the configuration";
}

TEST(SpineCli, UnknownCommandMessageComesBeforeUsage) {
    TempHome sb;
    RunOptions opts;
    opts.args = {"deploy-all"};
    opts.mergeStderr = true;  // one pipe for both streams keeps their order
    RunResult r = sb.run(opts);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "unknown command \"deploy-all\"\n\n" + kUsage);
}

// The global flags are taken out wherever they stand; the listings ignore the
// arguments that remain.
TEST(SpineCli, GlobalFlagPlacement) {
    FakeServer server;
    server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"slug":"web","id":3,"name":"Web"}]})"));
    TempHome sb;
    const std::string text = "web                      #3     Web\n";
    const std::string json = "[\n  {\n    \"id\": 3,\n    \"name\": \"Web\",\n    \"slug\": \"web\"\n  }\n]\n";
    const std::string url = server.url();
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string out, key;  // expected stdout and the key the server saw
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--server", url, "--api-key", "k1", "projects"}, {}, text, "k1"},
        {{"--json", "projects", "--server", url, "--api-key", "k1"}, {}, json, "k1"},
        {{"projects", "--json", "--server", url, "--api-key", "k1"}, {}, json, "k1"},
        {{"projects", "--json", "--json", "--server", url, "--api-key", "k1"}, {}, json, "k1"},
        // A later flag replaces an earlier one, also across the command word.
        {{"--api-key", "k1", "--server", "http://127.0.0.1:9", "projects", "--server", url, "--api-key", "k2"},
         {},
         text,
         "k2"},
        // "--api-key=..." is "--api-key ...", and beats the environment.
        {{"projects", "--api-key=k9", "--server", url}, {{"QUILLMAST_API_KEY", "envkey"}}, text, "k9"},
        // Ignored extra words after a listing.
        {{"projects", "extra", "--wait", "-p", "a=b"}, {{"QUILLMAST_SERVER", url}, {"QUILLMAST_API_KEY", "e"}}, text,
         "e"},
    };
    // clang-format on
    size_t seen = 0;
    for (const auto& c : cases) {
        RunResult r = sb.run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 0) << describe(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << describe(c.args);
        EXPECT_EQ(r.err, "") << describe(c.args);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), seen + 1) << describe(c.args);
        EXPECT_EQ(reqs.back().header("authorization"), "Bearer " + c.key) << describe(c.args);
        seen = reqs.size();
    }
}

// "--server --json": the server text is "--json" and JSON stays off, so the
// run fails on that server without reaching anything.
TEST(SpineCli, ServerFlagSwallowsTheNextWord) {
    FakeServer server;
    TempHome sb;
    RunResult r = sb.run({"--server", "--json", "projects"},
                         {{"QUILLMAST_API_KEY", "k"}, {"QUILLMAST_SERVER", server.url()}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("error: (Get|parse) \"--json/api/v1/projects\": .+\n"))) << r.err;
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace qmtest
