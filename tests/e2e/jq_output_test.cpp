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

// What libjq cannot do here (modules, further inputs) is a clear error,
// never an abort.
TEST(JqOutput, ModulesAndFurtherInputsAreErrors) {
    FakeServer server;
    server.on("GET", "/api/v1/projects", json(200, kProjects));
    TempHome sb;
    struct Case {
        std::string program, out, errHead;
        int exitCode;
    };
    // clang-format off
    const Case cases[] = {
        {"import \"a\" as a; .", "", "error: jq: error: module not found: a", 2},
        {"include \"a\"; .", "", "error: jq: error: module not found: a", 2},
        {"import \"a\" as $a; .", "", "error: jq: error: module not found: a", 2},
        {"input", "", "error: jq: error (at <unknown>): no more inputs: input reads the documents after the first, "
                      "and there are none\n", 2},
        {"first(inputs), .[0].id", "12\n", "", 0},
        {"[inputs]", "[]\n", "", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        RunResult r = sb.run({"projects", "--jq", c.program}, serverEnv(server));
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.substr(0, c.errHead.size()), c.errHead) << r.err;
    }
}

// The document reaches jq as text of --json's size, in pieces, never held
// whole; jq's own form of it, or a program that builds without end, runs
// out of memory with a message, never a signal.
TEST(JqOutput, MemoryIsBoundedAndRunningOutIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space";
#endif
    const size_t big = 100'000'000;
    std::string smallObjects = R"({"data":[)";
    for (size_t i = 0; i < 3'000'000; ++i) smallObjects += i ? R"(,{"a":1})" : R"({"a":1})";
    smallObjects += "]}";
    struct Case {
        const char* name;
        std::string body;
        std::string program, out, err;
        int exitCode;
    };
    const Case cases[] = {
        {"a 100 MB text of \"<\"", R"({"data":{"t":")" + std::string(big, '<') + "\"}}", ".t | length",
         std::to_string(big) + "\n", "", 0},
        {"3 million small objects", smallObjects, "length", "", "error: out of memory\n", 2},
        {"recursion without end", R"({"data":{}})", "def f: [f]; f", "", "error: out of memory\n", 2},
        {"a text that doubles without end", R"({"data":{}})", "reduce range(64) as $i (\"x\"; . + .)", "",
         "error: out of memory\n", 2},
    };
    TempHome sb;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        Reply reply = json(200, c.body);
        reply.gzip = true;
        server.on("GET", "/api/v1/whoami", reply);
        RunOptions o;
        o.args = {"whoami", "--jq", c.program};
        o.env = serverEnv(server);
        o.memoryLimit = 1L << 30;
        RunResult r = sb.run(o);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace qmtest
