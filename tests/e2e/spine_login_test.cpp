// Settings: where the configuration file lives, what `login` writes into it,
// and which source wins for the server and the key. `login` stores the
// settings exactly as resolved, so the file it writes shows the resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Relative to the temporary home; sb.path() makes it absolute wherever the program's output or a
// system call needs the full path.
const std::string kConfig = ".config/quillmast/config.json";
// What `login` stores when neither flag, environment nor file names a server.
const std::string kDefaultServer = "http://localhost:4020";
// `login` has its own wording for a missing key, different from that of the commands that contact
// the server.
const std::string kNoKey = "error: pass --api-key (mint one under Settings → API keys)\n";

// The exact bytes of a stored file: two-space indent, "server" before "api_key", no newline at the
// end. The values are inserted unescaped, so a caller expecting special characters has to pass
// them already in escaped form.
std::string configText(const std::string& server, const std::string& key) {
    return "{\n  \"server\": \"" + server + "\",\n  \"api_key\": \"" + key + "\"\n}";
}

// Brackets make an empty argument visible: {"login", "--api-key", ""} gives " [login] [--api-key]
// []".
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += " [" + a + "]";
    return s;
}

TEST(SpineLogin, WritesTheFileExactly) {
    TempHome sb;
    // The three trailing slashes go, while the path "/base" in front of them stays.
    RunResult r = sb.run({"login", "--server", "https://deploy.example.com/base///", "--api-key", "qm_k3y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "saved " + sb.path(kConfig) + "\n");
    EXPECT_EQ(sb.readFile(kConfig), configText("https://deploy.example.com/base", "qm_k3y"));
    // `login` creates both directory levels itself here. The file holds the key as plain text, so
    // directories and file alike are open to the owner only.
    EXPECT_EQ(sb.mode(".config"), 0700);
    EXPECT_EQ(sb.mode(".config/quillmast"), 0700);
    EXPECT_EQ(sb.mode(kConfig), 0600);
}

TEST(SpineLogin, EscapesTextsLikeTheJsonWriter) {
    TempHome sb;
    RunResult r = sb.run({"login", "--server", "http://h/<a>&é\u2028", "--api-key", "k\"\\\t\x01/\x7f"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sb.readFile(kConfig),
              configText("http://h/\\u003ca\\u003e\\u0026é\\u2028", "k\\\"\\\\\\t\\u0001/\\u007f"));
}

TEST(SpineLogin, ReplacesAnExistingFileAndKeepsExistingDirectories) {
    TempHome sb;
    // Longer than the new content, so a file overwritten without being cut would show leftover
    // x's. It is not JSON either, which must not stop `login`.
    sb.writeFile(kConfig, std::string(4000, 'x') + "\n");
    // Differs from the 0700 that `login` gives to directories it creates, so the last check can
    // tell whether an existing directory was touched.
    ASSERT_EQ(::chmod(sb.path(".config").c_str(), 0755), 0);
    // The extra word and --wait mean nothing to `login` and are accepted without a message.
    RunResult r = sb.run({"--json", "login", "ignored", "--wait", "--api-key", "new"},
                         {{"QUILLMAST_SERVER", "http://s"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "saved " + sb.path(kConfig) + "\n") << "the JSON switch changes nothing";
    EXPECT_EQ(sb.readFile(kConfig), configText("http://s", "new"));
    EXPECT_EQ(sb.mode(".config"), 0755);
}

// The names in the file's directory, so a test can see that no temporary
// file was left behind.
std::vector<std::string> entries(const std::string& dir) {
    // The directory iterator gives no fixed order, hence the sort; it also lists names that begin
    // with a dot, so a hidden temporary file would be seen.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SpineLogin, AFileReadableByOthersIsReplacedByAPrivateOne) {
    TempHome sb;
    sb.writeFile(kConfig, configText("http://old", "old-key"));
    // Set explicitly, so the starting mode does not depend on the umask or on how the helper
    // creates files.
    ASSERT_EQ(::chmod(sb.path(kConfig).c_str(), 0644), 0);
    RunResult r = sb.run({"login", "--api-key", "new"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the key was passed; the server is carried over from the old file, so that file is read
    // before it is replaced.
    EXPECT_EQ(sb.readFile(kConfig), configText("http://old", "new"));
    EXPECT_EQ(sb.mode(kConfig), 0600);
    EXPECT_EQ(entries(sb.path(".config/quillmast")), std::vector<std::string>{"config.json"});
}

// A failed write (here: the file size limit, as a full disk or a quota
// would) leaves the old file as it was and no temporary file behind.
TEST(SpineLogin, AFailedWriteKeepsTheOldFile) {
    TempHome sb;
    const std::string old = configText("http://old", "old-key");
    sb.writeFile(kConfig, old);
    // The options form of run() is needed for the file size limit.
    RunOptions opts;
    opts.args = {"login", "--api-key", "a-much-longer-new-key"};
    // Ten bytes are fewer than any configuration text takes, so the write has to fail partway.
    opts.fileSizeLimit = 10;
    RunResult r = sb.run(opts);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // The message names the configuration file itself, not a temporary file that may have been in
    // use.
    EXPECT_EQ(r.err, "error: write " + sb.path(kConfig) + ": file too large\n");
    EXPECT_EQ(sb.readFile(kConfig), old);
    EXPECT_EQ(entries(sb.path(".config/quillmast")), std::vector<std::string>{"config.json"});
}

// A configuration file that is a symbolic link (kept with other dotfiles,
// say) stays a link: the file it points to gets the new content, also when
// it does not exist yet.
TEST(SpineLogin, ASymbolicLinkIsFollowedToItsTarget) {
    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "existing target" : "dangling link");
        TempHome sb;
        // Creates the directory in both rounds, so in the dangling case only the target file is
        // missing, not its parent.
        sb.writeFile("dotfiles/readme", "");
        if (targetExists) sb.writeFile("dotfiles/qm.json", configText("http://old", "old"));
        // Written only to create the directory that the link is placed in.
        sb.writeFile(".config/quillmast/.keep", "");
        // A relative link is resolved from its own directory: two levels up from .config/quillmast
        // is the home, which leads to dotfiles/qm.json.
        ASSERT_EQ(::symlink("../../dotfiles/qm.json", sb.path(kConfig).c_str()), 0);
        RunResult r = sb.run({"login", "--api-key", "new"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "saved " + sb.path(kConfig) + "\n");
        struct stat st;
        // lstat describes the link itself; stat would follow it and could not tell a link from a
        // regular file put in its place.
        ASSERT_EQ(::lstat(sb.path(kConfig).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // With a dangling link there is no old file to read, so the server falls back to the
        // default.
        EXPECT_EQ(sb.readFile("dotfiles/qm.json"), configText(targetExists ? "http://old" : kDefaultServer, "new"));
        EXPECT_EQ(sb.mode("dotfiles/qm.json"), 0600);
        // Lists the target's directory, where a leftover temporary file would lie if it was made
        // beside the target.
        EXPECT_EQ(entries(sb.path("dotfiles")), (std::vector<std::string>{"qm.json", "readme"}));
    }
}

// One home serves all four command lines, so the check at the end covers every one of them. In the
// last row "mykey" is a plain argument, which is not taken as the key.
TEST(SpineLogin, WithoutAKeyNothingIsWritten) {
    TempHome sb;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"login"}, {"login", "--server", "http://s"}, {"login", "--api-key", ""}, {"login", "mykey"}}) {
        RunResult r = sb.run(args, {{"QUILLMAST_API_KEY", ""}});
        EXPECT_EQ(r.exitCode, 2) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
        EXPECT_EQ(r.err, kNoKey) << describe(args);
    }
    // Not even the directory may exist: the key has to be checked before anything is created.
    EXPECT_FALSE(sb.exists(".config"));
}

// Where the file goes: XDG_CONFIG_HOME when absolute, else HOME/.config,
// else .config under the working directory; the path is cleaned lexically.
TEST(SpineLogin, ConfigurationPlace) {
    // In the "xdg cleaned" row "@//a/./b/../c/" becomes "@/a/c": double slash, dot and trailing
    // slash go, and ".." removes "b". None of these directories exist beforehand, so this is work
    // on the text alone. Without a home the printed path stays relative, while `file` tells where
    // it lands under the working directory.
    struct Case {
        const char* name;
        // std::nullopt removes a variable and "" sets it to an empty text; both kinds of rows must
        // lead to the same place.
        EnvChanges env;
        std::string cwd;    // relative to the temporary home
        std::string saved;  // path printed, with @ standing for the temporary home
        std::string file;   // where the file must be, relative to the temporary home
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"xdg absolute", {{"XDG_CONFIG_HOME", "@/xdg"}}, "", "@/xdg/quillmast/config.json",
         "xdg/quillmast/config.json"},
        {"xdg cleaned", {{"XDG_CONFIG_HOME", "@//a/./b/../c/"}}, "", "@/a/c/quillmast/config.json",
         "a/c/quillmast/config.json"},
        {"xdg relative", {{"XDG_CONFIG_HOME", "rel/xdg"}}, "", "@/.config/quillmast/config.json",
         ".config/quillmast/config.json"},
        {"xdg empty", {{"XDG_CONFIG_HOME", ""}}, "", "@/.config/quillmast/config.json",
         ".config/quillmast/config.json"},
        {"no home", {{"HOME", std::nullopt}}, "work", ".config/quillmast/config.json",
         "work/.config/quillmast/config.json"},
        {"empty home", {{"HOME", ""}}, "work", ".config/quillmast/config.json",
         "work/.config/quillmast/config.json"},
        {"no home, xdg relative", {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "rel"}}, "work",
         ".config/quillmast/config.json", "work/.config/quillmast/config.json"},
        {"no home, xdg absolute", {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "@/x"}}, "work",
         "@/x/quillmast/config.json", "x/quillmast/config.json"},
    };
    // clang-format on
    for (const auto& c : cases) {
        TempHome sb;
        // Replaces a leading @ only: "@/xdg" becomes the home path followed by "/xdg", and other
        // texts pass unchanged. It is needed because the temporary home is not known when the
        // table is written.
        auto fill = [&](std::string s) {
            if (!s.empty() && s[0] == '@') s = sb.home() + s.substr(1);
            return s;
        };
        EnvChanges env;
        // Removed variables stay removed; only those with a value are expanded.
        for (const auto& [k, v] : c.env) env[k] = v ? std::optional(fill(*v)) : std::nullopt;
        // Creates "work", which has to exist before a run can use it as its working directory.
        sb.writeFile("work/.keep", "");
        RunResult r = sb.run({"login", "--api-key", "k", "--server", "http://s"}, env,
                             c.cwd.empty() ? "" : sb.path(c.cwd));
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "saved " + fill(c.saved) + "\n") << c.name;
        EXPECT_EQ(sb.readFile(c.file), configText("http://s", "k")) << c.name;

        // The same place is read back: a key-less login keeps the stored key.
        RunResult again = sb.run({"login", "--server", "http://t"}, env, c.cwd.empty() ? "" : sb.path(c.cwd));
        EXPECT_EQ(again.exitCode, 0) << c.name << ": " << again.err;
        // The key "k" can only have come from the file written by the first run, as the second was
        // given none.
        EXPECT_EQ(sb.readFile(c.file), configText("http://t", "k")) << c.name;
    }
}

TEST(SpineLogin, PlatformErrorsNameTheOperationAndPath) {
    {
        TempHome sb;
        // With a plain file in the place of .config, the directory for the configuration cannot be
        // made.
        sb.writeFile(".config", "a file where a directory should be");
        RunResult r = sb.run({"login", "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // Either directory level may be the one named, and the system's reason is left open.
        EXPECT_TRUE(
            std::regex_match(r.err, std::regex("error: mkdir " + sb.path(".config") + "(/quillmast)?: [^\n]+\n")))
            << r.err;
    }
    {
        TempHome sb;
        // Writing a file below config.json forces that name to be a directory, so the failure
        // comes at opening and not at mkdir.
        sb.writeFile(kConfig + "/inside", "");  // config.json is a directory
        RunResult r = sb.run({"login", "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex("error: open " + sb.path(kConfig) + ": [^\n]+\n"))) << r.err;
    }
}

// Flag (even empty) > non-empty environment variable > file > default
// (server only); trailing slashes go after the default was considered.
TEST(SpineLogin, Precedence) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        EnvChanges env;
        std::string file;  // configuration file content; "" for none
        // An empty server beside a key is a real expected result. With an empty key the server is
        // not looked at.
        std::string server, key;  // what login stores; key "" = login must refuse
    };
    // Its values differ from those used in flags and environment, so the stored result shows which
    // source won.
    const std::string fileBoth = R"({"server": "http://file.test", "api_key": "filekey"})";
    // clang-format off
    const std::vector<Case> cases = {
        {"default", {"--api-key", "k"}, {}, "", kDefaultServer, "k"},
        {"flag beats env and file", {"--server", "http://flag.test", "--api-key", "fk"},
         {{"QUILLMAST_SERVER", "http://env.test"}, {"QUILLMAST_API_KEY", "envkey"}}, fileBoth, "http://flag.test", "fk"},
        {"env beats file", {}, {{"QUILLMAST_SERVER", "http://env.test"}, {"QUILLMAST_API_KEY", "envkey"}}, fileBoth,
         "http://env.test", "envkey"},
        {"file", {}, {}, fileBoth, "http://file.test", "filekey"},
        {"empty env is unset", {}, {{"QUILLMAST_SERVER", ""}, {"QUILLMAST_API_KEY", ""}}, fileBoth,
         "http://file.test", "filekey"},
        {"empty env, no file", {"--api-key", "k"}, {{"QUILLMAST_SERVER", ""}}, "", kDefaultServer, "k"},
        {"empty server flag gives the default", {"--server", ""},
         {{"QUILLMAST_SERVER", "http://env.test"}}, fileBoth, kDefaultServer, "filekey"},
        {"empty key flag gives no key", {"--api-key", ""}, {{"QUILLMAST_API_KEY", "envkey"}}, fileBoth, "", ""},
        {"slashes removed", {"--server", "http://x.test///", "--api-key", "k"}, {}, "", "http://x.test", "k"},
        {"env slashes removed", {"--api-key", "k"}, {{"QUILLMAST_SERVER", "http://e.test/p/"}}, "", "http://e.test/p",
         "k"},
        {"only slashes leave an empty server", {"--server", "///", "--api-key", "k"}, {}, "", "", "k"},
        {"server flag takes a dashed value", {"--server", "--json", "--api-key", "k"}, {}, "", "--json", "k"},
        {"server flag takes --api-key as value", {"--server", "--api-key", "lost"}, {{"QUILLMAST_API_KEY", "envkey"}},
         "", "--api-key", "envkey"},
        {"later flag wins", {"--api-key", "a", "--api-key", "b", "--server", "http://1", "--server", "http://2"}, {},
         "", "http://2", "b"},
        {"member names in any case", {}, {}, R"({"SERVER": "http://f.test", "Api_Key": "fk"})", "http://f.test", "fk"},
        {"non-text member ignored", {}, {}, R"({"server": 5, "api_key": "fk"})", kDefaultServer, "fk"},
        {"last text value wins", {}, {}, R"({"server": "http://a", "Server": "http://b", "server": null, "api_key": "k"})",
         "http://b", "k"},
        {"document order decides", {}, {}, R"({"server": "http://c", "SERVER": "http://b", "api_key": "k"})",
         "http://b", "k"},
        {"trailing text spoils the file", {"--api-key", "k"}, {}, fileBoth + " x", kDefaultServer, "k"},
        {"array file", {"--api-key", "k"}, {}, R"([{"server": "http://a"}])", kDefaultServer, "k"},
        {"garbage file", {}, {}, "\x01\xff not json", "", ""},
        {"other members ignored", {}, {}, R"({"server": "http://f", "api_key": "k", "extra": {"a": [1]}})", "http://f",
         "k"},
    };
    // clang-format on
    for (const auto& c : cases) {
        TempHome sb;
        // For an empty text no file is created, which keeps "no file" apart from a file with
        // nothing in it.
        if (!c.file.empty()) sb.writeFile(kConfig, c.file);
        std::vector<std::string> args = c.flags;
        args.insert(args.begin(), "login");
        RunResult r = sb.run(args, c.env);
        if (c.key.empty()) {
            EXPECT_EQ(r.exitCode, 2) << c.name;
            EXPECT_EQ(r.err, kNoKey) << c.name;
            // Nothing was stored, so there is no written file to compare; moving on also keeps the
            // success checks away from this row.
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(sb.readFile(kConfig), configText(c.server, c.key)) << c.name;
    }
}

// The resolved settings are what the requests use.
TEST(SpineLogin, RequestsUseTheResolvedSettings) {
    // `other` has no replies registered; it only stands for an address that must lose to the
    // --server flag.
    FakeServer server, other;
    const std::string body = R"({"data":{"account_id":1,"kind":"user","role":"admin","deploy_env_scope":"*"}})";
    server.on("GET", "/api/v1/whoami", json(200, body));
    // The same body under a second path, so the output is alike in every row and only the recorded
    // target tells where the request went.
    server.on("GET", "/prefix/api/v1/whoami", json(200, body));
    TempHome sb;
    // The stored address ends in a slash. The expected target "/api/v1/whoami" shows that it is
    // removed before the API path is appended, as otherwise the path would begin with two slashes.
    sb.writeFile(kConfig, R"({"server": ")" + server.url() + R"(/", "api_key": "filekey"})");

    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string target, key;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"whoami"}, {}, "/api/v1/whoami", "filekey"},
        {{"whoami"}, {{"QUILLMAST_API_KEY", "envkey"}}, "/api/v1/whoami", "envkey"},
        {{"whoami", "--api-key", "flagkey"}, {{"QUILLMAST_API_KEY", "envkey"}}, "/api/v1/whoami", "flagkey"},
        {{"whoami", "--server", server.url() + "/prefix//"}, {{"QUILLMAST_SERVER", other.url()}},
         "/prefix/api/v1/whoami", "filekey"},
        {{"whoami"}, {{"QUILLMAST_SERVER", ""}}, "/api/v1/whoami", "filekey"},
    };
    // clang-format on
    size_t seen = 0;
    // The server is shared by all rows and its log keeps growing, so each turn expects one entry
    // more than the last and looks only at the newest.
    for (const auto& c : cases) {
        RunResult r = sb.run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 0) << describe(c.args) << ": " << r.err;
        EXPECT_EQ(r.out, "account 1 · user key · role admin · envs *\n") << describe(c.args);
        auto reqs = server.requests();
        // Has to hold before reqs.back() is used; it also catches a run that sent no request or
        // more than one.
        ASSERT_EQ(reqs.size(), seen + 1) << describe(c.args);
        EXPECT_EQ(reqs.back().target, c.target) << describe(c.args);
        EXPECT_EQ(reqs.back().header("authorization"), "Bearer " + c.key) << describe(c.args);
        seen = reqs.size();
    }
    // Only the row with the --server flag sets this address in the environment, so a connection
    // here would mean that the variable had beaten the flag.
    EXPECT_EQ(other.connections(), 0);
}

}  // namespace
}  // namespace qmtest
