/*
 * Carries one HTTP request through its redirects to a final reply, sending each step through the
 * `hop` callback. For every step, exchange() checks the scheme and host, picks the headers and the
 * proxy, and gives the hop what is left of one shared deadline; a redirect then supplies the next
 * URL. The choices themselves are made by small functions that work on parsed URLs and an
 * environment lookup and do no network I/O. Host and scheme comparisons here are exact, so they
 * rely on parseUrl having lower-cased both.
 */
#include "http/rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/interrupt.hpp"
#include "base/text.hpp"

namespace qm::http {
namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Accepts literal addresses only and looks up no names. IPv4 fills just the first 4 bytes of
// `addr` and leaves the rest unset, so callers must look at `v6` before they compare more than
// that.
bool parseIp(const std::string& host, unsigned char addr[16], bool& v6) {
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    unsigned char a[16];
    bool v6;
    if (!parseIp(host, a, v6)) return false;
    if (!v6) return a[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, one, 16) == 0) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.y.z).
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

// One NO_PROXY entry against the request's host and port.
bool noProxyMatches(std::string entry, const Url& url) {
    if (entry.empty()) return false;
    // CIDR block.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
        unsigned char net[16], ip[16];
        bool netV6, ipV6;
        std::string bits = entry.substr(slash + 1);
        // A block matches only a literal address of its own family; a host name is not resolved to
        // test it. At most three digits reach std::stoi below, so it cannot throw.
        if (!parseIp(entry.substr(0, slash), net, netV6) || !parseIp(url.host, ip, ipV6) || netV6 != ipV6 ||
            bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        int prefix = std::stoi(bits);
        int total = netV6 ? 128 : 32;
        if (prefix > total) return false;
        for (int i = 0; i < prefix; ++i) {
            int byte = i / 8, bit = 7 - i % 8;
            if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
        }
        return true;
    }
    // Optional port: "host:port" or "[v6]:port".
    std::string host = entry, port;
    if (!entry.empty() && entry[0] == '[') {
        auto close = entry.find(']');
        if (close == std::string::npos) return false;
        host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
        // Only a lone colon separates a port. A bare IPv6 entry such as "fe80::1" has several and
        // stays whole.
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    if (!port.empty()) {
        std::string urlPort = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
        if (port != urlPort) return false;
    }
    unsigned char a[16], b[16];
    bool av6, bv6;
    if (parseIp(host, a, av6)) {
        // Addresses are compared as bytes, so "::1" equals "0:0:0:0:0:0:0:1". An address entry
        // never goes on to the domain suffix rules below.
        return parseIp(url.host, b, bv6) && av6 == bv6 && std::memcmp(a, b, av6 ? 16 : 4) == 0;
    }
    // "*.example.com" becomes ".example.com", which matches "api.example.com" but not
    // "example.com" itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) return url.host.ends_with(host);  // subdomains only
    // The added dot keeps the entry "example.com" from matching "notexample.com".
    return url.host == host || url.host.ends_with("." + host);
}

// The first of the two variables that is set: its name and value.
std::pair<std::string, std::string> firstSet(const Getenv& getenv, const char* upper, const char* lowerName) {
    // A variable set to an empty string counts as unset, so the lower-case one is tried next. When
    // both are empty, the pair has the lower-case name and an empty value.
    std::string v = getenv(upper);
    if (!v.empty()) return {upper, v};
    return {lowerName, getenv(lowerName)};
}

}  // namespace

Result<Url> parseUrl(std::string_view url) {
    // Read as unsigned char so that bytes of 0x80 and above are not taken for negative values,
    // which would pass as control characters.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    }
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
    for (size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(url[i], i == 0)) return fail("missing protocol scheme");
    }
    Url u;
    u.scheme = asciiLower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return u;  // no authority: caught by the scheme or host checks
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        // The brackets are removed so that the host can be given to inet_pton as it is.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("invalid character after host");
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5 ||
        (!port.empty() && std::stoi(std::string(port)) > 65535)) {
        return fail("invalid port \":" + std::string(port) + "\" after host");
    }
    u.host = asciiLower(host);
    u.port = std::string(port);
    return u;
}

std::string escapeForWire(std::string_view url) {
    return percentEncode(url, [](unsigned char c) {
        return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}';
    });
}

