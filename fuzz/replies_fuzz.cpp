// How each command of the command table that sends requests handles what
// the server sends, through the unit tests' scripted transport. The input is lines: the command line first (words
// split at spaces, "--json" anywhere for JSON output), then one reply per
// line, "STATUS BODY", or "!" for a transport failure. Whatever the
// replies, a command ends with success or an error value: no crash, no
// hang, no request it was not answered for, and nothing on the terminal
// that a hostile server put there to drive it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "cli/cli.hpp"
#include "commands/context.hpp"
#include "http/rules.hpp"
#include "json/json.hpp"
#include "support/scripted_transport.hpp"

namespace {

// QM_FUZZ_LAX=1 leaves out the checks on what reaches the terminal and on
// request targets, to look for crashes alone while such a fault is open.
bool gLax = false;

void checkRequest(const qm::HttpRequest& r, std::string_view input) {
    const std::string& server = qmunit::ScriptedTransport::kServer;
    QM_CHECK(r.method == "GET" || r.method == "POST", input);
    QM_CHECK(r.url.starts_with(server + "/api/v1/"), r.url);
    // Nothing a reply holds moves a request to another host or makes its
    // target unusable.
    auto url = qm::http::parseUrl(r.url);
    QM_CHECK(url || gLax, r.url);
    if (url) QM_CHECK(url->host == "fake.test" && url->port.empty(), r.url);
    // An id stays inside its path segment or query value: no fragment, one
    // query at most, no "." or ".." segment for the server to resolve.
    if (!gLax) {
        std::string_view path = std::string_view(r.url).substr(server.size());
        QM_CHECK(path.find('#') == std::string_view::npos, r.url);
        size_t q = path.find('?');
        QM_CHECK(q == std::string_view::npos || path.find('?', q + 1) == std::string_view::npos, r.url);
        path = path.substr(0, q);
        for (const auto& seg : qmfuzz::splitSegments(path)) QM_CHECK(seg != "." && seg != "..", r.url);
    }
    bool authorized = false;
    for (const auto& [name, value] : r.headers)
        if (name == "Authorization" && value == "Bearer k") authorized = true;
    QM_CHECK(authorized, r.url);
    QM_CHECK(r.body.has_value() == (r.method == "POST"), r.url);
    if (r.body) {
        // Request bodies are JSON objects, and ids travel as texts.
        auto body = qm::parseJSON(*r.body);
        QM_CHECK(body && body->root().isObject(), *r.body);
        for (const auto& [name, value] : body->root().asObject())
            if (name.ends_with("_id")) QM_CHECK(value.isString(), *r.body);
    }
}

// Whether `args` ask for a dry run: "--dry-run" among the options, not as
// the value of one ("--release --dry-run" names a release) and not after "--".
bool dryRunGiven(const qm::Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return false;
        if (a == "--dry-run") return true;
        if (a == "-p" || a == "--release" || a == "--channel" || a == "--timeout" || a == "--retry-polls") ++i;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // `release` runs git; with no search path it runs nothing and goes on
    // without a commit.
    setenv("PATH", "", 1);
    gLax = qmfuzz::lax();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lines = qmfuzz::splitLines(input);
    if (lines.empty()) return 0;

    qm::Args words;
    bool json = false;
    for (std::string_view rest = lines[0]; !rest.empty();) {
        size_t sp = rest.find(' ');
        // Control characters are left out of the words: what the user types
        // is not the server's text.
        std::string word;
        for (char ch : rest.substr(0, sp)) {
            auto b = static_cast<unsigned char>(ch);
            if (b >= 0x20 && b != 0x7f && b != 0xc2) word += ch;
        }
        if (word == "--json") json = true;
        else if (!word.empty()) words.push_back(word);
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    if (words.empty()) return 0;
    // The commands that send requests, as the command table names them.
    const qm::Command* command = qm::findCommand(words[0]);
    if (!command || !command->asksServer) return 0;

    qmunit::ScriptedTransport transport;
    size_t scripted = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("!")) {
            transport.failWith("Get \"" + qmunit::ScriptedTransport::kServer + "/\": connection refused");
        } else {
            size_t sp = line.find(' ');
            long status = 0;
            for (char ch : line.substr(0, sp))
                if (ch >= '0' && ch <= '9' && status < 100000) status = status * 10 + (ch - '0');
            transport.reply(status, sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1)));
        }
        ++scripted;
    }
    std::vector<unsigned> pauses;
    qmunit::CapturedOutput output;
    qm::Context client = qmunit::makeContext(transport, pauses, json);
    client.output = &output;
    client.command = command->word;
    client.synopsis = command->synopsis;

    const qm::Args args(words.begin() + 1, words.end());
    const qm::Status outcome = command->handler(client, args);
    const std::string& out = output.stdoutText;

    // Each request was answered by a scripted reply, but for the one that
    // found the script used up, which the command must stop at.
    QM_CHECK(transport.requests.size() <= scripted + 1, input);
    QM_CHECK(pauses.size() <= transport.requests.size(), input);
    for (const auto& r : transport.requests) checkRequest(r, input);
    // A dry run sends nothing but GETs, whatever the replies say.
    if (dryRunGiven(args)) {
        for (const auto& r : transport.requests) QM_CHECK(r.method == "GET", input);
    }

    if (!outcome) {
        const qm::Error& e = outcome.error();
        QM_CHECK(!e.message.empty(), input);
        if (e.kind == qm::Error::Kind::deployFailed) {
            QM_CHECK(e.message.starts_with("deployment #") &&
                         (e.message.ends_with(" failed") || e.message.ends_with(" cancelled")),
                     e.message);
        }
    }
    // Error texts are made visible where main prints them; what commands
    // print themselves must be safe already, JSON output included (the
    // writer escapes DEL and the C1 controls too).
    if (!gLax) QM_CHECK(qmfuzz::rawControlAt(out, words[0] == "logs") == std::string::npos, out);
    // A long error detail is kept as its tail and reads as one text.
    if (!outcome && outcome.error().tail)
        QM_CHECK(outcome.error().text().size() > outcome.error().message.size(), input);
    return 0;
}
