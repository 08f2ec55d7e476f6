#include "base/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

volatile sig_atomic_t caught = 0;
// The self-pipe: the handler writes a byte so that a wait in poll() wakes
// at once, whichever thread the signal landed on.
int wakeRead = -1;
int wakeWrite = -1;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onInterrupt(int signal) {
    const int saved = errno;
    if (caught == 0) caught = signal;
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);  // a full pipe is awake already
    }
    errno = saved;
}

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

void catchInterrupts() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    for (int s : kSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = onInterrupt;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns
        ::sigaction(s, &act, nullptr);
    }
}

int interruptSignal() { return caught; }

bool waitUnlessInterrupted(std::chrono::milliseconds span) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + span;
    while (caught == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{wakeRead, POLLIN, 0};
        // Without the pipe (no descriptors left) poll still sleeps, and
        // returns early with EINTR when the signal lands on this thread.
        ::poll(&p, wakeRead >= 0 ? 1 : 0, static_cast<int>(left));
    }
    return false;
}

void endByInterrupt(int signal) {
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(signal, &act, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

HoldInterrupts::HoldInterrupts() {
    const sigset_t set = interruptSet();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

HoldInterrupts::~HoldInterrupts() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace qm
