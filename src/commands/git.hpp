#pragma once
// The two read-only git queries of `release`, in the current directory.
#include <span>
#include <string>

#include "base/process.hpp"

namespace qm {

// git with `args`: its output trimmed of white space when it exits with
// status 0, otherwise the empty text. Never fails.
std::string runGit(const ProcessRunner& processes, std::span<const std::string> args);

// The HEAD commit's id and subject line; the empty text when git is missing
// or fails.
std::string gitSHA(const ProcessRunner& processes);
std::string gitSubject(const ProcessRunner& processes);

}  // namespace qm
