// Results handed to the CI system: GitHub's step outputs, job summary and
// annotations under --ci, and --outputs' dotenv file; exactly the values,
// whatever the server's text holds.
#include <regex>

#include "commands_fixture.hpp"

namespace qmtest {
namespace {

// Runs the program against a scripted server and compares what it leaves for a CI system: the
// GITHUB_OUTPUT and GITHUB_STEP_SUMMARY files, the dotenv file of --outputs and the annotations on
// stderr. A test scripts the server's replies, runs with the environment from github() and reads
// the files back, GITHUB_OUTPUT through the parser in outputs(). Successive runs in one test
// append to the same GitHub files, so later expectations count the earlier entries too. Awkward
// server text goes down the same path, and each destination has to escape it in its own way.
class Handoff : public Commands {
protected:
    // Deployment 88 of `version` ends in `end`, for project `slug`.
    void script(const std::string& slug, const std::string& version, const std::string& end) {
        // `slug` and `version` are spliced in as raw JSON, so callers bring the quotes and escapes
        // with them; a bare word would make the reply invalid.
        server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":)" + slug + "}]}"));
        server.on("GET", "/api/v1/projects/12",
                  json(200, R"({"data":{"id":12,"slug":)" + slug +
                                R"(,"environments":[{"id":4,"slug":"prod"}],"releases":[{"id":31,"version":)" +
                                version + "}]}}"));
        server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88}})"));
        // This one state answers each poll of the deployment, so a wait on "running" can end only
        // by its timeout.
        server.on("GET", "/api/v1/deployments/88", state(end));
        server.on("GET", "/api/v1/deployments/88/logs?after=0", json(200, R"({"data":[]})"));
    }
    EnvChanges github() {
        return {{"GITHUB_ACTIONS", "true"},
                {"GITHUB_OUTPUT", sb.path("gh-output")},
                {"GITHUB_STEP_SUMMARY", sb.path("gh-summary")}};
    }
    // The name/value pairs of a GITHUB_OUTPUT file, checked to be in its
    // multi-line form throughout.
    std::vector<std::pair<std::string, std::string>> outputs() {
        std::string text = sb.readFile("gh-output");
        std::vector<std::pair<std::string, std::string>> got;
        static const std::regex entry(R"(^([a-z-]+)<<(ghadelimiter_[0-9a-f]{32})\n)");
        std::smatch m;
        while (!text.empty()) {
            if (!std::regex_search(text, m, entry)) {
                // The failure is not fatal to the function, so the loop has to be left by hand:
                // `text` would no longer shrink.
                ADD_FAILURE() << "not an entry: " << text;
                break;
            }
            // Built by appends: g++ 12 at -O3 warns a false -Wrestrict on
            // "\n" + text.
            std::string end(1, '\n');
            // The closing delimiter has to fill a whole line. The line break before it belongs to
            // the terminator, not to the value.
            end += m[2].str();
            end += '\n';
            // The length of the match is the offset of the value only because the entry starts at
            // the front of `text`. For "state" it is 7 + 13 + 32 + 1 = 53, and with the value
            // "succeeded" the terminator is found at 62.
            const size_t valueAt = m[0].length();
            const size_t endAt = text.find(end, valueAt);
            if (endAt == std::string::npos) {
                ADD_FAILURE() << "no end: " << text;
                break;
            }
            got.emplace_back(m[1].str(), text.substr(valueAt, endAt - valueAt));
            // Dropping the entry together with its terminator puts the next one at the front,
            // which the offsets above rely on.
            text.erase(0, endAt + end.size());
        }
        return got;
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Ends where the rows begin, so a test appends the rows it expects and sees that a second run does
// not repeat the header.
const std::string kDeployTable =
    "| project | environment | release | deployment | state | duration |\n| --- | --- | --- | --- | --- | --- |\n";

TEST_F(Handoff, GithubAndDotenvGetExactlyTheValues) {
    script(R"("shop")", R"("v3")", "succeeded");
    EnvChanges env = github();
    auto r = q({"deploy", "shop", "prod", "--wait", "--ci", "--outputs", sb.path("deploy.env")}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(outputs(), (Pairs{{"deployment-id", "88"},
                                {"state", "succeeded"},
                                {"project", "shop"},
                                {"environment", "prod"},
                                {"version", "v3"}}));
    EXPECT_EQ(sb.readFile("deploy.env"),
              "QUILLMAST_DEPLOYMENT_ID=88\nQUILLMAST_STATE=succeeded\nQUILLMAST_PROJECT=shop\n"
              "QUILLMAST_ENVIRONMENT=prod\nQUILLMAST_VERSION=v3\n");
    // The duration is compared as text, so the run has to be quick enough to print 0s; the first
    // poll already finds a final state.
    EXPECT_EQ(sb.readFile("gh-summary"), kDeployTable + "| shop | prod | v3 | #88 | succeeded | 0s |\n");

    // status adds a row to the same table, and its id and state.
    r = q({"status", "88", "--ci"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sb.readFile("gh-summary"),
              kDeployTable + "| shop | prod | v3 | #88 | succeeded | 0s |\n|  |  |  | #88 | succeeded |  |\n");
    // Five entries from deploy and two from status. Repeated names stay separate pairs.
    EXPECT_EQ(outputs().size(), 7u);

    // Without --ci GitHub's files are left alone; --outputs works anyway.
    r = q({"status", "88", "--outputs", sb.path("status.env")}, env);
    EXPECT_EQ(outputs().size(), 7u);
    EXPECT_EQ(sb.readFile("status.env"), "QUILLMAST_DEPLOYMENT_ID=88\nQUILLMAST_STATE=succeeded\n");
}

TEST_F(Handoff, ServerTextCannotForgeAnEntry) {
    // Written with JSON's escapes: backslash and n become a line break once the reply is parsed,
    // as `value` below spells out. The one string imitates a dotenv line, a table row, an
    // annotation and a percent escape.
    const std::string evil = "v3\\nQUILLMAST_STATE=forged\\r\\n| x | `y` |\\n::error::forged %0A";
    script(R"("sh|op")", "\"" + evil + "\"", "failed");
    // The project is given by its id, so the odd slug can only come from the server's reply.
    auto r = q({"deploy", "12", "prod", "--wait", "--ci", "--outputs", sb.path("deploy.env")}, github());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string value = "v3\nQUILLMAST_STATE=forged\r\n| x | `y` |\n::error::forged %0A";
    // GITHUB_OUTPUT takes the value unescaped, line breaks included, because only the delimiter
    // line ends an entry.
    EXPECT_EQ(outputs(), (Pairs{{"deployment-id", "88"},
                                {"state", "failed"},
                                {"project", "sh|op"},
                                {"environment", "prod"},
                                {"version", value}}));
    // In the dotenv file line breaks turn into backslash sequences, which keeps the value on one
    // line; pipes and backticks stay as they are.
    EXPECT_EQ(sb.readFile("deploy.env"),
              "QUILLMAST_DEPLOYMENT_ID=88\nQUILLMAST_STATE=failed\nQUILLMAST_PROJECT=sh|op\n"
              "QUILLMAST_ENVIRONMENT=prod\n"
              "QUILLMAST_VERSION=v3\\nQUILLMAST_STATE=forged\\r\\n| x | `y` |\\n::error::forged %0A\n");
    // A table cell needs more: besides the line breaks, each pipe and backtick gets a backslash,
    // or "sh|op" would fill two cells.
    EXPECT_EQ(sb.readFile("gh-summary"),
              kDeployTable +
                  "| sh\\|op | prod | v3\\nQUILLMAST_STATE=forged\\r\\n\\| x \\| \\`y\\` \\|\\n::error::forged "
                  "%0A | #88 | failed | 0s |\n");
    // One annotation, after the ✗ line.
    EXPECT_TRUE(r.err.ends_with("✗ deployment #88 failed\n::error title=quillmast deploy::deployment #88 failed\n"))
        << r.err;
}

// Log lines on GitHub are fenced off: none can be a workflow command.
TEST_F(Handoff, LogLinesCannotForgeAnAnnotation) {
    server.on("GET", "/api/v1/deployments/88", state("failed"));
    server.on("GET", "/api/v1/deployments/88/logs?after=0",
              json(200, R"({"data":[{"seq":1,"line":"::error::forged"},{"seq":2,"line":"::stop-commands::x"}]})"));
    server.on("GET", "/api/v1/deployments/88/logs?after=2", json(200, R"({"data":[]})"));
    auto r = q({"status", "88", "--ci"}, github());
    EXPECT_EQ(r.exitCode, 1);
    // The token is not known beforehand, so the pattern captures it and \1 demands the same 32
    // digits in the closing fence. The real annotation has to follow that fence, since GitHub
    // ignores commands before it.
    static const std::regex fenced(
        "the end of the log of deployment #88:\n::stop-commands::([0-9a-f]{32})\n::error::forged\n"
        "::stop-commands::x\n::\\1::\nfull log: quillmast logs 88\n✗ deployment #88 failed\n"
        "::error title=quillmast status::deployment #88 failed\n");
    EXPECT_TRUE(std::regex_match(r.err, fenced)) << r.err;
    // Without GitHub the lines are as they were.
    r = q({"status", "88", "--ci"});
    EXPECT_EQ(r.err,
              "the end of the log of deployment #88:\n::error::forged\n::stop-commands::x\n"
              "full log: quillmast logs 88\n✗ deployment #88 failed\n");
}

TEST_F(Handoff, AnnotationsForErrorsAndTimeouts) {
    script(R"("shop")", R"("v3")", "running");
    server.on("GET", "/api/v1/deployments/9", json(403, R"({"error":"scope: prod,\nstaging 100%"})"));
    auto r = q({"status", "9", "--ci"}, github());
    EXPECT_EQ(r.exitCode, 2);
    // The error line keeps the message's line break, but an annotation is a single line: the break
    // becomes %0A and the percent sign %25, so "100%" ends as "100%25".
    EXPECT_EQ(r.err,
              "error: GET /api/v1/deployments/9 → 403: scope: prod,\nstaging 100%\n"
              "::error title=quillmast status::GET /api/v1/deployments/9 → 403: scope: prod,%0Astaging 100%25\n");
    // The refused status had no deployment to hand on, so the file is not even created.
    EXPECT_FALSE(sb.exists("gh-output"));

    r = q({"status", "88", "--wait", "--timeout", "1s", "--ci"}, github());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(
        r.err.ends_with("::warning title=quillmast status::deployment #88 is still running after 1s; it goes "
                        "on on the server\n"))
        << r.err;
    // A run that timed out still hands on the id and the last state seen, enough for a later step
    // to go on waiting.
    EXPECT_EQ(outputs(), (Pairs{{"deployment-id", "88"}, {"state", "running"}}));
}

TEST_F(Handoff, AFileThatCannotBeWrittenFailsTheRunAfterItsWork) {
    script(R"("shop")", R"("v3")", "succeeded");
    auto r = q({"deploy", "shop", "prod", "--outputs", "/nonexistent/deploy.env"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "deployment #88 queued: shop v3 → prod\ndeployment #88: succeeded\n");
    EXPECT_EQ(r.err, "error: write /nonexistent/deploy.env: no such file or directory\n");
    // Project list, project, POST and one poll: the deployment was made in full before the write
    // error set the exit status to 2.
    EXPECT_EQ(received().size(), 4u);
}

TEST_F(Handoff, ReleaseHandsOnItsCommit) {
    scriptShop();
    server.on("POST", "/api/v1/projects/12/releases", json(201, R"({"data":{"id":41,"version":"v4"}})"));
    const std::string repo = sb.path("repo");
    ASSERT_EQ(runProgram({"git", "init", "-q", repo}).exitCode, 0);
    // The identity is passed with -c because git refuses to commit without one, and the machine
    // may have none configured.
    ASSERT_EQ(runProgram({"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                          "--allow-empty", "-m", "first"})
                  .exitCode,
              0);
    // rev-parse ends its output with a line break; the first 40 characters are the full SHA-1
    // name.
    const std::string sha = runProgram({"git", "-C", repo, "rev-parse", "HEAD"}).out.substr(0, 40);
    EnvChanges env = github();
    auto r = q({"release", "shop", "--ci", "--outputs", sb.path("release.env")}, env, repo);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(outputs(), (Pairs{{"release-id", "41"}, {"version", "v4"}, {"channel", "default"}, {"commit", sha}}));
    EXPECT_EQ(sb.readFile("release.env"),
              "QUILLMAST_RELEASE_ID=41\nQUILLMAST_VERSION=v4\nQUILLMAST_CHANNEL=default\n"
              "QUILLMAST_COMMIT=" +
                  sha + "\n");
    // The summary shortens the commit to 7 characters, while the two output files carry all 40.
    EXPECT_EQ(sb.readFile("gh-summary"),
              "| project | channel | version | commit |\n| --- | --- | --- | --- |\n"
              "| shop | default | v4 | " +
                  sha.substr(0, 7) + " |\n");
}

}  // namespace
}  // namespace qmtest
