// The sandbox's HTTP connection against a small model of HTTP/1.1 message
// framing written apart from it. The input is the bytes a client sends on
// one connection. Every request is either refused (one 4xx or 5xx reply,
// then the connection closes and reads no more) or handed to the handler
// with exactly the method, target, fields and body the model reads; each
// request gets one reply; splitting the bytes into other reads changes
// nothing; and what the connection holds while waiting for a line end stays
// within the head's limit.
//
// The model follows the framing rules as the server's README states them:
// CRLF or LF line ends and no other CR; a request line of METHOD SP
// origin-form SP HTTP/1.0|1.1; fields name ":" OWS value OWS with no
// obs-fold and no control characters; one valid Host (HTTP/1.1 needs it);
// Content-Length a list of equal numbers; Transfer-Encoding exactly
// "chunked" and never with Content-Length; chunk sizes in hex with ignored
// extensions; trailer fields like header fields. Requests with a content
// coding end the comparison (the gzip tests cover codings); later bytes
// are still fed, for the split and bound checks.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "sandbox/http/connection.hpp"

namespace {

using namespace sandbox::http;

// Small limits, so the inputs reach them.
Limits fuzzLimits() {
    Limits l;
    l.maxRequestLine = 200;
    l.maxPath = 100;
    l.maxHead = 400;
    l.maxHeaders = 8;
    l.maxBody = 300;
    return l;
}
const Limits kLimits = fuzzLimits();
constexpr size_t kMaxSizeLine = 1024;  // a chunk-size line, as the server has it

struct Seen {
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const Seen&) const = default;
};

std::string describe(const Seen& s) {
    std::string out = s.method + " " + s.path + "?" + s.query + " |";
    for (const auto& [n, v] : s.fields) out += " " + n + "=" + v + ";";
    return out + " body " + std::to_string(s.body.size()) + ":" + s.body;
}

// ---- the model --------------------------------------------------------------

bool tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}
bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tchar(c); });
}
bool ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}
std::string_view ows(std::string_view s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}
std::vector<std::string_view> commaList(std::string_view v, bool keepEmpty) {
    std::vector<std::string_view> out;
    while (true) {
        size_t c = v.find(',');
        std::string_view e = ows(v.substr(0, c));
        if (keepEmpty || !e.empty()) out.push_back(e);
        if (c == std::string_view::npos) return out;
        v.remove_prefix(c + 1);
    }
}
bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool digits(std::string_view s, size_t most) {
    return !s.empty() && s.size() <= most &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// uri-host [":" *DIGIT]; uri-host = "[" hex, ":" and "." "]" / reg-name.
bool hostValue(std::string_view v) {
    std::string_view port;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : v.substr(1, close - 1)) {
            if (!hexdig(c) && c != ':' && c != '.') return false;
        }
        port = v.substr(close + 1);
    } else {
        size_t colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
        for (size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c == '%') {
                if (i + 2 >= name.size() || !hexdig(name[i + 1]) || !hexdig(name[i + 2])) return false;
                i += 2;
            } else if (!(std::isalnum(static_cast<unsigned char>(c)) ||
                         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos)) {
                return false;
            }
        }
    }
    if (port.empty()) return true;
    return port[0] == ':' && (port.size() == 1 || digits(port.substr(1), 1000));
}

// Reads one line from `in` at `at`: up to LF, its CR dropped. Nothing when
// no LF is there yet; `bad` when a CR stands elsewhere.
struct Line {
    std::string_view text;
    size_t next = 0;  // just past the LF
    bool bad = false;
};
std::optional<Line> lineAt(std::string_view in, size_t at) {
    size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    Line l{in.substr(at, lf - at), lf + 1};
    if (!l.text.empty() && l.text.back() == '\r') l.text.remove_suffix(1);
    l.bad = l.text.find('\r') != std::string_view::npos;
    return l;
}

bool fieldLine(std::string_view line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return false;
    std::string_view v = line.substr(colon + 1);
    return std::none_of(v.begin(), v.end(), [](char c) { return ctl(static_cast<unsigned char>(c)); });
}

struct Model {
    std::vector<Seen> requests;
    enum class End { clean, refused, coded, closed } end = End::clean;
    // clean: only blank lines follow the last request. refused: the bytes
    // after the last request are refused or never complete. coded: a
    // content coding; nothing is predicted from there. closed: the last
    // request asked to close the connection.
};

