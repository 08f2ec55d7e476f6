#pragma once
// A command's own arguments split into positional arguments, "--name value"
// options, the "--wait"/"--follow" switches and "-p K=V" parameters.
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace qm {

struct Flags {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> switches;
    std::map<std::string, std::string> params;

    // The option's value, or "" when it was not given.
    std::string value(const std::string& name) const;
    bool has(const std::string& switchName) const { return switches.contains(switchName); }
};

// Never fails and never writes anything.
Flags flags(std::span<const std::string> args);

}  // namespace qm
