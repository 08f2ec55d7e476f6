// The HTTP client's own rules: URL parsing, escaping for the wire and for one
// path segment or query value, the proxy choice and a whole exchange over
// scripted hops (redirects, the method and body they keep or drop, where
// "Authorization" may go) and its trace. The input is lines:
//   METHOD URL            the request (first line; POST, else GET)
//   key TEXT              the API key sent as "Bearer TEXT"
//   env NAME=VALUE        an environment variable (proxies)
//   hop STATUS [LOCATION] the next reply
//   fail / timeout        the next hop fails
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoints.hpp"
#include "checks.hpp"
#include "http/rules.hpp"

namespace {

namespace http = qm::http;

// QM_FUZZ_LAX=1 leaves out the check on the control characters of error
// messages, to look for crashes alone while such a fault is open.
bool gLax = false;

struct Script {
    std::string method = "GET";
    std::string url;
    std::string key = "k";
    std::map<std::string, std::string> env;
    struct Hop {
        std::string kind;  // hop, fail, timeout
        long status = 0;
        std::string rest;  // the location of a redirect
    };
    std::vector<Hop> hops;
};

Script read(std::string_view input) {
    Script s;
    auto lines = qmfuzz::splitLines(input);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t sp = line.find(' ');
        std::string_view word = line.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        if (i == 0) {
            s.method = word == "POST" ? "POST" : "GET";  // the program sends only these
            s.url = rest;
        } else if (word == "key") {
            s.key = rest;
        } else if (word == "env") {
            size_t eq = rest.find('=');
            s.env[std::string(rest.substr(0, eq))] = eq == std::string_view::npos ? ""
                                                                                  : std::string(rest.substr(eq + 1));
        } else if (word == "hop") {
            size_t sp2 = rest.find(' ');
            long status = 0;
            for (char c : rest.substr(0, sp2))
                if (c >= '0' && c <= '9' && status < 100000) status = status * 10 + (c - '0');
            s.hops.push_back({"hop", status, sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1))});
        } else if (word == "fail" || word == "timeout") {
            s.hops.push_back({std::string(word), 0, {}});
        }
    }
    return s;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    unsigned char a[16];
    if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, one, 16) == 0;
}

bool sameDomain(const std::string& first, const std::string& next) {
    return next == first ||
           (next.size() > first.size() && next.ends_with(first) && next[next.size() - first.size() - 1] == '.');
}

// Escaping for the wire leaves only visible ASCII and is stable.
void checkPieces(std::string_view text, const qm::Getenv& env) {
    const std::string wire = http::escapeForWire(text);
    for (unsigned char c : wire) QM_CHECK(c > 0x20 && c < 0x7f, wire);
    QM_CHECK(http::escapeForWire(wire) == wire, wire);
    auto url = http::parseUrl(text);
    if (!url) return;
    const std::string proxy = http::proxyFor(*url, env);
    if (isLoopbackHost(url->host)) QM_CHECK(proxy.empty(), text);
}