Model model(std::string_view in) {
    Model m;
    size_t at = 0;
    auto refused = [&] {
        m.end = Model::End::refused;
        return m;
    };
    while (true) {
        while (true) {
            if (in.substr(at, 1) == "\n") {
                at += 1;
            } else if (in.substr(at, 2) == "\r\n") {
                at += 2;
            } else {
                break;
            }
        }
        if (at == in.size()) return m;
        const size_t start = at;
        std::vector<std::string_view> lines;
        while (true) {
            auto l = lineAt(in, at);
            if (!l) return refused();  // never complete (the peer closes)
            if (l->bad) return refused();
            at = l->next;
            if (at - start > kLimits.maxHead) return refused();
            if (l->text.empty()) break;
            lines.push_back(l->text);
        }
        // The request line.
        std::string_view rl = lines[0];
        if (rl.size() > kLimits.maxRequestLine) return refused();
        size_t a = rl.find(' '), b = a == std::string_view::npos ? a : rl.find(' ', a + 1);
        if (b == std::string_view::npos || rl.find(' ', b + 1) != std::string_view::npos) return refused();
        Seen s;
        s.method = rl.substr(0, a);
        std::string_view target = rl.substr(a + 1, b - a - 1), version = rl.substr(b + 1);
        if (!token(s.method) || target.empty() || target[0] != '/') return refused();
        for (unsigned char c : target) {
            if (c <= 0x20 || c == 0x7f) return refused();
        }
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused();
        const bool http10 = version == "HTTP/1.0";
        size_t q = target.find('?');
        s.path = target.substr(0, q);
        if (q != std::string_view::npos) s.query = target.substr(q + 1);
        if (s.path.size() > kLimits.maxPath) return refused();
        // The fields.
        if (lines.size() - 1 > kLimits.maxHeaders) return refused();
        for (size_t i = 1; i < lines.size(); ++i) {
            if (!fieldLine(lines[i])) return refused();
            size_t colon = lines[i].find(':');
            s.fields.emplace_back(lowered(lines[i].substr(0, colon)), std::string(ows(lines[i].substr(colon + 1))));
        }
        int hosts = 0;
        std::optional<uint64_t> length;
        bool te = false, coded = false;
        std::vector<std::string> codings, connection;
        for (const auto& [name, value] : s.fields) {
            if (name == "host") {
                ++hosts;
                if (!hostValue(value)) return refused();
            } else if (name == "content-length") {
                for (auto e : commaList(value, true)) {
                    if (!digits(e, 18)) return refused();
                    uint64_t n = std::stoull(std::string(e));
                    if (length && *length != n) return refused();
                    length = n;
                }
            } else if (name == "transfer-encoding") {
                te = true;
                for (auto e : commaList(value, false)) codings.push_back(lowered(e));
            } else if (name == "content-encoding") {
                for (auto e : commaList(value, false)) coded = coded || lowered(e) != "identity";
            } else if (name == "connection") {
                for (auto e : commaList(value, false)) connection.push_back(lowered(e));
            }
        }
        if (hosts > 1 || (hosts == 0 && !http10)) return refused();
        if (te && (length || http10 || codings != std::vector<std::string>{"chunked"})) return refused();
        if (length && *length > kLimits.maxBody) return refused();
        if (coded) {
            m.end = Model::End::coded;
            return m;
        }
        // The body.
        if (te) {
            size_t trailerBytes = 0, trailerFields = 0;
            while (true) {
                auto l = lineAt(in, at);
                if (!l) return refused();
                if (l->bad || l->text.size() > kMaxSizeLine) return refused();
                at = l->next;
                std::string_view t = l->text;
                size_t n = 0;
                while (n < t.size() && hexdig(t[n])) ++n;
                if (n == 0 || n > 15) return refused();
                std::string_view ext = t.substr(n);
                size_t p = ext.find_first_not_of(" \t");
                if (p != std::string_view::npos && ext[p] != ';') return refused();
                if (std::any_of(ext.begin(), ext.end(), [](char c) { return ctl(static_cast<unsigned char>(c)); })) {
                    return refused();
                }
                uint64_t size = std::stoull(std::string(t.substr(0, n)), nullptr, 16);
                if (s.body.size() + size > kLimits.maxBody) return refused();
                if (size == 0) break;
                if (in.size() - at < size) return refused();
                s.body.append(in.substr(at, size));
                at += size;
                if (at < in.size() && in[at] == '\n') {
                    at += 1;
                } else if (in.substr(at, 2) == "\r\n") {
                    at += 2;
                } else {
                    return refused();
                }
            }
            while (true) {
                auto l = lineAt(in, at);
                if (!l || l->bad) return refused();
                at = l->next;
                if (l->text.empty()) break;
                trailerBytes += l->text.size();
                if (++trailerFields > kLimits.maxHeaders || trailerBytes > kLimits.maxHead || !fieldLine(l->text)) {
                    return refused();
                }
            }
        } else if (length) {
            if (in.size() - at < *length) return refused();
            s.body = in.substr(at, *length);
            at += *length;
        }
        m.requests.push_back(std::move(s));
        auto has = [&](const char* t) {
            return std::find(connection.begin(), connection.end(), t) != connection.end();
        };
        if (http10 ? !has("keep-alive") : has("close")) {
            m.end = Model::End::closed;
            return m;
        }
    }
}

// ---- the connection under test ---------------------------------------------

