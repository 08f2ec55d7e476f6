#include "settings/settings.hpp"

#include "base/file.hpp"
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
        } else if (a.starts_with("--server=")) {
            g.server = a.substr(9);
        } else if (a.starts_with("--api-key=")) {
            g.apiKey = a.substr(10);
        } else {
            g.rest.push_back(a);
        }
    }
    if (g.server.empty()) g.server = kDefaultServer;
    while (!g.server.empty() && g.server.back() == '/') g.server.pop_back();
    return g;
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
