/*
 * Starts a child process with a built environment, captures its output through pipes, enforces a
 * deadline and turns its end into an exit code. Both ways in, running a program found along a path
 * and running the built binary in a temporary home, prepare argv and environment strings and meet
 * in one spawn routine. There the parent first drains the pipes, then reaps the child, with one
 * deadline covering both phases. Timeouts and unexpected deaths by signal are recorded as
 * non-fatal test failures, so the caller still receives the result. The remaining helpers read,
 * write and inspect files below the temporary home.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qmtest {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPath = "/usr/bin:/bin";

// The search happens in the parent, because spawn uses execve, which does no PATH lookup of its
// own. An empty entry, as in "/bin::/usr/bin", means the current directory. A name found nowhere
// comes back unchanged and is left for execve to judge.
std::string findProgram(const std::string& name, const std::string& pathVar) {
    if (name.find('/') != std::string::npos) return name;
    std::stringstream dirs(pathVar);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// The child's environment: `base`, the sanitizers' settings of this test
// (ctest's ENVIRONMENT of the test reaches the programs it starts), and
// `changes` applied.
std::vector<std::string> buildEnv(std::map<std::string, std::string> base, const EnvChanges& changes) {
    // emplace leaves an entry already in `base` alone. `changes` come afterwards, so a test can
    // still replace or remove a sanitizer setting.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) base.emplace(name, value);
    }
    for (const auto& [name, value] : changes) {
        if (value) base[name] = *value;
        else base.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : base) out.push_back(name + "=" + value);
    return out;
}

RunResult spawn(const std::string& program, const std::vector<std::string>& argv,
                const std::vector<std::string>& envStrings, const std::string& cwd, const RunOptions& opts) {
    ::signal(SIGPIPE, SIG_IGN);
    // These arrays only borrow the strings' buffers, so `argv` and `envStrings` must stay
    // untouched until execve. They are built before vfork because the child must not allocate.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // errPipe stays at -1 when stderr is merged, and the code below takes a negative descriptor as
    // absent. O_CLOEXEC drops the original pipe ends at execve; the copies dup2 makes on 1 and 2
    // lack that flag and survive.
    int outPipe[2], errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!opts.mergeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    // vfork, not fork: a fork copies the page tables of this process, which
    // in the sanitizer build holds a hundred megabytes and more, and then
    // makes every page it writes fault once; that was much of the e2e
    // tests' system time. The child runs in this process's memory until
    // execve: it writes nothing this process reads and makes only system
    // calls (what posix_spawn does, which cannot set the limits below).
    pid_t pid = ::vfork();
    if (pid < 0) throw std::runtime_error(std::string("vfork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (opts.closedStdio) {
            ::close(0);
            ::close(1);
            ::close(2);
        } else {
            int input = ::open(opts.stdinPath.c_str(), O_RDONLY);
            // Status 126 marks a failed step of the set-up, 127 below a failed execve. _exit skips
            // the exit handlers and stdio buffers, which belong to the parent.
            if (input < 0 || ::dup2(input, 0) < 0) ::_exit(126);
            if (::dup2(outPipe[1], 1) < 0) ::_exit(126);
            if (::dup2(opts.mergeStderr ? outPipe[1] : errPipe[1], 2) < 0) ::_exit(126);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        // An ignored signal stays ignored across execve, which is how this setting reaches the
        // program and why SIGPIPE had to be put back to its default above.
        if (opts.fileSizeLimit >= 0) {
            rlimit lim{static_cast<rlim_t>(opts.fileSizeLimit), static_cast<rlim_t>(opts.fileSizeLimit)};
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
        }
        if (opts.memoryLimit >= 0) {
            rlimit lim{static_cast<rlim_t>(opts.memoryLimit), static_cast<rlim_t>(opts.memoryLimit)};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
        }
        if (opts.stackLimit >= 0) {
            rlimit lim{static_cast<rlim_t>(opts.stackLimit), static_cast<rlim_t>(opts.stackLimit)};
            if (::setrlimit(RLIMIT_STACK, &lim) != 0) ::_exit(126);
        }
        ::execve(program.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    // While the parent held a write end, read would never report end of file and the loop below
    // would run until the deadline.
    if (errPipe[1] >= 0) ::close(errPipe[1]);

    RunResult result{-1, {}, {}};
    int outFd = outPipe[0], errFd = errPipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSec);
    bool timedOut = false;
    while (outFd >= 0 || errFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        const bool signalPending = opts.signal > 0 && !result.signalled;
        // Sleeps no longer than the time left: with 5 ms to go it waits 5 ms, with 120 s to go
        // 1000 ms, or 20 ms while a signal is still to be sent.
        int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), signalPending ? 20 : 1000)));
        if (signalPending && opts.signalWhen && opts.signalWhen()) {
            ::kill(pid, opts.signal);
            result.signalled = true;
        }
        if (rc < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // Any event counts, not only POLLIN: a hang-up without data must reach read too, whose
            // 0 then closes the stream.
            if (!fds[i].revents) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // The position in `fds` does not tell the stream: once stdout is closed, stderr moves
            // to entry 0.
            bool isOut = fds[i].fd == outFd;
            if (got <= 0) {
                ::close(fds[i].fd);
                (isOut ? outFd : errFd) = -1;
                continue;
            }
            std::string& kept = isOut ? result.out : result.err;
            (isOut ? result.outBytes : result.errBytes) += static_cast<size_t>(got);
            // With keepBytes 10, 7 bytes kept and 5 just read, room is 3: three bytes are appended
            // while the byte count grows by 5. The inner min keeps the unsigned subtraction from
            // wrapping.
            size_t room = opts.keepBytes < 0 ? static_cast<size_t>(got)
                                             : static_cast<size_t>(opts.keepBytes) -
                                                   std::min(kept.size(), static_cast<size_t>(opts.keepBytes));
            kept.append(buf, std::min(room, static_cast<size_t>(got)));
            if (isOut && opts.closeStdoutAfter >= 0 &&
                result.out.size() >= static_cast<size_t>(opts.closeStdoutAfter)) {
                ::close(outFd);
                // Marked absent so that neither poll nor the clean-up after the loop uses the
                // closed number again.
                outFd = -1;
            }
        }
    }
    if (timedOut) ::kill(pid, SIGKILL);
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);

    int status = 0;
    // Output is all read; give the child the rest of its time to exit.
    for (;;) {
        // WNOHANG keeps the deadline in force for a child that has closed its output but runs on.
        // After a kill the loop continues until the child is reaped.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(2000);
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);

    std::string cmd;
    for (const auto& a : argv) cmd += " [" + a + "]";
    // Tested first, so that the SIGKILL sent on timeout is not reported as an unexpected signal;
    // such a child normally ends with 128 + 9 = 137.
    if (timedOut) ADD_FAILURE() << "timed out after " << opts.timeoutSec << " s and killed:" << cmd;
    // A child whose reader we sent away may end by SIGPIPE, as Unix tools do.
    else if (WIFSIGNALED(status) && !(WTERMSIG(status) == SIGPIPE && opts.closeStdoutAfter >= 0) &&
             !(result.signalled && WTERMSIG(status) == opts.signal))
        ADD_FAILURE() << "killed by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status)) << "):" << cmd
                      << "\nstderr: " << result.err;
    return result;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd,
                     int timeoutSec) {
    RunOptions opts;
    opts.timeoutSec = timeoutSec;
    auto envStrings = buildEnv({{"PATH", kPath}}, env);
    std::string pathVar = kPath;
    // Removing PATH through `env` affects only the child; the search then still uses kPath. The
    // child sees argv[0] as the caller wrote it, not the path found.
    if (auto it = env.find("PATH"); it != env.end() && it->second) pathVar = *it->second;
    return spawn(findProgram(argv.at(0), pathVar), argv, envStrings, cwd, opts);
}

std::string TempHome::home() const { return dir_.path(); }

std::string TempHome::path(const std::string& relPath) const { return dir_ / relPath; }

RunResult TempHome::run(const std::vector<std::string>& args, const EnvChanges& env, const std::string& cwd,
                        int timeoutSec) const {
    RunOptions opts;
    opts.args = args;
    opts.env = env;
    opts.cwd = cwd;
    opts.timeoutSec = timeoutSec;
    return run(opts);
}

RunResult TempHome::run(const RunOptions& opts) const {
    std::vector<std::string> argv{QM_BINARY};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    // opts.env is applied over these two entries, so a test may replace or remove even HOME.
    auto envStrings = buildEnv({{"HOME", dir_.path()}, {"PATH", kPath}}, opts.env);
    return spawn(QM_BINARY, argv, envStrings, opts.cwd.empty() ? dir_.path() : opts.cwd, opts);
}

std::string TempHome::readFile(const std::string& relPath) const {
    std::ifstream in(path(relPath), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path(relPath);
        // An empty file also gives an empty string; only the recorded failure tells the two apart.
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempHome::writeFile(const std::string& relPath, const std::string& content) const {
    fs::path p = path(relPath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream keeps its failed state, so this one test also catches a failed open. A directory
    // that cannot be created throws earlier instead.
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

bool TempHome::exists(const std::string& relPath) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path(relPath), ec));
}

int TempHome::mode(const std::string& relPath) const {
    struct stat st;
    // lstat reports a symbolic link's own mode, not its target's. The mask drops the file type and
    // keeps the set-id and sticky bits: 0100600 becomes 0600.
    if (::lstat(path(relPath).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qmtest
