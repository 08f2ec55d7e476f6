// The key kept off the command line: read by `login --with-key` from
// standard input, or from the file QUILLMAST_API_KEY_FILE names. The key
// must reach the server and never show in a message or a trace line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

const std::string kConfig = ".config/quillmast/config.json";
const std::string kSecret = "qm_s3cret_value";
const std::string kWhoami = R"({"data":{"account_id":1,"kind":"user","role":"admin","deploy_env_scope":"*"}})";

std::string configText(const std::string& server, const std::string& key) {
    return "{\n  \"server\": \"" + server + "\",\n  \"api_key\": \"" + key + "\"\n}";
}

RunResult runWith(const TempHome& sb, std::vector<std::string> args, EnvChanges env,
                  std::string stdinPath = "/dev/null") {
    RunOptions opts;
    opts.args = std::move(args);
    opts.env = std::move(env);
    opts.stdinPath = std::move(stdinPath);
    opts.timeoutSec = 20;  // a read that blocks fails the test, never hangs it
    return sb.run(opts);
}

TEST(KeyFile, TakesItsPlaceInThePrecedence) {
    FakeServer server;
    server.on("GET", "/api/v1/whoami", json(200, kWhoami));
    TempHome sb;
    sb.writeFile(kConfig, R"({"server": ")" + server.url() + R"(", "api_key": "filekey"})");
    sb.writeFile("key", kSecret + "\r\nsecond line\n");
    const std::string keyFile = sb.path("key");

    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string key;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"whoami"}, {{"QUILLMAST_API_KEY_FILE", keyFile}}, kSecret},
        {{"whoami"}, {{"QUILLMAST_API_KEY_FILE", keyFile}, {"QUILLMAST_API_KEY", ""}}, kSecret},
        {{"whoami"}, {{"QUILLMAST_API_KEY_FILE", keyFile}, {"QUILLMAST_API_KEY", "envkey"}}, "envkey"},
        {{"whoami", "--api-key=flagkey"}, {{"QUILLMAST_API_KEY_FILE", keyFile}}, "flagkey"},
        {{"whoami"}, {{"QUILLMAST_API_KEY_FILE", ""}}, "filekey"},
    };
    // clang-format on
    size_t seen = 0;
    for (const auto& c : cases) {
        EnvChanges env = c.env;
        env["QUILLMAST_DEBUG"] = "1";
        RunResult r = sb.run(c.args, env);
        EXPECT_EQ(r.exitCode, 0) << c.key << ": " << r.err;
        EXPECT_EQ(r.out, "account 1 · user key · role admin · envs *\n");
        EXPECT_EQ(r.err.find(kSecret), std::string::npos) << "the trace shows the key:\n" << r.err;
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), seen + 1) << c.key;
        EXPECT_EQ(reqs.back().header("authorization"), "Bearer " + c.key);
        seen = reqs.size();
    }

    // An empty --api-key still wins: the file is not read, so even a broken
    // one goes unnoticed, and the usual missing-key error is given.
    RunResult r = sb.run({"whoami", "--api-key", ""}, {{"QUILLMAST_API_KEY_FILE", sb.path("missing")}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: no API key — set QUILLMAST_API_KEY, pass --api-key, or run: quillmast login\n");
}

// A file that gives no key is an error naming the file, before any request
// and whatever the configuration file holds; its content is never shown.
TEST(KeyFile, AFileThatGivesNoKeyIsAnErrorNamingIt) {
    FakeServer server;
    TempHome sb;
    sb.writeFile(kConfig, R"({"server": ")" + server.url() + R"(", "api_key": "filekey"})");
    sb.writeFile("empty", "");
    sb.writeFile("blank-first-line", "\n" + kSecret + "\n");
    sb.writeFile("too-large", kSecret + std::string(1 << 20, 'x'));
    sb.writeFile("dir/x", "");
    ASSERT_EQ(::mkfifo(sb.path("fifo").c_str(), 0600), 0);  // no writer: a blocking read would hang

    const std::string unreadable = " (it must be a readable regular file of at most 1 MiB)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "cannot read " + sb.path("missing") + unreadable},
        {"dir", "cannot read " + sb.path("dir") + unreadable},
        {"fifo", "cannot read " + sb.path("fifo") + unreadable},
        {"too-large", "cannot read " + sb.path("too-large") + unreadable},
        {"empty", sb.path("empty") + " holds no key on its first line"},
        {"blank-first-line", sb.path("blank-first-line") + " holds no key on its first line"},
    };
    for (const auto& [name, why] : cases) {
        for (const auto& args : {std::vector<std::string>{"whoami"}, std::vector<std::string>{"login"}}) {
            RunResult r = runWith(sb, args, {{"QUILLMAST_API_KEY_FILE", sb.path(name)}, {"QUILLMAST_DEBUG", "1"}});
            EXPECT_EQ(r.exitCode, 2) << name << " " << args[0];
            EXPECT_EQ(r.out, "") << name;
            EXPECT_EQ(r.err, "error: QUILLMAST_API_KEY_FILE: " + why + "\n") << name << " " << args[0];
        }
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(sb.readFile(kConfig), R"({"server": ")" + server.url() + R"(", "api_key": "filekey"})")
        << "login must not replace the stored key";
    // Commands that need no key do not read it.
    RunResult r = sb.run({"version"}, {{"QUILLMAST_API_KEY_FILE", sb.path("missing")}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(LoginWithKey, StoresTheFirstLineOfStandardInput) {
    TempHome sb;
    sb.writeFile("in", kSecret + "\r\nnot the key\n");
    RunResult r = runWith(sb, {"login", "--with-key", "--server", "http://s/", "--api-key", "flagkey", "extra"},
                          {{"QUILLMAST_API_KEY", "envkey"}}, sb.path("in"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "saved " + sb.path(kConfig) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sb.readFile(kConfig), configText("http://s", kSecret)) << "standard input wins over flag and variable";

    // A last line without its line feed is the key too.
    sb.writeFile("in", "k2");
    r = runWith(sb, {"login", "--with-key"}, {}, sb.path("in"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sb.readFile(kConfig), configText("http://s", "k2")) << "the stored server is kept";
}

TEST(LoginWithKey, EmptyInputIsTheMissingKeyError) {
    TempHome sb;
    sb.writeFile("blank", "\nqm_second_line\n");
    for (const std::string& in : {std::string("/dev/null"), sb.path("blank")}) {
        RunResult r = runWith(sb, {"login", "--with-key", "--api-key", "flagkey"}, {}, in);
        EXPECT_EQ(r.exitCode, 2) << in;
        EXPECT_EQ(r.out, "") << in;
        EXPECT_EQ(r.err, "error: pass --api-key (mint one under Settings → API keys)\n") << in;
        EXPECT_FALSE(sb.exists(kConfig)) << in;
    }
}

// A key that could never be sent is refused before it is stored, and the
// message shows no byte of it.
TEST(LoginWithKey, RefusesKeysThatCannotBeSent) {
    TempHome sb;
    const std::string refused =
        "error: login --with-key: the key holds a character that cannot be sent in a request header (a control "
        "character, a byte-order mark or other text that is not printable ASCII); nothing was saved\n";
    for (const std::string key :
         {"\xEF\xBB\xBFqm_key", "qm\rkey", "qm\x01key", "qm\xFFkey", "qm\tkey", "qm key", "qm_k\xC3\xA9y"}) {
        SCOPED_TRACE(key);
        sb.writeFile("in", key + "\n");
        RunResult r = runWith(sb, {"login", "--with-key"}, {}, sb.path("in"));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refused);
        EXPECT_FALSE(sb.exists(kConfig));
    }
}

// On a terminal the key is asked for on standard error and typed without
// echo; the terminal has its echo back afterwards.
TEST(LoginWithKey, PromptsWithoutEchoOnATerminal) {
    TempHome sb;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    auto echoOn = [slave] {
        termios t{};
        return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    ASSERT_TRUE(echoOn());
    std::thread typist([&] {
        // Types once the prompt has turned the echo off.
        for (int i = 0; i < 2000 && echoOn(); ++i) ::usleep(5000);
        const std::string line = kSecret + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
    RunResult r = runWith(sb, {"login", "--with-key", "--server", "http://s"}, {}, terminal);
    typist.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "API key: \n");
    EXPECT_EQ(sb.readFile(kConfig), configText("http://s", kSecret));
    EXPECT_TRUE(echoOn());
    // Whatever the terminal showed holds no part of the key.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buf[256];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace qmtest
