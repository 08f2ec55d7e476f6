// `login`: stores the resolved server and key in the configuration file.
// It never talks to the server.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
    QM_TRY(const std::string key, readKeyLine(STDIN_FILENO));
    return cmdLogin(*c.output, c.api.server, key, c.env);
}

}  // namespace qm
