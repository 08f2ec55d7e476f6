#include "sandbox/http/head.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace sandbox::http {

namespace {

using qm::asciiLower;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The length of an "http://" or "https://" prefix (any case), or 0.
size_t absoluteScheme(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && asciiLower(target.substr(0, scheme.size())) == scheme) {
            return scheme.size();
        }
    }
    return 0;
}

// "HTTP/" DIGIT "." DIGIT, case-sensitive.
bool isVersion(std::string_view v) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The comma-separated elements of a field value, trimmed, empty ones dropped.
std::vector<std::string_view> elements(std::string_view v) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        auto e = trimOws(v.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!e.empty()) out.push_back(e);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// A Host value: uri-host [":" port], where uri-host is an IP literal in
// brackets or a reg-name (unreserved, pct-encoded and sub-delims
// characters, which covers IPv4 addresses). Empty is allowed: the target
// is always a path, so the authority may be unknown to the client.
bool validHost(std::string_view v) {
    std::string_view host = v;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : v.substr(1, close - 1)) {
            if (qm::hexValue(c) < 0 && c != ':' && c != '.') return false;
        }
        host = {};
        v.remove_prefix(close + 1);
        if (!v.empty() && v[0] != ':') return false;
    } else {
        size_t colon = v.find(':');
        host = v.substr(0, colon);
        v = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    }
    for (size_t i = 0; i < host.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (i + 2 >= host.size() || qm::hexValue(host[i + 1]) < 0 || qm::hexValue(host[i + 2]) < 0) {
                return false;
            }
            i += 2;
            continue;
        }
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                  std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    if (v.empty()) return true;
    // ":" then digits (an empty port is allowed by the URI grammar).
    v.remove_prefix(1);
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether an Accept-Encoding value takes gzip: listed, and not with q=0.
bool takesGzip(std::string_view value) {
    for (auto e : elements(value)) {
        auto semi = e.find(';');
        if (asciiLower(trimOws(e.substr(0, semi))) != "gzip") continue;
        if (semi == std::string_view::npos) return true;
        std::string params = asciiLower(e.substr(semi + 1));
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        auto q = params.find("q=");
        if (q == std::string::npos) return true;
        std::string_view qv = std::string_view(params).substr(q + 2);
        qv = qv.substr(0, qv.find(';'));
        // q=0, q=0.0, q=0.000: not acceptable.
        return qv.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

std::unexpected<Refusal> refuse(int status, std::string message) {
    return std::unexpected(Refusal{status, std::move(message)});
}

}  // namespace

std::optional<Refusal> fieldProblem(std::string_view line) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        return Refusal{400, "folded header lines are not accepted"};
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        return Refusal{400, "malformed header field"};
    }
    std::string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), [](char c) {
            unsigned char u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u == 0x7f;
        })) {
        return Refusal{400, "control character in a header field"};
    }
    return std::nullopt;
}

std::string tooLarge(const Limits& limits) {
    return "request body too large (JSON bodies may hold up to " + std::to_string(limits.maxBody) + " bytes)";
}

