/*
 * Turns the command line into an Options value in one pass from left to right, and holds the usage
 * text. Each option writes straight into the result, so a repeated one overrides the earlier. The
 * first error ends the pass and leaves the options partly filled, so a caller must look at the
 * error before using them.
 */
#include "sandbox/options.hpp"

#include <charconv>

namespace sandbox {

const char* const kUsage =
    "usage: quillmast-sandbox [options]\n"
    "\n"
    "A local deployment server for trying quillmast out. State lives in memory\n"
    "unless --data names a file.\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:4020; port 0 picks one)\n"
    "  --data FILE          keep the state in this SQLite file across restarts\n"
    "  --step-ms N          milliseconds per deployment step (default 700)\n"
    "  --admin-key KEY      the personal admin key (or QM_SANDBOX_ADMIN_KEY)\n"
    "  --ci-key KEY         the ci deployer key (or QM_SANDBOX_CI_KEY)\n"
    "  --quiet              do not log requests on standard error\n"
    "  --help, --version\n"
    "\n"
    "Keys not given are generated at first start and printed once; only their\n"
    "SHA-256 digests are kept. Prefer the environment variables to the options:\n"
    "options are visible to other users in the process list.\n";

namespace {

// The whole text must be one decimal number from lo to hi, both included: "80x" stops before its
// end, an empty text has no digits, and an overflow sets ec, so each gives nothing.
std::optional<int64_t> number(const std::string& s, int64_t lo, int64_t hi) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

// Returns the error message, or nothing on success; `o` changes only once both parts have passed.
std::optional<std::string> parseListen(const std::string& text, Options& o) {
    // The last colon splits off the port, so the colons within an IPv6 host stay with it:
    // "[::1]:4020" gives "[::1]" and 4020.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return "--listen wants HOST:PORT, got \"" + text + "\"";
    std::string host = text.substr(0, colon);
    // The brackets only set the host off from the port; Sandbox::run puts them back when it prints
    // the URL.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto port = number(text.substr(colon + 1), 0, 65535);
    if (host.empty() || !port) return "--listen wants HOST:PORT, got \"" + text + "\"";
    o.host = host;
    o.port = static_cast<int>(*port);
    return std::nullopt;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions r;
    Options& o = r.options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first "=", so a value may contain more of them: "--admin-key=a=b" gives
        // "a=b".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Taking the next argument advances the loop's own index, so that argument is not read as
        // an option afterwards. Call it once per option.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        if (name == "--help" || name == "-h") {
            o.help = true;
        } else if (name == "--version") {
            o.version = true;
        } else if (name == "--quiet") {
            o.quiet = true;
        } else if (name == "--listen" || name == "--data" || name == "--step-ms" || name == "--admin-key" ||
                   name == "--ci-key") {
            auto v = value();
            if (!v) {
                r.error = name + " needs a value";
                return r;
            }
            if (name == "--listen") {
                r.error = parseListen(*v, o);
            } else if (name == "--data") {
                // An empty name would otherwise mean the in-memory store.
                if (v->empty()) r.error = "--data needs a file name";
                o.dataFile = *v;
            } else if (name == "--step-ms") {
                auto n = number(*v, 1, 60000);
                if (!n) r.error = "--step-ms wants a number from 1 to 60000";
                // The 0 is never used to run: the error set above makes the parse return below.
                o.stepMs = n.value_or(0);
            } else if (name == "--admin-key") {
                o.adminKey = *v;
                if (v->empty()) r.error = "--admin-key needs a key";
            } else {
                o.ciKey = *v;
                if (v->empty()) r.error = "--ci-key needs a key";
            }
            if (r.error) return r;
        } else {
            r.error = "unknown option \"" + args[i] + "\"";
            return r;
        }
    }
    return r;
}

}  // namespace sandbox
