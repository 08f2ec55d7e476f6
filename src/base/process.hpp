#pragma once
// Child processes behind a seam: commands ask a ProcessRunner, tests hand
// them a fake. The real runner uses no shell: the program is found along a
// search path, runs in the current directory with the inherited
// environment, reads an empty stdin, and its error output is dropped.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` with `args`; its whole standard output when it exits
    // with status 0, nullopt when it cannot be found, started or read, runs
    // out of time, or ends any other way.
    virtual std::optional<std::string> run(std::string_view program, std::span<const std::string> args) const = 0;
};

// The real runner, finding programs along `searchPath` (a PATH value). A
// child that has not ended within `timeLimit` (a git waiting for a lock or
// a network file system) is killed, and counts as failed.
class PathRunner final : public ProcessRunner {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{30'000};
    explicit PathRunner(std::string searchPath, std::chrono::milliseconds timeLimit = kTimeLimit)
        : searchPath_(std::move(searchPath)), timeLimit_(timeLimit) {}
    std::optional<std::string> run(std::string_view program, std::span<const std::string> args) const override;

private:
    std::string searchPath_;
    std::chrono::milliseconds timeLimit_;
};

// The path of the first executable `name` along `searchPath`. Only an
// absolute PATH entry may supply it: when the first directory that holds the
// program is a relative or empty entry, the lookup fails.
std::optional<std::string> findInPath(std::string_view name, std::string_view searchPath);

}  // namespace qm
