// `release` with a fake process runner in place of git: which git queries
// run, when, and how their output reaches the request body.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/process.hpp"
#include "cli/cli.hpp"
#include "commands/commands.hpp"
#include "support/expect.hpp"
#include "support/scripted_transport.hpp"

namespace qm {
namespace {

using qmtest::errorOf;

// Answers each git query from a table keyed by its first argument; a
// missing key is a git that fails. Records every run as one line.
using Answers = std::map<std::string, std::optional<std::string>>;

class FakeGit : public ProcessRunner {
public:
    // Only the first argument picks the answer, so the table needs just "rev-parse" and "log".
    explicit FakeGit(Answers answers) : answers_(std::move(answers)) {}
    std::optional<std::string> run(std::string_view program, std::span<const std::string> args) const override {
        std::string line(program);
        for (const auto& a : args) line += " " + a;
        runs.push_back(line);
        // A run without arguments has no key to look up and is treated as a failed git.
        auto it = args.empty() ? answers_.end() : answers_.find(args[0]);
        return it == answers_.end() ? std::nullopt : it->second;
    }
    // Mutable because run() is const in the interface but still has to record each call.
    mutable std::vector<std::string> runs;

private:
    Answers answers_;
};

const char* kList = R"({"data":[{"id":2,"slug":"web","name":"Web"}]})";
const char* kDetail = R"({"data":{"id":2,"slug":"web","environments":[],"releases":[]}})";
const char* kCreated = R"({"data":{"id":40,"version":"v4","channel":"default"}})";

// The transport is part of the record so that a test can queue replies before the run and inspect
// the requests after it.
struct ReleaseRun {
    Status status;
    std::string out;
    std::vector<std::string> gitRuns;
    qmunit::ScriptedTransport transport;
};

// The context points at locals of this function, so the output and git runs are copied into `r`
// before they go away.
void release(ReleaseRun& r, const FakeGit& git, const Args& args, bool json = false) {
    std::vector<unsigned> pauses;
    Context c = qmunit::makeContext(r.transport, pauses, json);
    c.processes = &git;
    c.command = "release";
    // The usage error is built from this text, so it is taken from the command table as the error
    // test expects.
    c.synopsis = findCommand("release")->synopsis;
    qmunit::CapturedOutput cap;
    c.output = &cap;
    r.status = cmdRelease(c, args);
    r.out = cap.stdoutText;
    r.gitRuns = git.runs;
}

// The commit hash is asked for first, and the subject only if the trimmed hash is not empty.
// Without a hash both commit members are left out of the body; with a hash and a failed subject,
// commit_message is sent as "". An empty --channel gives "default".
TEST(Release, GitOutputBecomesTheCommitMembers) {
    const std::string sha = "git rev-parse HEAD", subject = "git log -1 --pretty=%s";
    // In the first row " abc123\n" becomes "abc123", and the subject loses a leading no-break
    // space (C2 A0) as well as its line end. Its literal is split because the F of "Fix" is a hex
    // digit and would be read as part of \xA0.
    struct {
        const char* name;
        Answers git;
        Args args;
        std::vector<std::string> runs;
        const char* body;
    } cases[] = {
        {"both answers, trimmed",
         {{"rev-parse", " abc123\n"},
          {"log",
           "\xC2\xA0"
           "Fix <it>\r\n"}},
         {"web"},
         {sha, subject},
         R"({"channel":"default","commit_message":"Fix \u003cit\u003e","commit_sha":"abc123"})"},
        {"no commit: subject never asked",
         {{"log", "unused"}},
         {"web", "--channel", "beta"},
         {sha},
         R"({"channel":"beta"})"},
        {"empty sha counts as none", {{"rev-parse", " \n"}, {"log", "x"}}, {"web"}, {sha}, R"({"channel":"default"})"},
        {"failed subject is empty",
         {{"rev-parse", "abc"}},
         {"web", "--channel", ""},
         {sha, subject},
         R"({"channel":"default","commit_message":"","commit_sha":"abc"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseRun r;
        r.transport.reply(200, kList).reply(200, kDetail).reply(201, kCreated);
        FakeGit git(c.git);
        release(r, git, c.args);
        ASSERT_TRUE(r.status.has_value()) << errorOf(r.status).message;
        EXPECT_EQ(r.gitRuns, c.runs);
        ASSERT_EQ(r.transport.requests.size(), 3u);
        // The path uses the id 2 found in the replies, not the word "web" that was typed.
        EXPECT_EQ(r.transport.calls().back(), "POST /api/v1/projects/2/releases");
        EXPECT_EQ(r.transport.requests.back().body, c.body);
        EXPECT_EQ(r.out, "cut release v4 (#40)\n");
    }
}

// With no project word, or one that the list does not hold, the command fails before any git
// query, even though this git would answer rev-parse.
TEST(Release, GitRunsOnlyOnceTheProjectIsKnown) {
    for (const Args& args : {Args{}, Args{"--channel", "beta"}, Args{"nope"}}) {
        ReleaseRun r;
        r.transport.reply(200, kList);
        FakeGit git(Answers{{"rev-parse", "abc"}});
        release(r, git, args);
        EXPECT_FALSE(r.status.has_value());
        EXPECT_TRUE(r.gitRuns.empty());
    }
    ReleaseRun usage;
    FakeGit git(Answers{});
    release(usage, git, {});
    EXPECT_EQ(errorOf(usage.status).message, "usage: quillmast release <project> [--channel C]");
}

TEST(Release, JsonModeAndBadReplies) {
    ReleaseRun json;
    json.transport.reply(200, kList).reply(200, kDetail).reply(201, kCreated);
    // Git answers nothing here, and the release still succeeds: a failed git only leaves out the
    // commit members.
    FakeGit git(Answers{});
    release(json, git, {"web"}, true);
    ASSERT_TRUE(json.status.has_value());
    // JSON mode prints the object inside "data" without its wrapper, with members in sorted order,
    // and leaves out the "cut release" line.
    EXPECT_EQ(json.out, "{\n  \"channel\": \"default\",\n  \"id\": 40,\n  \"version\": \"v4\"\n}\n");

    // The POST got a 201 with an unusable body, so the error must also warn that the release may
    // exist. Only the start of the message is compared, and nothing may reach standard output.
    ReleaseRun bad;
    bad.transport.reply(200, kList).reply(200, kDetail).reply(201, R"({"data":["v4"]})");
    release(bad, git, {"web"});
    EXPECT_TRUE(errorOf(bad.status)
                    .message.starts_with("malformed response from /api/v1/projects/2/releases: \"data\" is not an "
                                         "object — the request was sent and "
                                         "its reply was cut short or unreadable, so the server may have acted on it"));
    EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace qm
