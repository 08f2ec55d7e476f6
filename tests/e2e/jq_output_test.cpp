// --jq: the document a command would print in JSON mode, run through a jq
// program; texts come out raw but terminal-safe, other values as compact
// JSON in our own writer's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

const std::string kProjects =
    R"({"data":[{"id":12,"slug":"shop","name":"Shop \u001b[31mred\u202e\u0085","tags":{"z":1,"a":"<&>"}},)"
    R"({"id":"7\nINJECTED=1","slug":"api <&> ✓","name":"A\tB\r","tags":null}]})";

EnvChanges serverEnv(const FakeServer& s) { return {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}}; }

TEST(JqOutput, PrintsEachResultOnALine) {
    FakeServer server;
    server.on("GET", "/api/v1/projects", json(200, kProjects));
    TempHome sb;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"projects", "--jq", ".[0].id"}, "12\n"},
        {{"--jq=.[].slug", "projects"}, "shop\napi <&> ✓\n"},
        {{"projects", "--jq", ".[0].tags"}, "{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1}\n"},
        {{"projects", "--jq", "[.[].tags]"}, "[{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1},null]\n"},
        {{"projects", "--jq", "[.[].id]"}, "[12,\"7\\nINJECTED=1\"]\n"},
        // A text that would need escaping comes in its JSON form: one
        // result is one line, whatever the server sent.
        {{"projects", "--jq", ".[0].name"}, "\"Shop \\u001b[31mred\\u202e\\u0085\"\n"},
        {{"projects", "--jq", ".[1].id"}, "\"7\\nINJECTED=1\"\n"},
        {{"projects", "--jq", ".[1].name"}, "\"A\\tB\\r\"\n"},
        {{"projects", "--jq", ".[1].slug"}, "api <&> ✓\n"},
        {{"projects", "--jq", "empty"}, ""},
        {{"--json", "projects", "--jq", "length", "--json"}, "2\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        RunResult r = sb.run(c.args, serverEnv(server));
        EXPECT_EQ(r.exitCode, 0) << c.args[2] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[2];
        EXPECT_EQ(r.err, "") << c.args[2];
    }
}

TEST(JqOutput, ACompileErrorIsRefusedBeforeAnyRequest) {
    FakeServer server;
    TempHome sb;
    RunResult r = sb.run({"projects", "--jq", ".[ | nope"}, serverEnv(server));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: jq: error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("compile error\n")) << r.err;
    // logs prints text even in JSON mode: nothing for a program to read.
    r = sb.run({"logs", "7", "--jq", ".id"}, serverEnv(server));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: --jq does not apply to logs, which prints text\n");
    EXPECT_EQ(server.connections(), 0);
}

TEST(JqOutput, ARuntimeErrorEndsTheRunAfterTheRequests) {
    FakeServer server;
    server.on("GET", "/api/v1/projects", json(200, kProjects));
    TempHome sb;
    RunResult r = sb.run({"projects", "--jq", ".[] | .id, error(\"bad\\u001b\")"}, serverEnv(server));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "12\n") << "results before the error are printed";
    EXPECT_EQ(r.err, "error: jq: error (at <unknown>): bad\\x1b\n");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qmtest
