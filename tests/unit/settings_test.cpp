/*
 * Checks where the config file is looked for, how its text is read and written, and how flags,
 * environment variables and that file combine into the global settings. The fixture points HOME at
 * a temporary directory, so a test writes a config there and then calls the loader or the flag
 * parser with a fake environment. The parser returns the settings together with the words it did
 * not consume, and the tests compare both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "settings/config_file.hpp"
#include "settings/settings.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using Strings = std::vector<std::string>;

using Env = qmtest::FakeEnv;

// An absolute XDG_CONFIG_HOME wins; a relative one is ignored in favour of HOME/.config, and with
// neither the path is relative to the working directory. The result is normalised: "/a/./b/../c"
// becomes "/a/c", and a HOME of "/" does not produce a double slash.
TEST(ConfigPath, Locations) {
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.config/quillmast/config.json"},
        {{{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "/x//cfg/"}}, "/x/cfg/quillmast/config.json"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel/cfg"}}, "/home/u/.config/quillmast/config.json"},
        {{{"XDG_CONFIG_HOME", "/a/./b/../c"}}, "/a/c/quillmast/config.json"},
        {{}, ".config/quillmast/config.json"},
        {{{"XDG_CONFIG_HOME", "relative"}}, ".config/quillmast/config.json"},
        {{{"HOME", "/"}}, "/.config/quillmast/config.json"},
    };
    for (const auto& [vars, path] : cases) {
        Env e{vars};
        EXPECT_EQ(qm::configPath(e.getenv()), path) << path;
    }
}

// GoogleTest builds a new fixture for each test, so a config file written by one test is not seen
// by another.
class GlobalFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { env_.vars["HOME"] = home_.path(); }
    void writeConfig(const std::string& text) {
        std::filesystem::create_directories(home_ / ".config/quillmast");
        // Truncation lets one test write several configs in turn, and binary mode keeps the byte
        // count exact for the size limit cases. The temporary stream closes at the end of this
        // statement, so the text is in the file before the loader opens it.
        std::ofstream(home_ / ".config/quillmast/config.json", std::ios::binary | std::ios::trunc) << text;
    }
    qmtest::TempDir home_{"qm-settings"};
    Env env_;
};

// A flag beats the environment, which beats the file, which beats the default. An empty variable
// counts as unset, but an empty flag counts as given: it makes the server the default and the key
// empty. Trailing slashes are cut after that choice, so "///" ends as "" and not as the default. A
// value flag takes the next word whatever it is, even "--json" or "--"; as the last word it has no
// value and stays in the rest. When a flag is repeated, the last one wins.
TEST_F(GlobalFlagsTest, PrecedenceAndPlacement) {
    writeConfig(R"({"server":"http://file:1","api_key":"filekey"})");
    struct Case {
        std::map<std::string, std::string> vars;
        Strings args;
        std::string server, key;
        bool json;
        Strings rest;
    };
    // clang-format off
    const Case cases[] = {
        {{}, {"whoami"}, "http://file:1", "filekey", false, {"whoami"}},
        {{{"QUILLMAST_SERVER", "http://env:2/"}, {"QUILLMAST_API_KEY", "envkey"}},
         {"whoami"}, "http://env:2", "envkey", false, {"whoami"}},
        {{{"QUILLMAST_SERVER", ""}, {"QUILLMAST_API_KEY", ""}}, {"x"}, "http://file:1", "filekey", false, {"x"}},
        {{{"QUILLMAST_SERVER", "http://env:2"}}, {"--server", "", "x"}, "http://localhost:4020", "filekey", false, {"x"}},
        {{{"QUILLMAST_API_KEY", "envkey"}}, {"--api-key", "", "x"}, "http://file:1", "", false, {"x"}},
        {{}, {"deploy", "a", "--server", "http://s///", "b", "--json"}, "http://s", "filekey", true, {"deploy", "a", "b"}},
        {{}, {"--server", "///"}, "", "filekey", false, {}},
        {{}, {"--server", "--json", "x"}, "--json", "filekey", false, {"x"}},
        {{}, {"--server", "--api-key", "k"}, "--api-key", "filekey", false, {"k"}},
        {{}, {"x", "--server"}, "http://file:1", "filekey", false, {"x", "--server"}},
        {{}, {"--json", "--json"}, "http://file:1", "filekey", true, {}},
        {{}, {"--SERVER=http://x", "--API-KEY", "k"}, "http://file:1", "filekey", false, {"--SERVER=http://x", "--API-KEY", "k"}},
        {{}, {"x", "--api-key=k=2", "--server=http://y/"}, "http://y", "k=2", false, {"x"}},
        {{{"QUILLMAST_SERVER", "http://env:2"}}, {"--server=", "--api-key=", "x"}, "http://localhost:4020", "", false, {"x"}},
        {{}, {"--server=http://a", "--server", "http://b", "--api-key", "k", "--api-key=j"}, "http://b", "j", false, {}},
        {{}, {"--server", "http://a", "--server", "http://b"}, "http://b", "filekey", false, {}},
        // After "--" nothing is a flag, global or not; the "--" stays for the command.
        {{}, {"deploy", "a", "--", "--server", "http://evil", "--api-key", "k", "--json", "--jq", ".", "--server=x"},
         "http://file:1", "filekey", false,
         {"deploy", "a", "--", "--server", "http://evil", "--api-key", "k", "--json", "--jq", ".", "--server=x"}},
        {{}, {"--json", "--", "--json"}, "http://file:1", "filekey", true, {"--", "--json"}},
        {{}, {"--server", "--", "x", "--json"}, "--", "filekey", true, {"x"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each row starts from a copy, so its variables do not carry over to the next row while
        // HOME stays set.
        Env e = env_;
        for (const auto& [k, v] : c.vars) e.vars[k] = v;
        qm::GlobalSettings g = qm::globalFlags(c.args, e.getenv());
        std::string label;
        // Brackets keep empty words and word boundaries visible in a failure message.
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(g.server, c.server) << label;
        EXPECT_EQ(g.apiKey, c.key) << label;
        EXPECT_EQ(g.jsonOutput, c.json) << label;
        EXPECT_EQ(g.rest, c.rest) << label;
    }
}

// --jq takes its program like --server takes a URL, and turns JSON on.
TEST_F(GlobalFlagsTest, JqProgramFlag) {
    // The program is optional so that "--jq=", an empty program that still turns JSON on, differs
    // from no --jq at all. A final "--jq" without a value sets neither and stays in the rest.
    struct Case {
        Strings args;
        std::optional<std::string> program;
        bool json;
        Strings rest;
    };
    // clang-format off
    const Case cases[] = {
        {{"projects"}, std::nullopt, false, {"projects"}},
        {{"projects", "--jq", ".[].id"}, ".[].id", true, {"projects"}},
        {{"--jq=.id", "deploy", "a", "b"}, ".id", true, {"deploy", "a", "b"}},
        {{"--jq=", "x"}, "", true, {"x"}},
        {{"--jq", "--json", "x"}, "--json", true, {"x"}},
        {{"--jq", ".a", "--jq=.b", "x"}, ".b", true, {"x"}},
        {{"x", "--jq"}, std::nullopt, false, {"x", "--jq"}},
        {{"--JQ", ".a"}, std::nullopt, false, {"--JQ", ".a"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        qm::GlobalSettings g = qm::globalFlags(c.args, env_.getenv());
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(g.jqProgram, c.program) << label;
        EXPECT_EQ(g.jsonOutput, c.json) << label;
        EXPECT_EQ(g.rest, c.rest) << label;
    }
}

// Keys match in any letter case and the last duplicate wins, even when it is unusable: "a"
// followed by 5 leaves the server empty. A value that is not a string reads as empty without
// harming the other member, whereas text after the object, or a root that is not an object,
// empties both.
TEST_F(GlobalFlagsTest, ConfigFileReading) {
    const std::pair<std::string, qm::StoredConfig> cases[] = {
        {R"({"SERVER":"http://s","Api_Key":"k"})", {"http://s", "k"}},
        {R"({"server":5,"api_key":"k"})", {"", "k"}},
        {R"({"server":"a","server":5})", {"a", ""}},
        {R"({"server":"a","Server":"b"})", {"b", ""}},
        {R"({"server":"a"} trailing)", {"", ""}},
        {R"(["server","a"])", {"", ""}},
        {"null", {"", ""}},
        {"", {"", ""}},
        {R"({"server":"a","other":{"x":[1]}})", {"a", ""}},
    };
    for (const auto& [text, want] : cases) {
        writeConfig(text);
        qm::StoredConfig got = qm::loadConfig(env_.getenv());
        EXPECT_EQ(got.server, want.server) << text;
        EXPECT_EQ(got.apiKey, want.apiKey) << text;
    }
    // Only a regular file of at most 1 MiB is read, whatever it holds.
    const std::string json = R"({"server":"a"})";
    // Padding with spaces keeps the JSON valid, so size alone decides: 14 bytes of JSON plus
    // 1,048,562 spaces is exactly 1 MiB and is read, and one more space makes the file ignored.
    const std::pair<std::string, std::string> sizes[] = {
        {json + std::string((1 << 20) - json.size(), ' '), "a"},
        {json + std::string((1 << 20) - json.size() + 1, ' '), ""},
    };
    for (const auto& [text, server] : sizes) {
        writeConfig(text);
        // Prints the size, since the text itself would put a megabyte into the failure message.
        EXPECT_EQ(qm::loadConfig(env_.getenv()).server, server) << text.size() << " bytes";
    }

    // A number as the server falls back to the default.
    writeConfig(R"({"server":1,"api_key":"k"})");
    EXPECT_EQ(qm::globalFlags(Strings{}, env_.getenv()).server, "http://localhost:4020");
}

TEST(ConfigText, ExactBytesWithWriterEscapes) {
    EXPECT_EQ(qm::configText({"http://h:1", "a<b>&\"c\""}),
              "{\n  \"server\": \"http://h:1\",\n  \"api_key\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\"\n}");
}

}  // namespace
