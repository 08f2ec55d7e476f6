#pragma once
// Child processes behind a seam: commands ask a ProcessRunner, tests hand
// them a fake. The real runner uses no shell: the program is found along a
// search path, runs in the current directory with the inherited
// environment, reads an empty stdin, and its error output is dropped.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `program` with `args`; its whole standard output when it exits
    // with status 0, nullopt when it cannot be found, started or read, or
    // ends any other way.
    virtual std::optional<std::string> run(std::string_view program, std::span<const std::string> args) const = 0;
};

// The real runner, finding programs along `searchPath` (a PATH value).
class PathRunner final : public ProcessRunner {
public:
    explicit PathRunner(std::string searchPath) : searchPath_(std::move(searchPath)) {}
    std::optional<std::string> run(std::string_view program, std::span<const std::string> args) const override;

private:
    std::string searchPath_;
};

// The path of the first executable `name` along `searchPath`. Only an
// absolute PATH entry may supply it: when the first directory that holds the
// program is a relative or empty entry, the lookup fails.
std::optional<std::string> findInPath(std::string_view name, std::string_view searchPath);

}  // namespace qm
