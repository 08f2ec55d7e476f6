// `login`: stores the resolved server and key in the configuration file.
// It never talks to the server.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "commands/commands.hpp"
#include "settings/config_file.hpp"

namespace qm {

namespace {

constexpr size_t kMaxKeyLine = 1 << 20;

// The first line of standard input without its line end. Reading stops at
// the line feed, so a secret piped in with more behind it is not read
// further, and a line that never ends is refused rather than held whole.
Result<std::string> readKeyLine(int fd) {
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            if (interruptSignal()) return interruptedBeforeSending();
            continue;
        }
        if (n < 0) return osError("read", "standard input", errno);
        if (n == 0) break;
        std::string_view got(buffer, static_cast<size_t>(n));
        size_t end = got.find('\n');
        line.append(got.substr(0, end));
        if (end != std::string_view::npos) break;
        if (line.size() > kMaxKeyLine) return fail("login --with-key: the first line of standard input is over 1 MiB");
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// A key goes out as "Authorization: Bearer KEY": a byte that is not
// printable ASCII (a control character, a lone carriage return, a
// byte-order mark, binary) would be refused there or reach the server as
// another key, so it is refused before it is stored.
bool isSendableKey(std::string_view key) {
    return std::ranges::all_of(key, [](char ch) { return ch > 0x20 && ch < 0x7f; });
}

// The terminal's settings while the key is typed without echo, for the
// signal handlers to put back; they are set before the handlers are.
termios savedTerminal;
struct sigaction savedActions[4];
constexpr int kEndingSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the run while echo is off: the terminal gets its echo
// back, then the signal does what it did before.
extern "C" void restoreEcho(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] == sig) ::sigaction(sig, &savedActions[i], nullptr);
    }
    ::raise(sig);
}

// Turns the terminal's echo off for as long as it lives, and back on on
// every way out: return, error, or a signal that ends the run.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        struct sigaction restore {};
        restore.sa_handler = restoreEcho;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &restore, &savedActions[i]);
        }
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        on_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!on_) restoreActions();
    }
    ~EchoOff() {
        if (!on_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        restoreActions();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static void restoreActions() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &savedActions[i], nullptr);
        }
    }
    bool on_ = false;
};

// The key from standard input: typed at a prompt without echo when it is
// a terminal, else its first line.
Result<std::string> readKey(Output& output) {
    if (!::isatty(STDIN_FILENO)) return readKeyLine(STDIN_FILENO);
    output.err("API key: ");
    Result<std::string> key;
    {
        const EchoOff quiet;
        key = readKeyLine(STDIN_FILENO);
    }
    output.err("\n");  // the line end the user typed was not shown
    return key;
}

}  // namespace

Status cmdLogin(Output& output, const std::string& server, const std::string& apiKey, const Getenv& env) {
    if (apiKey.empty()) return fail("pass --api-key (mint one under Settings → API keys)");
    QM_TRY(const std::string path, saveConfig({server, apiKey}, env));
    output.out("saved " + path + "\n");
    return {};
}

// Every other argument is ignored, as it always was; --with-key keeps the
// key out of the command line, where ps and shell history would show it.
Status cmdLogin(const Context& c, const Args& args) {
    if (std::ranges::find(args, "--with-key") == args.end()) {
        if (c.api.apiKey.empty() && c.api.keyProblem) return std::unexpected(*c.api.keyProblem);
        return cmdLogin(*c.output, c.api.server, c.api.apiKey, c.env);
    }
    QM_TRY(const std::string key, readKey(*c.output));
    if (!isSendableKey(key)) {
        return fail(
            "login --with-key: the key holds a character that cannot be sent in a request header (a control "
            "character, a byte-order mark or other text that is not printable ASCII); nothing was saved");
    }
    return cmdLogin(*c.output, c.api.server, key, c.env);
}

}  // namespace qm
