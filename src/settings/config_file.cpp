#include "settings/config_file.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace qm {

namespace {
// Far above any real file of two texts, and small enough that a mistaken
// link (to a log, an image) costs nothing noticeable at every start.
constexpr size_t kMaxConfigBytes = 1 << 20;
}  // namespace

std::string configPath(const Getenv& env) {
    std::string home = env("HOME");
    std::string xdg = env("XDG_CONFIG_HOME");
    std::string dir;
    if (!xdg.empty() && xdg[0] == '/') dir = xdg;
    else dir = joinPath({home, ".config"});
    return joinPath({dir, "quillmast", "config.json"});
}

StoredConfig loadConfig(const Getenv& env) {
    StoredConfig c;
    std::string text;
    if (!readFile(configPath(env), kMaxConfigBytes, text)) return c;
    auto members = parseJSONMembers(text);
    if (!members) return c;
    for (const auto& [name, value] : *members) {
        if (!value.isString()) continue;
        if (equalsIgnoringAsciiCase(name, "server")) c.server = value.asString();
        else if (equalsIgnoringAsciiCase(name, "api_key")) c.apiKey = value.asString();
    }
    return c;
}

std::string configText(const StoredConfig& c) {
    std::string out = "{\n  \"server\": ";
    appendJSONString(out, c.server);
    out += ",\n  \"api_key\": ";
    appendJSONString(out, c.apiKey);
    out += "\n}";
    return out;
}

Result<std::string> saveConfig(const StoredConfig& c, const Getenv& env) {
    std::string path = configPath(env);
    if (path.find('/') != std::string::npos) QM_TRY(makeDirs(dirOf(path)));
    // The file holds a key: the new file is private from its creation, also
    // when the one it replaces was readable by others.
    QM_TRY(replaceFileAtomically(path, configText(c)));
    return path;
}

}  // namespace qm
