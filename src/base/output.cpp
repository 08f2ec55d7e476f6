#include "base/output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/file.hpp"

namespace qm {

namespace {

// The reader of standard output is gone: end as a Unix tool ends on
// SIGPIPE. main ignores the signal so that a write returns EPIPE and this
// choice is ours (a closed stderr pipe must not end a deployment's wait).
[[noreturn]] void endByClosedPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

struct Standard final : Output {
    void out(std::string_view text) override { write(STDOUT_FILENO, text); }
    void err(std::string_view text) override { write(STDERR_FILENO, text); }

    std::optional<WriteFailure> writeFailure() const override { return failure; }

    void checkReader() override {
        // Only a pipe or FIFO tells its writer that the reader left; a
        // terminal or a file never does.
        pollfd p{STDOUT_FILENO, 0, 0};
        struct stat st;
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) && ::fstat(STDOUT_FILENO, &st) == 0 &&
            S_ISFIFO(st.st_mode)) {
            endByClosedPipe();
        }
    }

    void write(int fd, std::string_view text) {
        const int error = writeAll(fd, text);
        if (error == 0 || fd != STDOUT_FILENO) return;
        if (error == EPIPE) endByClosedPipe();
        if (!failure) failure = WriteFailure{error};
    }

    std::optional<WriteFailure> failure;
};

}  // namespace

Output& standardOutput() {
    static Standard standard;
    return standard;
}

}  // namespace qm