std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A value joined into a path is one segment, into a query one value, and the
// server decodes exactly the value back.
void checkEncoded(std::string_view value) {
    const std::string segment = qm::endpoints::pathSegment(value);
    for (unsigned char c : segment) QM_CHECK(c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#', segment);
    QM_CHECK(segment != "." && segment != "..", segment);
    QM_CHECK(percentDecoded(segment) == value, segment);
    const std::string query = qm::endpoints::queryValue(value);
    for (unsigned char c : query) QM_CHECK(c > 0x20 && c < 0x7f && c != '&' && c != '=' && c != '+' && c != '#', query);
    QM_CHECK(percentDecoded(query) == value, query);
}

void checkExchange(const Script& s, std::string_view input) {
    auto env = [&s](const char* name) -> std::string {
        auto it = s.env.find(name);
        return it == s.env.end() ? std::string() : it->second;
    };
    for (const auto& h : s.hops) {
        checkPieces(h.rest, env);
        checkEncoded(h.rest);
    }
    checkPieces(s.url, env);

    qm::HttpRequest request{
        s.method, s.url, {{"Authorization", "Bearer " + s.key}, {"Content-Type", "application/json"}}, {}};
    if (s.method == "POST") request.body = "{\"a\":\"b\"}";

    auto first = http::parseUrl(s.url);
    size_t next = 0;
    int count = 0;
    std::string wantMethod = request.method;
    std::optional<std::string> wantBody = request.body;
    const Script::Hop* last = nullptr;
    bool sawHttps = false;

    auto hop = [&](const http::HopRequest& hr) -> std::expected<http::HopReply, http::HopError> {
        ++count;
        QM_CHECK(count <= http::kMaxRequests, input);
        QM_CHECK(first.has_value(), input);
        auto here = http::parseUrl(hr.url);
        QM_CHECK(here && (here->scheme == "http" || here->scheme == "https") && !here->host.empty(), input);
        QM_CHECK(hr.method == wantMethod && hr.body == wantBody, input);
        QM_CHECK(hr.timeoutMs > 0 && hr.timeoutMs <= http::kExchangeLimitMs, input);
        bool authorized = false;
        for (const auto& [name, value] : hr.headers) {
            QM_CHECK(!http::isBadHeaderValue(value), input);
            if (name == "Authorization") authorized = true;
        }
        // The key goes to the first host and hosts inside its domain only,
        // and never in clear text once the exchange has used https.
        const bool downgraded = sawHttps && here->scheme != "https";
        sawHttps = sawHttps || here->scheme == "https";
        QM_CHECK(authorized == (count == 1 || (sameDomain(first->host, here->host) && !downgraded)), input);
        if (isLoopbackHost(here->host)) QM_CHECK(hr.proxy.empty(), input);

        if (next >= s.hops.size()) return std::unexpected(http::HopError{"no more replies", false});
        last = &s.hops[next++];
        if (last->kind == "fail") return std::unexpected(http::HopError{"connection refused", false});
        if (last->kind == "timeout") return std::unexpected(http::HopError{"operation timed out", true});
        long st = last->status;
        if ((st == 301 || st == 302 || st == 303) && wantMethod != "GET" && wantMethod != "HEAD") {
            wantMethod = "GET";
            wantBody.reset();
        }
        return http::HopReply{st, "body " + std::to_string(count), last->rest};
    };

    // The trace: whole lines, each beginning "debug: ", nothing raw in
    // them, and no trace of the key between the marks that replace it.
    std::vector<std::string> traced;
    const http::Trace trace([&traced](std::string_view l) { traced.emplace_back(l); }, s.key);
    auto reply = http::exchange(request, hop, env, trace);
    for (const auto& l : traced) {
        QM_CHECK(l.starts_with("debug: ") && l.ends_with("\n") && l.find('\n') == l.size() - 1, l);
        QM_CHECK(qmfuzz::rawControlAt(std::string_view(l).substr(0, l.size() - 1)) == std::string::npos, l);
        if (s.key.empty() || s.key.find_first_of("<>") != std::string::npos) continue;
        std::string_view rest = std::string_view(l).substr(7);
        for (size_t cut; !rest.empty(); rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 10)) {
            cut = rest.find("<redacted>");
            QM_CHECK(rest.substr(0, cut).find(s.key) == std::string_view::npos, l);
        }
    }
    if (reply) {
        QM_CHECK(last && last->kind == "hop" && reply->status == last->status, input);
        QM_CHECK(reply->body == "body " + std::to_string(count), input);
    } else {
        const std::string& m = reply.error().message;
        QM_CHECK(m.starts_with(http::operationWord(s.method) + " \"") || m.starts_with("parse \""), m);
        // A transport error is one line whatever the URL (a redirect's is
        // the server's text) holds; main makes the rest of it visible.
        if (!gLax) {
            for (unsigned char c : m) QM_CHECK(c >= 0x20 && c != 0x7f, m);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gLax = qmfuzz::lax();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkExchange(read(input), input);
    return 0;
}
