#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a socket that became descriptor 2
    // would carry our messages to the server.
    qm::occupyStandardDescriptors();

    // Writes report a reader that went away (quillmast projects | head -1)
    // as EPIPE, so the output decides: it ends the run quietly, as the
    // signal would, and no write to a socket ever ends it.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT, SIGTERM and SIGHUP end the run where it can say what goes on
    // without it; then the process ends by the same signal.
    qm::catchInterrupts();
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const int status = qm::run(args);
        if (const int signal = qm::interruptSignal(); signal && status == 128 + signal) qm::endByInterrupt(signal);
        return status;
    } catch (const std::bad_alloc&) {
        // Every input's cost is bounded, but the process may be allowed
        // less memory than that: end with a message, never a signal.
        qm::standardOutput().err("error: out of memory\n");
        return 2;
    }
}