ProxyChoice chooseProxy(const Url& url, const Getenv& getenv) {
    // Decided before any variable is read, so no proxy setting can apply to a loopback host.
    if (isLoopback(url.host)) return {"", "loopback host"};
    const bool https = url.scheme == "https";
    auto [name, proxy] = https ? firstSet(getenv, "HTTPS_PROXY", "https_proxy")
                               : firstSet(getenv, "HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return {"", https ? "HTTPS_PROXY and https_proxy unset" : "HTTP_PROXY and http_proxy unset"};
    auto [noName, noProxy] = firstSet(getenv, "NO_PROXY", "no_proxy");
    for (std::string_view field : split(noProxy, ',')) {
        std::string entry = asciiLower(trimOws(field));
        // The first entry that matches ends the search and is the one named in the reason. "*"
        // exempts every host.
        if (entry == "*" || noProxyMatches(entry, url)) return {"", noName + " entry " + quote(entry)};
    }
    // A bare "host:port" means a plain HTTP proxy.
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return {proxy, name};
}

std::string proxyFor(const Url& url, const Getenv& getenv) { return chooseProxy(url, getenv).proxy; }

bool keepsAuthorization(const Url& first, const Url& next) {
    // Works in one direction only: from "example.com" to "api.example.com" the header is kept,
    // from "api.example.com" to "example.com" it is not.
    return next.host == first.host || next.host.ends_with("." + first.host);
}

AuthorizationChoice authorizationFor(const Url& first, const Url& next, bool afterHttps) {
    // Tested ahead of the host rules, so even the same host loses the header on a step down to
    // http.
    if (afterHttps && next.scheme != "https") return {false, "https to http"};
    if (next.host == first.host) return {true, "same host"};
    if (keepsAuthorization(first, next)) return {true, "inside the domain of " + first.host};
    return {false, "another host"};
}

std::string operationWord(std::string_view method) {
    std::string w = asciiLower(method);
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

bool isBadHeaderValue(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char ch) {
        // Without the cast, UTF-8 bytes could be negative and be refused as control characters. CR
        // and LF are among those refused, since either could end the header line early.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

Result<HttpReply> exchange(const HttpRequest& request, const Hop& hop, const Getenv& getenv, const Trace& trace) {
    using Clock = std::chrono::steady_clock;
    // Taken once from the caller's method, so errors still say "Post" after a redirect has turned
    // the request into a GET.
    const std::string op = operationWord(request.method);
    auto failure = [&op](const std::string& url, const std::string& cause) {
        return fail(op + " " + quote(url) + ": " + cause);
    };

    auto first = parseUrl(request.url);
    if (!first) return fail("parse " + quote(request.url) + ": " + first.error().message);
    // Checked before the first hop, so a bad value means nothing was sent. The message names the
    // header but leaves out its value.
    for (const auto& [name, value] : request.headers) {
        if (isBadHeaderValue(value)) {
            return failure(request.url, "invalid value for header \"" + name + "\"");
        }
    }

    // The request can shorten the limit but not extend it: 5000 gives 5 s, 90000 gives 60 s, and 0
    // or less gives 60 s.
    const long limitMs = request.timeoutMs > 0 ? std::min(request.timeoutMs, kExchangeLimitMs) : kExchangeLimitMs;
    // One deadline covers all the hops together, on a clock that changes to the system time do not
    // move.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // The values go by position, so a member added to HopRequest before `trace` would shift them.
    // `https` is filled in for each hop below.
    HopRequest hr{request.method, request.url, {}, request.body, {}, true, 0, &trace};
    hr.caFile = getenv("SSL_CERT_FILE");
    hr.caDir = getenv("SSL_CERT_DIR");
    Url current = *first;
    bool afterHttps = false;  // an earlier request of this exchange used https
    bool keepAuth = true;     // the first request carries every header
    for (int n = 1;; ++n) {
        if (current.scheme != "http" && current.scheme != "https") {
            return failure(hr.url, "unsupported protocol scheme \"" + current.scheme + "\"");
        }
        if (current.host.empty()) return failure(hr.url, "no host in request URL");
        // Rebuilt from the caller's headers each time, so "Authorization" dropped for one hop can
        // return when a later redirect is allowed to carry it.
        hr.headers.clear();
        for (const auto& h : request.headers) {
            if (h.first == "Authorization" && !keepAuth) continue;
            hr.headers.push_back(h);
        }
        hr.https = current.scheme == "https";  // parseUrl lower-cases the scheme
        afterHttps = afterHttps || hr.https;
        const ProxyChoice proxy = chooseProxy(current, getenv);
        hr.proxy = proxy.proxy;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The count is cut to whole milliseconds, so less than 1 ms left also ends here and the
        // hop never gets a timeout of zero.
        if (left <= 0) {
            // Adding 999 rounds up to whole seconds: a limit of 1500 ms is reported as 2 s.
            auto e = failure(hr.url, "time limit of " + std::to_string((limitMs + 999) / 1000) +
                                         " s exceeded while following redirects");
            e.error().noReply = true;
            return e;
        }
        hr.timeoutMs = left;

        if (trace.on()) {
            trace.line("request " + hr.method + " " + redactUrl(hr.url) +
                       (n > 1 ? " (request " + std::to_string(n) + ")" : ""));
            trace.line(proxy.proxy.empty() ? "proxy: none, direct (" + proxy.why + ")"
                                           : "proxy: " + redactUrl(proxy.proxy) + " (" + proxy.why + ")");
            trace.line(hr.body ? "request body: " + std::to_string(hr.body->size()) + " bytes" : "request body: none");
        }
        // Nothing more goes out once the run was asked to end.
        if (interruptSignal()) return interruptedBeforeSending();
        auto reply = hop(hr);
        if (!reply) {
            const HopError& e = reply.error();
            if (e.interrupted) {
                trace.line("no reply: interrupted");
                // Only a request other than GET that went out needs the warning; every other case
                // is reported as if nothing had been sent.
                if (e.sent && hr.method != "GET")
                    return std::unexpected(Error::interrupted("interrupted" + std::string(kMayHaveActed)));
                return interruptedBeforeSending();
            }
            trace.line("no reply: " + e.cause);
            std::string cause = e.timedOut ? "time limit exceeded: " + e.cause : e.cause;
            // Tested before `sent`, because the two texts contradict each other: one says the
            // reply was unreadable, the other that none came.
            if (hr.method != "GET" && e.replyBegan) cause += kMayHaveActedUnread;
            else if (hr.method != "GET" && e.sent) cause += kMayHaveActed;
            auto failed = failure(hr.url, cause);
            failed.error().noReply = e.timedOut || e.transient;
            return failed;
        }
        long s = reply->status;
        bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        if (!redirect || reply->location.empty()) {
            if (redirect) trace.line("redirect " + std::to_string(s) + " without a location: this is the reply");
            // Every status ends up here as a result, 4xx and 5xx included; errors are kept for
            // exchanges that gave no usable reply.
            return HttpReply{s, std::move(reply->body), std::move(reply->retryAfter)};
        }

        // The tenth request may still return a final reply, but a redirect from it is not
        // followed. The message spells out the 10, so it has to change together with kMaxRequests.
        if (n >= kMaxRequests) return failure(reply->location, "stopped after 10 redirects");
        auto next = parseUrl(reply->location);
        if (!next) return failure(reply->location, next.error().message);
        // Compared with the first URL, not the previous hop, so a chain of redirects cannot move
        // the trusted domain along step by step.
        const AuthorizationChoice auth = authorizationFor(*first, *next, afterHttps);
        keepAuth = auth.keep;
        trace.line("redirect " + std::to_string(s) + " to " + redactUrl(reply->location) + ": Authorization " +
                   (auth.keep ? "follows (" : "dropped (") + auth.why + ")");
        // After 301, 302 or 303 a POST goes on as a GET without its body; 307 and 308 repeat the
        // method and body unchanged.
        if (s != 307 && s != 308 && hr.method != "GET" && hr.method != "HEAD") {
            hr.method = "GET";
            hr.body.reset();
        }
        hr.url = reply->location;
        hr.pathAsIs = false;
        // Has to move together with `hr.url`: the next round takes its scheme check, proxy and TLS
        // choice from `current`.
        current = *next;
    }
}

}  // namespace qm::http
