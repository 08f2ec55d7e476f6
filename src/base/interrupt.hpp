#pragma once
// SIGINT, SIGTERM and SIGHUP as the run sees them: the handler only notes
// the signal, and the places where a run can sit for long (a request in
// flight, a pause between polls, a read of standard input) look at the note
// and end the command with an error that says what goes on without us. The
// message is then written by main like any other, so no line is cut in half.
#include <chrono>
#include <csignal>

namespace qm {

// Installs the handlers (without SA_RESTART, so a blocking call returns
// EINTR). A signal the process was started with ignored stays ignored, as
// nohup and background jobs expect.
void catchInterrupts();

// The first signal that asked the run to end, or 0.
int interruptSignal();

// Waits `span`, returning early (false) when an interrupt arrives or has
// already arrived; true when the whole span passed.
bool waitUnlessInterrupted(std::chrono::milliseconds span);

// Ends the process by `signal` with its default action, so the parent sees
// the death it asked for (a shell reports 128 + the signal number).
[[noreturn]] void endByInterrupt(int signal);

// Holds the three signals back for its lifetime: a file replaced under it
// is either the old one or the new one, never a temporary left beside it.
class HoldInterrupts {
public:
    HoldInterrupts();
    ~HoldInterrupts();
    HoldInterrupts(const HoldInterrupts&) = delete;
    HoldInterrupts& operator=(const HoldInterrupts&) = delete;

private:
    sigset_t old_;
};

}  // namespace qm
