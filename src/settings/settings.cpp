#include "settings/settings.hpp"

#include "base/text.hpp"
#include "settings/config_file.hpp"

namespace qm {

GlobalSettings globalFlags(std::span<const std::string> args, const Getenv& env) {
    StoredConfig file = loadConfig(env);
    GlobalSettings g;
    std::string fromEnv = env("QUILLMAST_SERVER");
    g.server = fromEnv.empty() ? file.server : fromEnv;
    fromEnv = env("QUILLMAST_API_KEY");
    g.apiKey = fromEnv.empty() ? file.apiKey : fromEnv;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasNext = i + 1 < args.size();
        if (a == "--json") {
            g.jsonOutput = true;
        } else if (a == "--server" && hasNext) {
            g.server = args[++i];
        } else if (a == "--api-key" && hasNext) {
            g.apiKey = args[++i];
        } else {
            g.rest.push_back(a);
        }
    }
    if (g.server.empty()) g.server = kDefaultServer;
    while (!g.server.empty() && g.server.back() == '/') g.server.pop_back();
    return g;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    if (joined.empty()) return {};
    bool rooted = joined[0] == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : split(joined, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string configPath(const Getenv& env) {
    std::string home = env("HOME");
    std::string xdg = env("XDG_CONFIG_HOME");
    std::string dir;
    if (!xdg.empty() && xdg[0] == '/') dir = xdg;
    else dir = joinPath({home, ".config"});
    return joinPath({dir, "quillmast", "config.json"});
}

}  // namespace qm
