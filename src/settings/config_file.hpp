#pragma once
// The configuration file: read at every start, written only by `login`.
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace qm {

struct StoredConfig {
    std::string server;
    std::string apiKey;
};

// <config dir>/quillmast/config.json, where the config dir is an absolute
// XDG_CONFIG_HOME, else $HOME/.config, else .config in the current directory.
std::string configPath(const Getenv& env = processEnv);

// The file's server and key; empty texts when the file is missing or
// unusable. Member names match without regard to ASCII case.
StoredConfig loadConfig(const Getenv& env = processEnv);

// The file's exact content for a server and key: four lines, "server"
// first, no final line feed.
std::string configText(const StoredConfig& c);

// Writes the file (its directories made with mode 0700, the file replaced
// atomically with mode 0600) and returns its path.
Result<std::string> saveConfig(const StoredConfig& c, const Getenv& env = processEnv);

}  // namespace qm
