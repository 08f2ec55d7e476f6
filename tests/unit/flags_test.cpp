#include <gtest/gtest.h>

#include "commands/flags.hpp"

namespace {

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

struct Case {
    Strings args;
    Strings positional;
    Map values;
    std::set<std::string> switches;
    Map params;
};

TEST(Flags, Table) {
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{"--wait", "a", "--follow", "b", "--wait"}, {"a", "b"}, {}, {"wait", "follow"}, {}},
        {{"web", "--channel"}, {"web", "--channel"}, {}, {}, {}},
        {{"--release", "--wait"}, {}, {{"release", "--wait"}}, {}, {}},
        {{"a", "-p"}, {"a", "-p"}, {}, {}, {}},
        {{"-p", "novalue", "x"}, {"x"}, {}, {}, {}},
        {{"-p", "=v"}, {}, {}, {}, {{"", "v"}}},
        {{"-p", "k=a=b"}, {}, {}, {}, {{"k", "a=b"}}},
        {{"-p", "k="}, {}, {}, {}, {{"k", ""}}},
        {{"-p", "--wait"}, {}, {}, {}, {}},
        {{"-p", "k=1", "-p", "k=2"}, {}, {}, {}, {{"k", "2"}}},
        {{"-", "-x", "-P", "k=v"}, {"-", "-x", "-P", "k=v"}, {}, {}, {}},
        {{"--channel=beta", "x"}, {}, {{"channel=beta", "x"}}, {}, {}},
        {{"x", "--channel=beta"}, {"x", "--channel=beta"}, {}, {}, {}},
        {{"--", "v"}, {}, {{"", "v"}}, {}, {}},
        {{"--WAIT", "x"}, {}, {{"WAIT", "x"}}, {}, {}},
        {{"--c", "1", "--c", "2"}, {}, {{"c", "2"}}, {}, {}},
    };
    for (const auto& c : cases) {
        qm::Flags f = qm::flags(c.args);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(f.positional, c.positional) << label;
        EXPECT_EQ(f.values, c.values) << label;
        EXPECT_EQ(f.switches, c.switches) << label;
        EXPECT_EQ(f.params, c.params) << label;
    }
}

TEST(Flags, AbsentNamesReadEmpty) {
    qm::Flags f = qm::flags(Strings{"x"});
    EXPECT_EQ(f.value("channel"), "");
    EXPECT_FALSE(f.has("wait"));
}

}  // namespace
