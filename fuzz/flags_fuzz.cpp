// The argument parsers: a command's own `flags` and the global flags with
// the environment. The input is NUL-separated: QUILLMAST_SERVER,
// QUILLMAST_API_KEY, then the command line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "commands/flags.hpp"
#include "settings/settings.hpp"

namespace {

// Ends each argument with a NUL. Arguments were split at NULs and so hold none, which keeps their
// borders clear in a failure's detail.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + '\0';
    return out;
}

// Whether part can be had from whole by leaving elements out, order kept. Each element of whole
// matches at most once, so an argument that was given once but returned twice fails.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t i = 0;
    for (const auto& w : whole)
        if (i < part.size() && part[i] == w) ++i;
    return i == part.size();
}

// Whether the two stand next to each other in this order, as an option and its separate value do.
bool hasPair(const std::vector<std::string>& args, const std::string& first, const std::string& second) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == first && args[i + 1] == second) return true;
    return false;
}

bool contains(const std::vector<std::string>& args, std::string_view s) {
    return std::find(args.begin(), args.end(), s) != args.end();
}

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool startsWith(const std::vector<std::string>& args, std::string_view prefix) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

// Checks a parse against its input without a second parser: whatever the result holds must be
// found in args and be allowed by syntax.
void checkFlags(const std::vector<std::string>& args, const qm::Syntax& syntax) {
    const auto parsed = qm::flags(args, syntax, "cmd", "usage: quillmast cmd");
    const std::string all = joined(args);
    if (!parsed) {
        // A refusal is one of the four messages, never anything else.
        const std::string& m = parsed.error().message;
        QM_CHECK(m.starts_with("unknown option \"") || m.starts_with("unexpected argument \"") ||
                     m.starts_with("option \"") || m.starts_with("-p takes KEY=VALUE, not \""),
                 all + m);
        return;
    }
    const qm::Flags& f = *parsed;
    QM_CHECK(isSubsequence(f.positional, args), all);
    QM_CHECK(f.positional.size() <= syntax.positional, all);
    for (const auto& [name, value] : f.values) {
        QM_CHECK(std::find(syntax.options.begin(), syntax.options.end(), name) != syntax.options.end(), all);
        // Both spellings count, "--release v1" and "--release=v1". With a repeated option any
        // occurrence will do, so this doesn't settle which one wins.
        QM_CHECK(hasPair(args, "--" + name, value) || contains(args, "--" + name + "=" + value), all);
        QM_CHECK(f.value(name) == value, all);
    }
    for (const auto& s : f.switches) {
        QM_CHECK(std::find(syntax.switches.begin(), syntax.switches.end(), s) != syntax.switches.end(), all);
        QM_CHECK(contains(args, "--" + s), all);
    }
    // An option listed as nonEmpty may be absent, but if it is present its value must have text.
    for (const auto& name : syntax.nonEmpty)
        QM_CHECK(!f.values.contains(std::string(name)) || !f.value(std::string(name)).empty(), all);
    QM_CHECK(syntax.params || f.params.empty(), all);
    // Joining key and value again means the check holds wherever the split fell: "A=B=C" passes as
    // A and "B=C" or as "A=B" and C.
    for (const auto& [k, v] : f.params) QM_CHECK(hasPair(args, "-p", k + "=" + v), all);
}

void checkFlags(const std::vector<std::string>& args) {
    // The three syntaxes differ in positional limit, options, switches and parameters, so the same
    // arguments may be accepted by one and refused by another.
    checkFlags(args, {.positional = 2, .options = {"release"}, .switches = {"wait"}, .nonEmpty = {"release"}});
    checkFlags(args, {.positional = 3, .switches = {"wait"}, .params = true});
    checkFlags(args, {.positional = 1, .options = {"channel"}});
}

void checkGlobalFlags(const std::vector<std::string>& args, const std::string& envServer, const std::string& envKey) {
    // No configuration file: the configuration directory is empty.
    auto env = [&](const char* name) -> std::string {
        std::string_view n = name;
        if (n == "QUILLMAST_SERVER") return envServer;
        if (n == "QUILLMAST_API_KEY") return envKey;
        if (n == "XDG_CONFIG_HOME" || n == "HOME") return qmfuzz::scratchDir();
        return {};
    };
    const qm::GlobalSettings g = qm::globalFlags(args, env);
    // The same order as the fuzzer's input, so the detail shows both environment values before the
    // arguments.
    const std::string all = envServer + '\0' + envKey + '\0' + joined(args);

    QM_CHECK(g.server.empty() || g.server.back() != '/', all);
    // --jq turns JSON on too.
    if (g.jsonOutput) QM_CHECK(contains(args, "--json") || contains(args, "--jq") || startsWith(args, "--jq="), all);
    if (g.jqProgram) QM_CHECK(g.jsonOutput, all);
    // The flag's text anywhere in args skips the check, even after "--" or as another option's
    // value. Only when it is wholly absent must the server come from the environment or the
    // default.
    if (!contains(args, "--server") && !startsWith(args, "--server=")) {
        QM_CHECK(g.server == withoutTrailingSlashes(envServer.empty() ? qm::kDefaultServer : envServer), all);
    }
    // Unlike the server, the key is compared exactly as the environment gave it.
    if (!contains(args, "--api-key") && !startsWith(args, "--api-key=")) QM_CHECK(g.apiKey == envKey, all);

    // What is left for the command holds no global flag, so reading it again
    // changes nothing.
    QM_CHECK(isSubsequence(g.rest, args), all);
    // Up to a "--" of its own; from there on, the command line's end as given.
    const auto end = std::find(g.rest.begin(), g.rest.end(), "--");
    const std::vector<std::string> before(g.rest.begin(), end);
    const auto after = static_cast<size_t>(g.rest.end() - end);
    // With args ending in "-- --json", the rest must end in those same two elements. Without a
    // "--" in the rest, after is 0 and this holds trivially.
    QM_CHECK(after <= args.size() && std::equal(end, g.rest.end(), args.end() - static_cast<std::ptrdiff_t>(after)),
             all);
    // This switch takes no value, so it may not remain even in last place.
    QM_CHECK(!contains(before, "--json"), all);
    // Stops short of the last element: an option there has no value after it, and such a leftover
    // is tolerated.
    for (size_t i = 0; i + 1 < before.size(); ++i) {
        QM_CHECK(before[i] != "--server" && before[i] != "--api-key" && before[i] != "--jq", all);
    }
    // When a "--" follows, the last element does have something after it, so here the tolerance
    // ends.
    if (!before.empty() && end != g.rest.end()) {
        QM_CHECK(before.back() != "--server" && before.back() != "--api-key" && before.back() != "--jq", all);
    }
    QM_CHECK(!startsWith(before, "--server=") && !startsWith(before, "--api-key=") && !startsWith(before, "--jq="),
             all);
    // Compares only the rest; the second pass may well give another server or key, since the flags
    // that set them are gone.
    QM_CHECK(qm::globalFlags(g.rest, env).rest == g.rest, all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        size_t nul = rest.find('\0');
        // Adjacent NULs give empty fields and a trailing NUL an empty last one, so empty arguments
        // are tried too.
        fields.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    while (fields.size() < 2) fields.emplace_back();
    // The padding to two fields keeps begin() + 2 within the vector; an input with fewer than two
    // NULs yields no arguments.
    const std::vector<std::string> args(fields.begin() + 2, fields.end());
    checkFlags(args);
    checkGlobalFlags(args, fields[0], fields[1]);
    return 0;
}
