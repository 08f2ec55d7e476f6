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

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + '\0';
    return out;
}

bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t i = 0;
    for (const auto& w : whole)
        if (i < part.size() && part[i] == w) ++i;
    return i == part.size();
}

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

void checkFlags(const std::vector<std::string>& args) {
    const qm::Flags f = qm::flags(args);
    const std::string all = joined(args);
    QM_CHECK(isSubsequence(f.positional, args), all);
    for (const auto& [name, value] : f.values) {
        QM_CHECK(hasPair(args, "--" + name, value), all);
        QM_CHECK(f.value(name) == value, all);
    }
    // The switches are never taken as options with a value.
    QM_CHECK(!f.values.contains("wait") && !f.values.contains("follow"), all);
    for (const auto& s : f.switches) QM_CHECK((s == "wait" || s == "follow") && contains(args, "--" + s), all);
    for (const auto& [k, v] : f.params) QM_CHECK(hasPair(args, "-p", k + "=" + v), all);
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
    const std::string all = envServer + '\0' + envKey + '\0' + joined(args);

    QM_CHECK(g.server.empty() || g.server.back() != '/', all);
    if (g.jsonOutput) QM_CHECK(contains(args, "--json"), all);
    if (!contains(args, "--server")) {
        QM_CHECK(g.server == withoutTrailingSlashes(envServer.empty() ? qm::kDefaultServer : envServer), all);
    }
    if (!contains(args, "--api-key")) QM_CHECK(g.apiKey == envKey, all);

    // What is left for the command holds no global flag, so reading it again
    // changes nothing.
    QM_CHECK(isSubsequence(g.rest, args), all);
    QM_CHECK(!contains(g.rest, "--json"), all);
    for (size_t i = 0; i + 1 < g.rest.size(); ++i) QM_CHECK(g.rest[i] != "--server" && g.rest[i] != "--api-key", all);
    QM_CHECK(qm::globalFlags(g.rest, env).rest == g.rest, all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        size_t nul = rest.find('\0');
        fields.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    while (fields.size() < 2) fields.emplace_back();
    const std::vector<std::string> args(fields.begin() + 2, fields.end());
    checkFlags(args);
    checkGlobalFlags(args, fields[0], fields[1]);
    return 0;
}
