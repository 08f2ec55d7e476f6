/*
 * Walks the argument list once, left to right, and sorts each word into positionals, options,
 * switches or parameters as the command's Syntax allows. The first word that does not fit ends the
 * walk with an error, so a caller gets either a complete Flags or none. Which positionals are
 * required is left to the caller, since only an excess is refused here.
 */
#include "commands/flags.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qm {

std::string Flags::value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

namespace {
bool among(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

Result<Flags> flags(std::span<const std::string> args, const Syntax& syntax, std::string_view command,
                    std::string_view usage) {
    // "<what> "ARG" for COMMAND<after> (usage: ...)"
    auto refuse = [&](std::string_view what, const std::string& arg, std::string_view after = "") {
        return fail(concat({what, " ", quote(arg), " for ", command, after, " (", usage, ")"}));
    };
    Flags f;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasNext = i + 1 < args.size();
        if (!optionsEnded && a == "--") {
            // Ends option parsing and is itself dropped; a second "--" is then an ordinary
            // positional argument.
            optionsEnded = true;
        } else if (!optionsEnded && a == "-p") {
            if (!syntax.params) return refuse("unknown option", a);
            // With "-p" as the last word this stays empty, has no '=' and is refused below.
            const std::string kv = hasNext ? args[++i] : std::string();
            const size_t eq = kv.find('=');
            if (eq == std::string::npos) return fail("-p takes KEY=VALUE, not " + quote(kv));
            // Splits at the first '=', so "A=b=c" sets A to "b=c"; a repeated key keeps its last
            // value.
            f.params[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (!optionsEnded && a.starts_with("--")) {
            const size_t eq = a.find('=');
            // For "--release=v3", eq is 9 and the name is the 7 characters from index 2.
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq == std::string::npos && among(syntax.switches, name)) {
                f.switches.insert(name);
            } else if (!among(syntax.options, name)) {
                // A switch with a value ("--wait=1") is no switch either.
                return refuse("unknown option", a);
            } else if (eq == std::string::npos && !hasNext) {
                return refuse("option", a, " needs a value");
            } else {
                // Whatever follows is the value, even "--wait": the user put it there.
                std::string value = eq != std::string::npos ? a.substr(eq + 1) : args[++i];
                if (value.empty() && among(syntax.nonEmpty, name)) {
                    return refuse("option", "--" + name, " needs a value, not an empty one");
                }
                // A repeated option keeps its last value.
                f.values[name] = std::move(value);
            }
        } else if (f.positional.size() < syntax.positional) {
            f.positional.push_back(a);
        } else {
            return refuse("unexpected argument", a);
        }
    }
    return f;
}

}  // namespace qm
