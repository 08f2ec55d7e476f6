// `release` against the scripted server, with git run for real in
// throwaway repositories.
#include <sys/stat.h>

#include <fstream>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

// The tests take the target from this; the body is left empty because each release sends its own.
const Req kRelease{"POST", "/api/v1/projects/12/releases", ""};

// Adds to the command fixture a project that accepts releases and the means to build a real git
// repository, so that the commit a run reports can be compared with the one git made.
class Release : public Commands {
protected:
    void SetUp() override {
        scriptShop();
        server.on("POST", "/api/v1/projects/12/releases",
                  json(201, R"({"data":{"id":40,"version":"v4","channel":"default"}})"));
    }

    // git with a fixed identity and no system or user configuration.
    RunResult git(const std::vector<std::string>& args, const std::string& cwd) {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, gitEnv(), cwd);
    }
    // Passed both to the git commands of the tests and to quillmast, so that the git it starts
    // sees the same settings. The ceiling keeps git from looking for a repository in the temporary
    // home or above it, which would spoil the cases that need a directory outside any repository.
    EnvChanges gitEnv() const {
        return {{"HOME", sb.home()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_CEILING_DIRECTORIES", sb.home()},
                {"GIT_AUTHOR_NAME", "Test"},
                {"GIT_AUTHOR_EMAIL", "test@example.test"},
                {"GIT_COMMITTER_NAME", "Test"},
                {"GIT_COMMITTER_EMAIL", "test@example.test"}};
    }

    // A repository under the temporary home with one commit; returns its directory and HEAD.
    std::pair<std::string, std::string> repo(const std::vector<std::string>& commitArgs) {
        // The directory name is fixed, so a second call in one test would add a commit to the same
        // repository instead of making a new one.
        std::string dir = sb.path("repo");
        EXPECT_EQ(git({"init", "-q", dir}, sb.home()).exitCode, 0);
        // Nothing is ever added to the repository, and git refuses a commit without changes unless
        // told otherwise.
        std::vector<std::string> commit{"commit", "-q", "--allow-empty"};
        commit.insert(commit.end(), commitArgs.begin(), commitArgs.end());
        auto c = git(commit, dir);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(c.exitCode, 0) << c.err;
        auto head = git({"rev-parse", "HEAD"}, dir);
        EXPECT_EQ(head.exitCode, 0);
        // rev-parse ends its output with a newline, which must go before the hash is compared with
        // a request body. The size check below expects the 40 hex digits of a SHA-1 name.
        std::string sha = head.out.substr(0, head.out.find('\n'));
        EXPECT_EQ(sha.size(), 40u);
        return {dir, sha};
    }

    // The body of the last request of any kind, or "" when there was none. It is the release's
    // body as long as the POST is the last thing the run sent.
    std::string releaseBody() const {
        auto reqs = server.requests();
        return reqs.empty() ? "" : reqs.back().body;
    }
};

TEST_F(Release, RecordsHeadCommit) {
    // git keeps the spaces around the subject with verbatim clean-up; they are trimmed.
    auto [dir, sha] = repo({"--cleanup=verbatim", "-m", "  Ship <it> & \"go\"  \n\nbody text"});
    auto r = q({"release", "shop", "--channel", "beta"}, gitEnv(), dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "cut release v4 (#40)\n");
    EXPECT_EQ(r.err, "");
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].target, kRelease.target);
    EXPECT_EQ(got[2].body, R"({"channel":"beta","commit_message":"Ship \u003cit\u003e \u0026 \"go\"","commit_sha":")" +
                               sha + R"("})");
}

TEST_F(Release, EmptySubjectIsSentEmpty) {
    auto [dir, sha] = repo({"--allow-empty-message", "-m", ""});
    auto r = q({"release", "shop", "--channel", ""}, gitEnv(), dir);
    EXPECT_EQ(r.exitCode, 0);
    // An empty --channel falls back to "default". The empty message is still sent as a field,
    // unlike a run without a commit, where both commit fields are absent.
    EXPECT_EQ(releaseBody(), R"({"channel":"default","commit_message":"","commit_sha":")" + sha + R"("})");
}

