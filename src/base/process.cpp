#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"

extern char** environ;

namespace qm {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Destroys the spawn attributes on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actionsReady = false, attrReady = false;

    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }
};

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, 0 when it has passed, for poll(2).
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads `fd` to its end or until `deadline`; false on a read error or when
// the time ran out first.
bool readUntil(int fd, Clock::time_point deadline, std::string& out) {
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0) return false;  // the time is up
        if (ready < 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0) return true;
        else if (errno != EINTR) return false;
    }
}

// Waits for `pid` to end until `deadline`, then kills it: its status, or
// nullopt when it had to be killed.
std::optional<int> reapUntil(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) break;
        ::poll(nullptr, 0, std::min(msUntil(deadline), 10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> findInPath(std::string_view name, std::string_view searchPath) {
    if (searchPath.empty()) return std::nullopt;
    for (std::string_view entry : split(searchPath, ':')) {
        std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/" + std::string(name);
        if (!isExecutableFile(candidate)) continue;
        // A program found through the current directory or a relative
        // entry is never run: it could be planted in the working tree.
        if (!entry.starts_with('/')) return std::nullopt;
        return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> PathRunner::run(std::string_view program, std::span<const std::string> args) const {
    auto path = findInPath(program, searchPath_);
    if (!path) return std::nullopt;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnSetup s;
    if (posix_spawn_file_actions_init(&s.actions) != 0) return std::nullopt;
    s.actionsReady = true;
    if (posix_spawnattr_init(&s.attr) != 0) return std::nullopt;
    s.attrReady = true;

    // stdin from the null device, stdout into the pipe, stderr dropped. Both
    // pipe ends carry O_CLOEXEC; dup2 gives the child a plain stdout.
    if (posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return std::nullopt;

    // We ignore SIGPIPE ourselves; the child gets the default disposition back.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    if (posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0 || posix_spawnattr_setsigmask(&s.attr, &empty) != 0 ||
        posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0)
        return std::nullopt;

    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.emplace_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto deadline = Clock::now() + timeLimit_;
    pid_t pid = -1;
    if (posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), environ) != 0) return std::nullopt;

    // Read everything before waiting, so a chatty child never blocks on a
    // full pipe while we wait for it. A child still running at the deadline
    // is killed.
    writeEnd.reset();
    std::string out;
    const bool read = readUntil(readEnd.get(), deadline, out);
    readEnd.reset();
    const auto status = reapUntil(pid, deadline);
    if (!read || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

}  // namespace qm
