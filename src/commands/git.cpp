/*
 * Runs git through the given ProcessRunner and reduces a failed run to the empty text, so a caller
 * cannot tell it from a run that printed nothing.
 */
#include "commands/git.hpp"

#include "base/text.hpp"

namespace qm {

std::string runGit(const ProcessRunner& processes, std::span<const std::string> args) {
    auto out = processes.run("git", args);
    return out ? std::string(trimSpace(*out)) : std::string();
}

std::string gitSHA(const ProcessRunner& processes) {
    static const std::string args[] = {"rev-parse", "HEAD"};
    return runGit(processes, args);
}

std::string gitSubject(const ProcessRunner& processes) {
    static const std::string args[] = {"log", "-1", "--pretty=%s"};
    return runGit(processes, args);
}

}  // namespace qm
