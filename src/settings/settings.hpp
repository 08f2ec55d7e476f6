#pragma once
// The settings of a run (server, API key, JSON switch) from flags, the
// environment, the configuration file and the built-in default, and the
// configuration file itself.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qm {

// Reads an environment variable; "" when unset. The default reads the
// process environment; tests pass their own.
using Getenv = std::function<std::string(const char* name)>;
std::string processEnv(const char* name);

inline constexpr const char* kDefaultServer = "http://localhost:4020";

struct GlobalSettings {
    std::string server;  // never ends in "/"
    std::string apiKey;
    bool jsonOutput = false;
    std::vector<std::string> rest;  // everything that is not a global flag, in order
};

// Precedence, highest first: --server/--api-key (even when empty), a
// non-empty QUILLMAST_SERVER/QUILLMAST_API_KEY, the configuration file, and
// for the server only the built-in default.
GlobalSettings globalFlags(std::span<const std::string> args, const Getenv& env = processEnv);

// <config dir>/quillmast/config.json, where the config dir is an absolute
// XDG_CONFIG_HOME, else $HOME/.config, else .config in the current directory.
std::string configPath(const Getenv& env = processEnv);

struct StoredConfig {
    std::string server;
    std::string apiKey;
};
// The file's server and key; empty texts when the file is missing or unusable.
StoredConfig loadConfig(const Getenv& env = processEnv);

// The file's exact content for a server and key: four lines, "server"
// first, no final line feed.
std::string configText(const StoredConfig& c);

// Stores the resolved server and key; prints "saved <path>".
Status cmdLogin(const std::string& server, const std::string& apiKey, const Getenv& env = processEnv);

// Lexically cleaned path of the joined non-empty elements.
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace qm
