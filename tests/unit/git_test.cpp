// Finding and running git: fake git scripts in temporary directories stand
// in for the real one.
#include "commands/git.hpp"
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class GitRunner : public ::testing::Test {
protected:
    // Writes an executable shell script `dir`/git with `body`.
    std::string script(const std::string& dir, const std::string& body, mode_t mode = 0755) {
        fs::create_directories(root_ / dir);
        fs::path p = root_ / dir / "git";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), mode);
        return (root_ / dir).string();
    }

    std::string run(const std::vector<std::string>& args, const std::string& path) {
        return runGit(PathRunner(path), args);
    }

    qmtest::TempDir temp_{"qm-git-test"};
    fs::path root_ = temp_.path();
};

TEST_F(GitRunner, LookupTakesOnlyAbsoluteEntries) {
    std::string a = script("a", "echo a");
    std::string b = script("b", "echo b");
    std::string noexec = script("noexec", "echo n", 0644);
    fs::create_directories(root_ / "dir" / "git");  // a directory named git
    std::string dir = (root_ / "dir").string();
    std::string empty = (root_ / "empty").string();
    fs::create_directories(empty);

    EXPECT_EQ(findInPath("git", a + ":" + b), a + "/git");
    EXPECT_EQ(findInPath("git", empty + "::" + noexec + ":" + dir + ":" + b), b + "/git");
    EXPECT_EQ(findInPath("git", ""), std::nullopt);
    EXPECT_EQ(findInPath("git", empty), std::nullopt);

    // Relative and empty entries: when they hold the first git, no git at all.
    auto cwd = fs::current_path();
    fs::current_path(root_);
    EXPECT_EQ(findInPath("git", "a:" + b), std::nullopt);
    EXPECT_EQ(findInPath("git", "./empty:" + b), b + "/git");  // no git there: keep looking
    fs::current_path(root_ / "a");
    EXPECT_EQ(findInPath("git", ":" + b), std::nullopt);
    EXPECT_EQ(findInPath("git", b + ":"), b + "/git");
    fs::current_path(cwd);
}

TEST_F(GitRunner, OutputIsTrimmedAndArgumentsPassedAsIs) {
    std::string dir = script("bin", R"(printf ' \t%s|%s|%s\n\r\n' "$1" "$2" "$3"; echo oops >&2)");
    EXPECT_EQ(run({"log", "-1", "--pretty=%s"}, dir), "log|-1|--pretty=%s");
    // Unicode white space (no-break space, ideographic space) is trimmed too; inner spaces stay.
    dir = script("u", R"(printf '\302\240 a  b \343\200\200\n')");
    EXPECT_EQ(run({}, dir), "a  b");
    // Arguments never pass through a shell.
    dir = script("args", R"(printf '%s' "$1")");
    EXPECT_EQ(run({"$(touch pwned); `x` 'q' \"d\""}, dir), "$(touch pwned); `x` 'q' \"d\"");
}

TEST_F(GitRunner, FailuresGiveTheEmptyText) {
    EXPECT_EQ(run({}, script("exit1", "echo abc; exit 1")), "");
    EXPECT_EQ(run({}, script("signal", "echo abc; kill -9 $$")), "");
    EXPECT_EQ(run({}, script("notexec", "#", 0644)), "");
    // An executable that cannot be started (no interpreter).
    fs::create_directories(root_ / "bad");
    std::ofstream(root_ / "bad" / "git") << "#!/nonexistent/sh\necho x\n";
    ::chmod((root_ / "bad" / "git").c_str(), 0755);
    EXPECT_EQ(run({}, (root_ / "bad").string()), "");
    EXPECT_EQ(run({}, ""), "");
}

// A git that hangs (a lock, a network file system) is killed at its time
// limit and counts as failed, whatever it printed: the release is then cut
// as without git. The limit is 30 s; here it is 1 s.
TEST_F(GitRunner, AGitThatDoesNotEndInTimeIsKilled) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"silent", "exec sleep 30"},
        {"after some output", "echo abc123; exec sleep 30"},
        {"with its output closed", "echo abc123; exec >&-; exec sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = script(c.name, c.body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(gitSHA(PathRunner(dir, milliseconds(1000))), "");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(took, 0.8);
        EXPECT_LT(took, 10.0);
    }
    // Only the subject hangs: the id is kept, the subject is empty.
    const std::string dir = script("subject", "case \"$1\" in rev-parse) echo abc123;; *) exec sleep 30;; esac");
    const PathRunner runner(dir, milliseconds(1000));
    EXPECT_EQ(gitSHA(runner), "abc123");
    EXPECT_EQ(gitSubject(runner), "");
    // A git that ends in time is not disturbed by the limit.
    EXPECT_EQ(gitSHA(PathRunner(script("quick", "sleep 0.2; echo abc123"), milliseconds(5000))), "abc123");
}

TEST_F(GitRunner, StdinIsEmptyAndLargeOutputIsReadWhole) {
    // cat reads stdin: the null device ends it at once.
    EXPECT_EQ(run({}, script("stdin", "cat; echo done")), "done");
    // Far more than a pipe buffer, with error output as well.
    std::string dir = script("big",
                             "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
                             "echo noise >&2; i=$((i+1)); done; exit 0");
    std::string out = run({}, dir);
    EXPECT_EQ(out.size(), 3000u * 41 - 1);
}

}  // namespace
}  // namespace qm
