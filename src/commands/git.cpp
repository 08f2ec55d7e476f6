#include "commands/git.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "commands/commands.hpp"
#include "base/text.hpp"

extern char** environ;

namespace qm {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Closes the pipe ends and destroys the spawn attributes on every path.
struct SpawnState {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actionsReady = false, attrReady = false;

    ~SpawnState() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }
};

std::string currentSearchPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
}

}  // namespace

std::optional<std::string> findInPath(std::string_view name, std::string_view searchPath) {
    if (searchPath.empty()) return std::nullopt;
    size_t start = 0;
    while (true) {
        size_t end = searchPath.find(':', start);
        std::string_view entry = searchPath.substr(start, end == std::string_view::npos ? end : end - start);
        std::string dir = entry.empty() ? "." : std::string(entry);
        std::string candidate = dir + "/" + std::string(name);
        if (isExecutableFile(candidate)) {
            // A program found through the current directory or a relative
            // entry is never run: it could be planted in the working tree.
            if (!entry.starts_with('/')) return std::nullopt;
            return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

std::string runGit(std::span<const std::string> args, std::string_view searchPath) {
    auto git = findInPath("git", searchPath);
    if (!git) return {};

    SpawnState s;
    if (::pipe2(s.fds, O_CLOEXEC) != 0) return {};
    if (posix_spawn_file_actions_init(&s.actions) != 0) return {};
    s.actionsReady = true;
    if (posix_spawnattr_init(&s.attr) != 0) return {};
    s.attrReady = true;

    // stdin from the null device, stdout into the pipe, stderr dropped. Both
    // pipe ends carry O_CLOEXEC; dup2 gives the child a plain stdout.
    if (posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&s.actions, s.fds[1], STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return {};

    // We ignore SIGPIPE ourselves; git gets the default disposition back.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    if (posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0 ||
        posix_spawnattr_setsigmask(&s.attr, &empty) != 0 ||
        posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0)
        return {};

    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.emplace_back("git");
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, git->c_str(), &s.actions, &s.attr, argv.data(), environ) != 0) return {};

    // Read everything before waiting, so a chatty child never blocks on a
    // full pipe while we wait for it.
    ::close(s.fds[1]);
    s.fds[1] = -1;
    std::string out;
    char buf[4096];
    bool readFailed = false;
    while (true) {
        ssize_t n = ::read(s.fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readFailed = true;
            break;
        }
    }
    ::close(s.fds[0]);
    s.fds[0] = -1;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    if (readFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return std::string(trimSpace(out));
}

std::string gitSHA() {
    static const std::string args[] = {"rev-parse", "HEAD"};
    return runGit(args, currentSearchPath());
}

std::string gitSubject() {
    static const std::string args[] = {"log", "-1", "--pretty=%s"};
    return runGit(args, currentSearchPath());
}

}  // namespace qm