TEST_F(Release, OutsideARepositoryOrWithoutGit) {
    std::string plain = sb.path("plain");
    ::mkdir(plain.c_str(), 0755);
    struct Case {
        const char* name;
        EnvChanges env;
    };
    // In all three cases the release must still be cut, with nothing about a commit in its body.
    // The nullopt stands for a variable that is removed, not one set to "".
    std::vector<Case> cases = {
        {"outside any repository", gitEnv()},
        {"no git on the search path", {{"PATH", "/nonexistent"}}},
        {"no search path at all", {{"PATH", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = q({"release", "shop"}, c.env, plain);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "cut release v4 (#40)\n");
        EXPECT_EQ(r.err, "");  // git's own complaints never reach the user
        EXPECT_EQ(releaseBody(), R"({"channel":"default"})");
    }
}

TEST_F(Release, GitFromARelativePathEntryIsNotRun) {
    auto [dir, sha] = repo({"-m", "real"});
    // A planted "git" in the working tree, reached through an empty PATH entry.
    std::string planted = dir + "/git";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and the command runs.
    std::ofstream(planted) << "#!/bin/sh\necho planted\n";
    ::chmod(planted.c_str(), 0755);
    auto env = gitEnv();
    // An empty entry in PATH means the current directory, which is the repository holding the
    // planted script.
    env["PATH"] = ":/usr/bin:/bin";
    auto r = q({"release", "shop"}, env, dir);
    EXPECT_EQ(r.exitCode, 0);
    // Neither "planted" nor the real commit shows up: the relative entry in front ends the search,
    // even though absolute directories follow it.
    EXPECT_EQ(releaseBody(), R"({"channel":"default"})");

    // With the absolute entries first, the real git answers.
    env["PATH"] = "/usr/bin:/bin:.";
    r = q({"release", "shop"}, env, dir);
    EXPECT_EQ(releaseBody(), R"({"channel":"default","commit_message":"real","commit_sha":")" + sha + R"("})");
}

TEST_F(Release, JsonUsageAndErrors) {
    auto r = q({"--json", "release", "12", "--channel", "  "});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\n  \"channel\": \"default\",\n  \"id\": 40,\n  \"version\": \"v4\"\n}\n");
    // Two spaces are not an empty channel, so they are sent as typed; the "default" printed above
    // comes from the scripted reply.
    EXPECT_EQ(releaseBody(), R"({"channel":"  "})");

    // "beta" belongs to --channel and is not taken for the project, which leaves the project
    // missing.
    r = q({"release", "--channel", "beta"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: usage: quillmast release <project> [--channel C]\n");

    r = q({"release", "nope"});
    EXPECT_EQ(r.err, "error: no project \"nope\" (try: quillmast projects)\n");
    // List, details and POST from the first run, then the list for "nope". The usage error sent
    // nothing.
    EXPECT_EQ(received().size(), 4u);
}

TEST_F(Release, RefusedOrMalformedReply) {
    // A server of its own, as the fixture's is already scripted for "shop". Two projects give each
    // bad reply its own POST target: "a" is refused with 422, and "b" answers 201 with a string
    // where an object belongs.
    FakeServer s;
    s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":1,"slug":"a"},{"id":2,"slug":"b"}]})"));
    s.on("GET", "/api/v1/projects/1", json(200, R"({"data":{"id":1}})"));
    s.on("GET", "/api/v1/projects/2", json(200, R"({"data":{"id":2}})"));
    s.on("POST", "/api/v1/projects/1/releases", json(422, R"({"error":"channel frozen"})"));
    s.on("POST", "/api/v1/projects/2/releases", json(201, R"({"data":"v5"})"));
    EnvChanges env{{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}};
    auto r = sb.run({"release", "a"}, env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: POST /api/v1/projects/1/releases → 422: channel frozen\n");
    r = sb.run({"release", "b", "--json"}, env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // The release may have been cut all the same.
    EXPECT_EQ(r.err,
              "error: malformed response from /api/v1/projects/2/releases: \"data\" is not an object — the request was "
              "sent and its reply was cut short or unreadable, so the server may have acted on it: check with "
              "quillmast whats-deployed, quillmast project <project> or quillmast status <deployment-id> before "
              "sending it again\n");
}

// --reuse: the newest release of the channel that already records HEAD is
// reported and nothing is sent; any other case cuts a release as usual.
TEST_F(Release, ReuseOnlyWhenTheChannelsNewestRecordsHead) {
    auto [dir, sha] = repo({"-m", "Ship it"});
    // The tail of a release entry that records HEAD; it also closes the entry's brace, so the
    // literals it is appended to leave theirs open.
    const std::string at = R"(,"commit_sha":")" + sha + R"("})";
    struct Case {
        const char* name;
        std::string releases;
        std::vector<std::string> args;
        std::string out;  // "" when a release is cut
    };
    const std::string reused = "release v3 already records " + sha.substr(0, 7) + " on default; nothing was sent\n";
    const Case cases[] = {
        {"newest records HEAD",
         R"([{"id":31,"version":"v3","channel":"default")" + at + "]",
         {"release", "shop", "--reuse"},
         reused},
        {"a newer one on another channel",
         R"([{"id":33,"version":"n1","channel":"nightly","commit_sha":"f00"},)"
         R"({"id":31,"version":"v3","channel":"default")" +
             at + "]",
         {"release", "--reuse", "shop", "--channel", ""},
         reused},
        {"newest records another commit",
         R"([{"id":32,"version":"v4","channel":"default","commit_sha":"f00"},)"
         R"({"id":31,"version":"v3","channel":"default")" +
             at + "]",
         {"release", "shop", "--reuse"},
         ""},
        {"the server sends no commit",
         R"([{"id":31,"version":"v3","channel":"default"}])",
         {"release", "shop", "--reuse"},
         ""},
        {"HEAD on another channel",
         R"([{"id":31,"version":"v3","channel":"default")" + at + "]",
         {"release", "shop", "--reuse", "--channel", "beta"},
         ""},
        {"without the option", R"([{"id":31,"version":"v3","channel":"default")" + at + "]", {"release", "shop"}, ""},
        {"JSON: the release reused",
         R"([{"id":31,"version":"v3","channel":"default")" + at + "]",
         {"release", "shop", "--reuse", "--jq", ".version"},
         "v3\n"},
    };
    // Each case has a fresh server, because the releases in the project's details differ and the
    // requests are counted from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop"}]})"));
        s.on("GET", "/api/v1/projects/12",
             json(200, R"({"data":{"id":12,"slug":"shop","releases":)" + c.releases + "}}"));
        s.on("POST", "/api/v1/projects/12/releases", json(201, R"({"data":{"id":40,"version":"v4"}})"));
        auto env = gitEnv();
        env.emplace("QUILLMAST_SERVER", s.url());
        env.emplace("QUILLMAST_API_KEY", "k");
        auto r = sb.run(c.args, env, dir);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out.empty() ? "cut release v4 (#40)\n" : c.out);
        // A reused release costs the two look-ups; cutting one adds the POST.
        EXPECT_EQ(s.requests().size(), c.out.empty() ? 3u : 2u);
    }
}

TEST_F(Release, DryRunPrintsThePlanTheRealRunSends) {
    auto [dir, sha] = repo({"-m", "Ship <it>"});
    auto r = q({"release", "shop", "--dry-run", "--channel", "beta"}, gitEnv(), dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // One expected body serves the printed plan, the --jq output and the real request, which ties
    // the dry run to what is really sent.
    const std::string body = R"({"channel":"beta","commit_message":"Ship \u003cit\u003e","commit_sha":")" + sha +
                             R"("})";
    // The summary line shows the subject as written, "Ship <it>", while the request line below it
    // shows the escaped bytes.
    EXPECT_EQ(r.out,
              "dry run: nothing was sent\n"
              "release shop on channel beta from commit " +
                  sha.substr(0, 7) +
                  " \"Ship <it>\"\n"
                  "  would send: POST /api/v1/projects/12/releases " +
                  body + "\n");
    EXPECT_EQ(received(), (std::vector<Req>{kList, kShop}));

    r = q({"release", "shop", "--dry-run", "--channel", "beta", "--jq", ".request.path, .request.body"}, gitEnv(), dir);
    EXPECT_EQ(r.out, "/api/v1/projects/12/releases\n" + body + "\n");
    r = q({"release", "shop", "--channel", "beta"}, gitEnv(), dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(releaseBody(), body);

    // Outside a repository the plan says there is no commit to record.
    std::string plain = sb.path("plain");
    ::mkdir(plain.c_str(), 0755);
    r = q({"release", "shop", "--dry-run"}, gitEnv(), plain);
    EXPECT_EQ(r.out,
              "dry run: nothing was sent\n"
              "release shop on channel default, without a commit (git gave no HEAD)\n"
              "  would send: POST /api/v1/projects/12/releases {\"channel\":\"default\"}\n");
    // The refusals are the real run's.
    r = q({"release", "nope", "--dry-run"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: no project \"nope\" (try: quillmast projects)\n");
    // The fixture's server has seen every run of this test, so one POST in total proves that the
    // four dry runs sent none.
    size_t posts = 0;
    for (const auto& req : received()) {
        if (req.method == "GET") continue;
        ++posts;
        EXPECT_EQ(req.body, body);  // the one real release
    }
    EXPECT_EQ(posts, 1u);
}

TEST_F(Release, DryRunWithReuse) {
    auto [dir, sha] = repo({"-m", "Ship it"});
    // No POST is scripted here, since neither run should get that far.
    FakeServer s;
    s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop"}]})"));
    s.on("GET", "/api/v1/projects/12",
         json(200, R"({"data":{"id":12,"slug":"shop","releases":[{"id":31,"version":"v3","channel":"default",)"
                   R"("commit_sha":")" +
                       sha + R"("}]}})"));
    auto env = gitEnv();
    env.emplace("QUILLMAST_SERVER", s.url());
    env.emplace("QUILLMAST_API_KEY", "k");
    auto r = sb.run({"release", "shop", "--dry-run", "--reuse"}, env, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "dry run: nothing was sent\n"
              "release shop on channel default from commit " +
                  sha.substr(0, 7) +
                  " \"Ship it\"\n"
                  "  --reuse: release v3 already records " +
                  sha.substr(0, 7) +
                  " on default\n"
                  "  would send nothing\n");
    r = sb.run({"release", "shop", "--dry-run", "--reuse", "--jq", "[.request, .release.id]"}, env, dir);
    // With nothing to send, "request" is null, and "release" holds the one that would be reused.
    EXPECT_EQ(r.out, "[null,31]\n");
    // Two runs with two look-ups each.
    EXPECT_EQ(s.requests().size(), 4u);
    for (const auto& req : s.requests()) EXPECT_EQ(req.method, "GET");
}

}  // namespace
}  // namespace qmtest
