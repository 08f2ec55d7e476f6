#pragma once
// The settings of a run (server, API key, JSON switch) from flags, the
// environment, the configuration file and the built-in default.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace qm {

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

}  // namespace qm