std::expected<Head, Refusal> parseHead(std::string_view text, const Limits& limits) {
    // The request line's length first: a connection reading the head in
    // pieces can tell it before the rest arrives, and the answer must not
    // depend on how the bytes came.
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.size() > limits.maxRequestLine) {
        return refuse(414, "request line longer than " + std::to_string(limits.maxRequestLine) + " bytes");
    }
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return refuse(400, "malformed HTTP request: a bare CR");
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    if (lines.empty()) return refuse(400, "malformed HTTP request: no request line");

    Head head;
    // METHOD SP target SP HTTP/1.x
    std::string_view rl = lines[0];
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(400, "malformed HTTP request line");
    }
    std::string_view method = rl.substr(0, sp1);
    std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = rl.substr(sp2 + 1);
    if (!isToken(method)) return refuse(400, "malformed HTTP request line");
    if (std::any_of(target.begin(), target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return refuse(400, "malformed request target: send a path starting with \"/\"");
    }
    // The absolute form (what a client sends to a proxy) must be accepted
    // too: its path is the target, and its authority stands in for Host,
    // which must still be there and valid.
    if (auto scheme = absoluteScheme(target)) {
        target.remove_prefix(scheme);
        size_t end = std::min(target.find('/'), target.find('?'));
        std::string_view authority = target.substr(0, end);
        if (authority.empty() || authority.find('@') != std::string_view::npos || !validHost(authority)) {
            return refuse(400, "malformed request target: invalid authority in an absolute URI");
        }
        target.remove_prefix(authority.size());
        head.authority = std::string(authority);
        if (target.empty() || target[0] == '?') head.path = "/";
    } else if (target.empty() || target[0] != '/') {
        return refuse(400, "malformed request target: send a path starting with \"/\"");
    }
    // A later minor version of 1 is read as 1.1, the highest this server
    // speaks; another major version is one it does not speak at all.
    if (!isVersion(version)) return refuse(400, "malformed HTTP version (send HTTP/1.1)");
    if (version[5] != '1') return refuse(505, "unsupported HTTP version (use HTTP/1.1)");
    const bool http10 = version == "HTTP/1.0";
    head.http10 = http10;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (path.size() > limits.maxPath) {
        return refuse(414, "request path longer than " + std::to_string(limits.maxPath) + " bytes");
    }
    head.method = std::string(method);
    head.path += path;
    if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));

    if (lines.size() - 1 > limits.maxHeaders) {
        return refuse(431, "too many header fields (at most " + std::to_string(limits.maxHeaders) + ")");
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        if (auto problem = fieldProblem(line)) return std::unexpected(*problem);
        size_t colon = line.find(':');
        std::string_view value = trimOws(line.substr(colon + 1));
        head.headers.push_back({asciiLower(line.substr(0, colon)), std::string(value)});
    }

    std::optional<uint64_t> length;
    bool hasTransferEncoding = false;
    std::vector<std::string> codings;
    std::vector<std::string> connection;
    int hosts = 0;
    for (const auto& h : head.headers) {
        if (h.name == "content-length") {
            // "5, 5" and repeated equal fields are one length; two different
            // ones are the request smuggling pattern. Every field must hold
            // a number: an empty one or an empty element ("5,,5", "5,") is
            // as invalid as a word, whatever the fields around it say.
            for (auto e : qm::split(h.value, ',')) {
                auto n = qm::parseDecimal(trimOws(e), 18);
                if (!n) return refuse(400, "invalid Content-Length");
                if (length && *length != *n) return refuse(400, "conflicting Content-Length headers");
                length = n;
            }
        } else if (h.name == "host") {
            ++hosts;
            if (!validHost(h.value)) return refuse(400, "invalid Host header");
        } else if (h.name == "transfer-encoding") {
            hasTransferEncoding = true;
            for (auto e : elements(h.value)) codings.push_back(asciiLower(e));
        } else if (h.name == "content-encoding") {
            for (auto e : elements(h.value)) {
                std::string c = asciiLower(e);
                if (c == "identity") continue;
                if (head.coding != Head::Coding::identity) {
                    return refuse(415, "unsupported Content-Encoding: send one of gzip, deflate");
                }
                if (c == "gzip" || c == "x-gzip") {
                    head.coding = Head::Coding::gzip;
                } else if (c == "deflate") {
                    head.coding = Head::Coding::deflate;
                } else {
                    return refuse(415, "unsupported Content-Encoding: send one of gzip, deflate");
                }
            }
        } else if (h.name == "connection") {
            for (auto e : elements(h.value)) connection.push_back(asciiLower(e));
        } else if (h.name == "expect") {
            head.expectContinue = !http10 && asciiLower(h.value) == "100-continue";
        } else if (h.name == "accept-encoding") {
            head.acceptsGzip = head.acceptsGzip || takesGzip(h.value);
        }
    }
    // The authority of every HTTP/1.1 request is its one Host field; with
    // none or two, two hops could each see a different one.
    if (hosts > 1) return refuse(400, "more than one Host header");
    if (hosts == 0 && !http10) return refuse(400, "missing Host header (HTTP/1.1 requires one)");
    if (hasTransferEncoding) {
        if (length) return refuse(400, "conflicting lengths: both Content-Length and Transfer-Encoding");
        if (http10 || codings != std::vector<std::string>{"chunked"}) {
            return refuse(400, "unsupported Transfer-Encoding: only chunked is accepted");
        }
        head.framing = Head::Framing::chunked;
    } else if (length) {
        if (*length > limits.maxBody) return refuse(413, tooLarge(limits));
        head.framing = *length ? Head::Framing::length : Head::Framing::none;
        head.length = *length;
    }
    auto has = [&](const char* token) {
        return std::find(connection.begin(), connection.end(), token) != connection.end();
    };
    head.keepAlive = http10 ? has("keep-alive") : !has("close");
    return head;
}

}  // namespace sandbox::http