struct Reply {
    int status = 0;
    bool close = false;
};

struct Run {
    std::vector<Seen> seen;
    std::vector<Reply> replies;
    std::string out;  // everything sent, interim replies left out
    bool closing = false;
};

// Feeds `in` in reads of the sizes `pieces` gives in turn, then ends the input.
Run run(std::string_view in, const std::vector<size_t>& pieces) {
    Run r;
    Handler handler = [&r](const Request& req) {
        Seen s{req.method, req.path, req.query, req.body, {}};
        for (const auto& h : req.headers) s.fields.emplace_back(h.name, h.value);
        r.seen.push_back(std::move(s));
        Response res;
        res.contentType = "text/plain";
        return res;
    };
    Logger log;
    Connection conn("fuzz", kLimits, handler, log, 0);
    // Sends what is pending and, as the server does in turns, reads the
    // requests that wait behind it.
    auto drain = [&] {
        while (!conn.pending().empty() || conn.waiting()) {
            if (conn.pending().empty()) {
                conn.resume(0);
                continue;
            }
            r.out += conn.pending();
            conn.sent(conn.pending().size(), 0);
        }
        // A head, or a chunk-size line with its CR, or a trailer.
        QM_CHECK(conn.held() <= std::max(kLimits.maxHead, kMaxSizeLine + 1), std::to_string(conn.held()));
    };
    size_t at = 0;
    for (size_t i = 0; at < in.size(); ++i) {
        size_t n = std::min(in.size() - at, pieces.empty() ? in.size() : pieces[i % pieces.size()]);
        conn.received(in.substr(at, n), 0);
        at += n;
        drain();
    }
    conn.peerClosed(0);
    drain();
    r.closing = conn.closing();
    // The replies: interim ones dropped, each reply's length read.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string rest = r.out, kept;
    while (!rest.empty()) {
        if (rest.starts_with(interim)) {
            rest.erase(0, interim.size());
            continue;
        }
        size_t end = rest.find("\r\n\r\n");
        QM_CHECK(rest.starts_with("HTTP/1.1 ") && end != std::string::npos, rest);
        std::string head = rest.substr(0, end + 4);
        size_t cl = head.find("\r\nContent-Length: ");
        QM_CHECK(cl != std::string::npos, head);
        size_t len = std::stoul(head.substr(cl + 18));
        r.replies.push_back(
            {std::stoi(head.substr(9, 3)), head.find("\r\nConnection: close\r\n") != std::string::npos});
        kept += rest.substr(0, end + 4 + len);
        rest.erase(0, std::min(rest.size(), end + 4 + len));
    }
    r.out = kept;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the reads of the split run; the rest is sent.
    const uint8_t seed = data[0];
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    Run whole = run(in, {});
    std::vector<size_t> pieces = {size_t(seed % 7) + 1, size_t(seed / 7 % 13) + 1, 1, size_t(seed % 61) + 2};
    Run split = run(in, pieces);
    QM_CHECK(split.out == whole.out, split.out + "\n-- in one read --\n" + whole.out);
    QM_CHECK(split.seen == whole.seen, in);
    if (in.size() <= 2048) {
        Run bytes = run(in, {1});
        QM_CHECK(bytes.out == whole.out, bytes.out + "\n-- in one read --\n" + whole.out);
    }

    // One reply per request, and the connection closed after the last.
    QM_CHECK(whole.closing, in);
    QM_CHECK(whole.replies.size() == whole.seen.size() || whole.replies.size() == whole.seen.size() + 1, in);
    for (size_t i = 0; i + 1 < whole.replies.size(); ++i) QM_CHECK(!whole.replies[i].close, in);
    for (size_t i = 0; i < whole.seen.size(); ++i) QM_CHECK(whole.replies[i].status == 200, in);
    const bool refusedLast = whole.replies.size() > whole.seen.size();
    if (refusedLast) {
        QM_CHECK(whole.replies.back().status >= 400 && whole.replies.back().close, in);
    }

    Model m = model(in);
    if (m.end == Model::End::coded) {
        // Up to the coded request, the same requests.
        QM_CHECK(whole.seen.size() >= m.requests.size(), in);
        for (size_t i = 0; i < m.requests.size(); ++i)
            QM_CHECK(whole.seen[i] == m.requests[i], describe(whole.seen[i]));
        return 0;
    }
    QM_CHECK(whole.seen.size() == m.requests.size(), "model " + std::to_string(m.requests.size()) + " served " +
                                                         std::to_string(whole.seen.size()) + ": " + std::string(in));
    for (size_t i = 0; i < m.requests.size(); ++i) {
        QM_CHECK(whole.seen[i] == m.requests[i], describe(whole.seen[i]) + " model: " + describe(m.requests[i]));
    }
    QM_CHECK(refusedLast == (m.end == Model::End::refused), in);
    if (m.end == Model::End::closed) QM_CHECK(whole.replies.back().close, in);
    return 0;
}
