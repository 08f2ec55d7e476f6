#pragma once
// The settings of a run (server, API key, JSON switch) from flags, the
// environment, the configuration file and the built-in default.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace qm {

inline constexpr const char* kDefaultServer = "http://localhost:4020";

struct GlobalSettings {
    std::string server;  // never ends in "/"
    std::string apiKey;
    // Why the key is empty when QUILLMAST_API_KEY_FILE named a file that
    // gave none; reported when the key is needed, as a missing key is.
    std::optional<Error> keyProblem;
    bool jsonOutput = false;  // --json, or implied by --jq
    std::optional<std::string> jqProgram;  // --jq EXPR
    std::vector<std::string> rest;  // everything that is not a global flag, in order
};

// Precedence, highest first: --server/--api-key (even when empty), a
// non-empty QUILLMAST_SERVER/QUILLMAST_API_KEY, for the key the first line
// of the file a non-empty QUILLMAST_API_KEY_FILE names, the configuration
// file, and for the server only the built-in default. The key file is read
// only when nothing above it gives a key.
GlobalSettings globalFlags(std::span<const std::string> args, const Getenv& env = processEnv);

}  // namespace qm
