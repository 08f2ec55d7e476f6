#include "settings/settings.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "settings/config_file.hpp"

namespace qm {

namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

// The first line of the file, without its line end. The user named the
// file, so a file that gives no key is an error, not a fall-through to the
// configuration file; its content never goes into a message.
Result<std::string> readKeyFile(const std::string& path) {
    std::string content;
    if (!readFile(path, kMaxKeyFile, content)) {
        return fail("QUILLMAST_API_KEY_FILE: cannot read " + path +
                    " (it must be a readable regular file of at most 1 MiB)");
    }
    std::string key = content.substr(0, content.find('\n'));
    if (key.ends_with('\r')) key.pop_back();
    if (key.empty()) return fail("QUILLMAST_API_KEY_FILE: " + path + " holds no key on its first line");
    return key;
}

}  // namespace

GlobalSettings globalFlags(std::span<const std::string> args, const Getenv& env) {
    StoredConfig file = loadConfig(env);
    GlobalSettings g;
    std::string fromEnv = env("QUILLMAST_SERVER");
    g.server = fromEnv.empty() ? file.server : fromEnv;
    fromEnv = env("QUILLMAST_API_KEY");
    g.apiKey = fromEnv.empty() ? file.apiKey : fromEnv;
    bool keyFlagGiven = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasNext = i + 1 < args.size();
        if (a == "--") {
            // After "--" nothing is a flag, global or not: a word a script
            // put there ("--server URL") must not pick the server the key
            // goes to. The command's own parser sees the "--" too.
            g.rest.insert(g.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        } else if (a == "--json") {
            g.jsonOutput = true;
        } else if (a == "--server" && hasNext) {
            g.server = args[++i];
        } else if (a == "--api-key" && hasNext) {
            g.apiKey = args[++i];
            keyFlagGiven = true;
        } else if (a == "--jq" && hasNext) {
            g.jqProgram = args[++i];
            g.jsonOutput = true;
        } else if (a.starts_with("--server=")) {
            g.server = a.substr(9);
        } else if (a.starts_with("--api-key=")) {
            g.apiKey = a.substr(10);
            keyFlagGiven = true;
        } else if (a.starts_with("--jq=")) {
            g.jqProgram = a.substr(5);
            g.jsonOutput = true;
        } else {
            g.rest.push_back(a);
        }
    }
    const std::string keyFile = env("QUILLMAST_API_KEY_FILE");
    if (!keyFlagGiven && env("QUILLMAST_API_KEY").empty() && !keyFile.empty()) {
        if (auto key = readKeyFile(keyFile)) {
            g.apiKey = std::move(*key);
        } else {
            g.apiKey.clear();
            g.keyProblem = std::move(key.error());
        }
    }
    if (g.server.empty()) g.server = kDefaultServer;
    while (!g.server.empty() && g.server.back() == '/') g.server.pop_back();
    return g;
}

}  // namespace qm
