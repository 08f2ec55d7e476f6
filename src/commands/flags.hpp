#pragma once
// A command's own arguments split into positional arguments, "--name value"
// options, the "--wait"/"--follow" switches and "-p K=V" parameters, checked
// against what the command takes: an argument it does not read is refused
// before any request rather than ignored, since ignoring a mistyped
// "--release" deploys a release nobody asked for.
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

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

// What one command takes after its word. The lists live as long as the call
// that is handed them.
struct Syntax {
    size_t positional = 0;                             // at most this many positional arguments
    std::initializer_list<std::string_view> options = {}; // "release" for "--release V"
    std::initializer_list<std::string_view> switches = {}; // "wait", "follow"
    // Options whose empty value is refused like a missing one: for them the
    // option's absence means something ("--release" left out deploys the
    // newest), which "--release $UNSET" must not mean.
    std::initializer_list<std::string_view> nonEmpty = {};
    bool params = false;                               // "-p K=V", repeatable
};

// Splits `args` by `syntax`. Refusals name the argument, the command word
// and its usage line: `command` and `usage` are only used for the message.
Result<Flags> flags(std::span<const std::string> args, const Syntax& syntax, std::string_view command,
                    std::string_view usage);

// The same for the command `c` runs.
inline Result<Flags> flags(const Context& c, std::span<const std::string> args, const Syntax& syntax) {
    return flags(args, syntax, c.command, c.usage());
}

}  // namespace qm
