/*
 * Pins down how a command line is split against a Syntax into positional arguments, option values,
 * switches and parameters, and which message names the fault when it doesn't fit. Both tables go
 * through parse, which supplies a fixed command name and usage text; the accepted rows compare all
 * four parts of the result, the refused rows the whole message.
 */
#include <gtest/gtest.h>

#include "commands/flags.hpp"

namespace {

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

// A command that takes everything there is to take: two positional
// arguments, two options, one switch and parameters.
const qm::Syntax kFull{.positional = 2, .options = {"release", "channel"}, .switches = {"wait"}, .params = true};

qm::Result<qm::Flags> parse(const Strings& args, const qm::Syntax& syntax = kFull) {
    return qm::flags(args, syntax, "cmd", "usage: quillmast cmd <a> <b>");
}

// Brackets keep the borders visible in a failure: {"a", ""} reads [a][].
std::string label(const Strings& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

// An option without "=" takes the next argument whatever it looks like, so "--release --wait"
// stores "--wait" and sets no switch. Values and parameters split at the first "=", and the last
// of a repeated name wins. Fewer positional arguments than the syntax allows are accepted, so its
// count is an upper limit.
TEST(Flags, AcceptsExactlyTheSyntax) {
    struct Case {
        Strings args;
        Strings positional;
        Map values;
        std::set<std::string> switches;
        Map params;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{"--wait", "a", "b", "--wait"}, {"a", "b"}, {}, {"wait"}, {}},
        {{"--release", "--wait"}, {}, {{"release", "--wait"}}, {}, {}},
        {{"--release", "--"}, {}, {{"release", "--"}}, {}, {}},
        {{"--release=1.0.0", "x"}, {"x"}, {{"release", "1.0.0"}}, {}, {}},
        {{"--channel=a=b", "--release="}, {}, {{"channel", "a=b"}, {"release", ""}}, {}, {}},
        {{"--release", "1", "x", "--release=2"}, {"x"}, {{"release", "2"}}, {}, {}},
        {{"--", "--wait", "-p"}, {"--wait", "-p"}, {}, {}, {}},
        {{"a", "--", "--"}, {"a", "--"}, {}, {}, {}},
        {{"-p", "k=a=b", "-p", "=v", "-p", "e="}, {}, {}, {}, {{"k", "a=b"}, {"", "v"}, {"e", ""}}},
        {{"-p", "k=1", "-p", "k=2"}, {}, {}, {}, {{"k", "2"}}},
        {{"-", "-x"}, {"-", "-x"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto f = parse(c.args);
        ASSERT_TRUE(f.has_value()) << label(c.args) << ": " << f.error().message;
        EXPECT_EQ(f->positional, c.positional) << label(c.args);
        EXPECT_EQ(f->values, c.values) << label(c.args);
        EXPECT_EQ(f->switches, c.switches) << label(c.args);
        EXPECT_EQ(f->params, c.params) << label(c.args);
    }
}

TEST(Flags, RefusesWhatTheCommandDoesNotTake) {
    // Ends the messages for unknown options and surplus arguments; the -p messages carry no usage
    // text.
    const std::string usage = " for cmd (usage: quillmast cmd <a> <b>)";
    const std::pair<Strings, std::string> cases[] = {
        {{"a", "--relase", "1.0.0"}, "unknown option \"--relase\"" + usage},
        {{"--follow", "a"}, "unknown option \"--follow\"" + usage},
        {{"--wait=1"}, "unknown option \"--wait=1\"" + usage},
        {{"--WAIT"}, "unknown option \"--WAIT\"" + usage},
        {{"--json=x"}, "unknown option \"--json=x\"" + usage},
        {{"a", "b", "1.0.0"}, "unexpected argument \"1.0.0\"" + usage},
        {{"--", "a", "b", "--wait"}, "unexpected argument \"--wait\"" + usage},
        // The first fault in the line is the one named.
        {{"a", "b", "c", "--bad"}, "unexpected argument \"c\"" + usage},
        {{"a", "--release"}, "option \"--release\" for cmd needs a value (usage: quillmast cmd <a> <b>)"},
        {{"-p"}, "-p takes KEY=VALUE, not \"\""},
        {{"-p", "novalue", "x"}, "-p takes KEY=VALUE, not \"novalue\""},
        {{"-p", "--wait"}, "-p takes KEY=VALUE, not \"--wait\""},
    };
    for (const auto& [args, message] : cases) {
        auto f = parse(args);
        ASSERT_FALSE(f.has_value()) << label(args);
        EXPECT_EQ(f.error().message, message) << label(args);
    }
    // With params left out, -p is refused as an option, though an unlisted "-x" passes as
    // positional in the table above.
    auto noParams = parse({"a", "-p", "k=v"}, {.positional = 2, .switches = {"wait"}});
    ASSERT_FALSE(noParams.has_value());
    EXPECT_EQ(noParams.error().message, "unknown option \"-p\"" + usage);
}

TEST(Flags, AbsentNamesReadEmpty) {
    auto f = parse({"x"});
    ASSERT_TRUE(f.has_value());
    // An empty string is also what "--release=" stores, so value() alone can't tell an absent
    // option from an empty one; the values map can.
    EXPECT_EQ(f->value("channel"), "");
    EXPECT_FALSE(f->has("wait"));
}

}  // namespace
