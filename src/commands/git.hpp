#pragma once
// Running git for the two read-only queries of `release`: no shell, stdin
// from /dev/null, error output dropped, standard output read whole.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The path of the first executable `name` along `searchPath` (a PATH value).
// Only an absolute PATH entry may supply it: when the first directory that
// holds the program is a relative or empty entry, the lookup fails.
std::optional<std::string> findInPath(std::string_view name, std::string_view searchPath);

// Runs git with `args` in the current directory; its output trimmed of white
// space when it exits with status 0, otherwise the empty text. Never fails.
std::string runGit(std::span<const std::string> args, std::string_view searchPath);

}  // namespace qm
