// QUILLMAST_DEBUG against the real binary: each run is made with the
// variable unset, empty and "0" (all alike) and set; the set run has the
// same stdout, exit status and other stderr lines, plus "debug: " lines that
// match the case's patterns in order and never hold the key in any form.
// (HTTP/2 through nginx and a real proxy are in tests/integration.)
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "support/certs.hpp"

namespace qmtest {
namespace {

// The key of every run: a space, a slash, a plus and a non-ASCII letter, so
// that each way of encoding it differs.
const std::string kKey = "qm s3cr3t/k\xE2\x82\xACy+x";

// Percent-encodes each byte outside the unreserved set as two hex digits. With upper-case digits
// the key becomes "qm%20s3cr3t%2Fk%E2%82%ACy%2Bx"; lower turns %2F into %2f, and keepSlashPlus
// leaves "/" and "+" bare. A space is %20 in each variant, not "+".
std::string encoded(const std::string& s, bool lower, bool keepSlashPlus) {
    const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: the key holds bytes above 0x7F, and a negative char would be
    // undefined for isalnum and a negative index into hex below.
    for (unsigned char c : s) {
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                     (keepSlashPlus && (c == '/' || c == '+'));
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half comes first: 0xE2 gives 14 and then 2, so "%E2".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Standard base64 with padding, three bytes to four characters. "u:q" is 0x753A71, which splits
// into 29, 19, 41 and 49 and gives "dTpx". Empty input gives an empty string.
std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        // Bytes missing from the last group count as zero bits, so that the shifts below still
        // work on 24 bits.
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        // A group of one byte ends in "==", one of two bytes in "=". "u:" and the key make 19
        // bytes, six full groups and one byte, so that form ends in "==".
        out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[n & 63] : '=';
    }
    return out;
}

// Every form the key could take in a line.
std::vector<std::string> keyForms() {
    // The base64 form is what Basic credentials for a user "u" look like, the user of the proxy
    // case below. The bare "s3cr3t" has only letters and digits, so percent-encoding leaves it as
    // it is, and it also catches a key that was only partly replaced.
    return {kKey,
            encoded(kKey, false, false),
            encoded(kKey, true, false),
            encoded(kKey, false, true),
            encoded(kKey, true, true),
            base64("u:" + kKey),
            "s3cr3t"};
}

// Splits at line feeds and drops them. A final line feed adds no empty line, a last line without
// one is kept, and empty lines between count: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// One row of a test table: a command line, its environment and what the trace must show. check()
// adds the key and QUILLMAST_DEBUG itself, so a row leaves them out.
struct Traced {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    // Regexes that debug lines must match, in this order; one that begins
    // with "!" must match no line between the matches around it.
    std::vector<std::string> patterns;
};

// Fixture for the table tests. A test scripts the servers first and then calls check(), which runs
// each row several times against the same servers, so a script must give the same answer each
// time. matchInOrder() then judges the debug lines of the last run.
class DebugTrace : public Commands {
protected:
    // Must stay declared before tls, whose initializer takes its options from here: members are
    // built in the order of their declaration.
    TestCerts certs{{"127.0.0.1"}};
    FakeServer other;                           // a second host: localhost
    FakeServer tls{certs.serverOptions()};      // https, offering http/1.1 only

    std::string otherUrl() const { return "http://localhost:" + std::to_string(other.port()); }

    // The run without the variable is the baseline that the other three are compared with. Most
    // checks are EXPECTs, so one failing row doesn't hide the next.
    void check(const std::vector<Traced>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto run = [&](const std::optional<std::string>& debug) {
                EnvChanges env = c.env;
                // emplace keeps a value that is already there, so a row could bring its own key,
                // while the next line overwrites whatever the row says about QUILLMAST_DEBUG. Both
                // change a copy, so no run affects another.
                env.emplace("QUILLMAST_API_KEY", kKey);
                env["QUILLMAST_DEBUG"] = debug;
                return sb.run(c.args, env);
            };
            const RunResult off = run(std::nullopt);
            for (const char* same : {"", "0"}) {
                const RunResult r = run(same);
                EXPECT_EQ(r.out, off.out) << "QUILLMAST_DEBUG=" << same;
                EXPECT_EQ(r.err, off.err) << "QUILLMAST_DEBUG=" << same;
                EXPECT_EQ(r.exitCode, off.exitCode) << "QUILLMAST_DEBUG=" << same;
            }
            const RunResult on = run("1");
            EXPECT_EQ(on.out, off.out);
            EXPECT_EQ(on.exitCode, off.exitCode);
            // linesOf() forgets whether the last line ended in a line feed, and the loop below
            // adds one to each line, so a lost final line feed would go unnoticed without this
            // check. A failure here leaves check() and skips the remaining rows.
            ASSERT_TRUE(on.err.empty() || on.err.back() == '\n');
            std::string rest;
            std::vector<std::string> debug;
            for (const auto& l : linesOf(on.err)) {
                // Only the prefix tells the two kinds apart. Their order relative to each other is
                // lost here, so where the trace stands among the other lines is not checked.
                if (l.starts_with("debug: ")) debug.push_back(l);
                else rest += l + "\n";
            }
            EXPECT_EQ(rest, off.err) << "the other lines of stderr stay as they were";
            // Looks at all debug lines, also those that no pattern of the row mentions.
            for (const auto& l : debug) {
                for (const auto& form : keyForms()) {
                    EXPECT_EQ(l.find(form), std::string::npos) << "the key (" << form << ") in: " << l;
                }
            }
            matchInOrder(debug, c.patterns);
        }
    }

    static void matchInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
        // The first line not yet used up by a match.
        size_t at = 0;
        std::vector<std::string> forbidden;
        auto checkForbidden = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                for (const auto& f : forbidden) {
                    // regex_search finds a forbidden pattern anywhere in a line, whereas a
                    // required pattern must match the whole line.
                    EXPECT_FALSE(std::regex_search(lines[i], std::regex(f))) << "unexpected: " << lines[i];
                }
            }
        };
        for (const auto& p : patterns) {
            // Only remembered for now: the range to search is known once the next required pattern
            // has found its line.
            if (p.starts_with("!")) {
                forbidden.push_back(p.substr(1));
                continue;
            }
            const std::regex re(p);
            size_t i = at;
            while (i < lines.size() && !std::regex_match(lines[i], re)) ++i;
            // Later patterns have no place to start from after a miss, so the whole trace is
            // printed once and the walk ends.
            if (i == lines.size()) {
                std::string all;
                for (const auto& l : lines) all += "  " + l + "\n";
                ADD_FAILURE() << "no line after line " << at << " matches " << p << "\n" << all;
                return;
            }
            // The matched line itself is outside the range. The list is then cleared, so a "!"
            // pattern holds for one gap only.
            checkForbidden(at, i);
            forbidden.clear();
            at = i + 1;
        }
        // A "!" pattern at the end of the list covers the rest of the trace, as in the row for an
        // untrusted certificate, where no request line may follow "no reply".
        checkForbidden(at, lines.size());
    }
};

// Its length is used in the patterns too: sent plain, the byte counts on the wire and decoded are
// both equal to it; gzipped, only the decoded one is checked against it.
const std::string kWhoami = R"({"data":{"account_id":1,"kind":"ci","role":"r","deploy_env_scope":"all"}})";
// Times differ from run to run, so only their form is checked. "TLS none" makes this fit plain
// HTTP only; the TLS test spells out its own line.
const std::string kTimes =
    R"(debug: time from the start: name lookup [0-9.]+ ms, connect [0-9.]+ ms, TLS none, first byte [0-9.]+ ms, total [0-9.]+ ms)";

// The rows share one server and choose a script by the path prefix in QUILLMAST_SERVER: /zipped,
// /gone, /same and /hop each stand before the usual /api/v1/whoami.
TEST_F(DebugTrace, PlainHttpRedirectsAndProxies) {
    const std::string port = std::to_string(server.port());
    server.on("GET", "/api/v1/whoami", json(200, kWhoami));
    Reply zipped = json(200, kWhoami);
    zipped.gzip = true;
    server.on("GET", "/zipped/api/v1/whoami", zipped);
    scriptShop();
    server.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":88,"state":"queued"}})"));
    server.on("GET", "/api/v1/deployments/88", state("queued"));
    // An absolute target on the other server, reached by the name localhost: the row expects a new
    // connection there and no Authorization header.
    server.on("GET", "/hop/api/v1/whoami", redirect(302, otherUrl() + "/api/v1/whoami"));
    other.on("GET", "/api/v1/whoami", json(200, kWhoami));
    // A target with only a path drops the /same prefix and lands on the plain whoami script of
    // this server, so the connection can be reused.
    server.on("GET", "/same/api/v1/whoami", redirect(307, "/api/v1/whoami"));
    // Here the server plays the proxy: a client sends a proxy the full URL in the request line, so
    // the script is found under that URL. Names under .invalid don't resolve, so a direct request
    // could not succeed.
    server.on("GET", "http://quillmast.invalid/api/v1/whoami", json(200, kWhoami));
    // A failure status puts an error line on stderr, which gives the comparison of the other lines
    // something to compare.
    server.on("GET", "/gone/api/v1/whoami", json(503, R"({"error":"down for \u001b[31mmaintenance"})"));

    // clang-format off
    check({
        {"one GET over plain HTTP",
         {"whoami"},
         {{"QUILLMAST_SERVER", server.url()}},
         {R"(debug: request GET http://127\.0\.0\.1:)" + port + "/api/v1/whoami",
          R"(debug: proxy: none, direct \(loopback host\))",
          "debug: request body: none",
          R"(debug: connection: new, peer 127\.0\.0\.1 port )" + port,
          R"(debug: > GET /api/v1/whoami HTTP/1\.1)",
          R"(debug: > Host: 127\.0\.0\.1:)" + port,
          "debug: > Accept-Encoding: gzip",
          "debug: > Authorization: Bearer <redacted>",
          "debug: > Content-Type: application/json",
          R"(debug: < HTTP/1\.1 200 OK)",
          "debug: < Content-Type: application/json",
          "debug: reply: status 200, body " + std::to_string(kWhoami.size()) + " bytes on the wire, " +
              std::to_string(kWhoami.size()) + " decoded",
          kTimes}},
        {"a gzip reply: its size on the wire and decoded",
         {"whoami"},
         {{"QUILLMAST_SERVER", server.url() + "/zipped"}},
         {"debug: < Content-Encoding: gzip",
          R"(debug: reply: status 200, body \d+ bytes on the wire, )" + std::to_string(kWhoami.size()) +
              " decoded"}},
        {"a POST on a connection of its own, the reused connection of the other requests",
         {"deploy", "shop", "prod"},
         {{"QUILLMAST_SERVER", server.url()}},
         {"debug: request GET .*/api/v1/projects", "debug: connection: new, .*",
          "debug: request GET .*/api/v1/projects/12", "debug: connection: reused, peer 127\\.0\\.0\\.1 port " + port,
          "debug: request POST .*/api/v1/deployments", "debug: request body: 40 bytes",
          "debug: connection: new, .*", "debug: > POST /api/v1/deployments HTTP/1\\.1",
          "debug: > Content-Length: 40", "debug: < HTTP/1\\.1 201 Created",
          "debug: request GET .*/api/v1/deployments/88", "debug: connection: reused, .*"}},
        {"a failure status: the trace comes before the error line",
         {"whoami"},
         {{"QUILLMAST_SERVER", server.url() + "/gone"}},
         {"debug: < HTTP/1\\.1 503 .*", "debug: reply: status 503, .*", kTimes}},
        {"a redirect to the same host keeps Authorization",
         {"whoami"},
         {{"QUILLMAST_SERVER", server.url() + "/same"}},
         {R"(debug: < HTTP/1\.1 307 .*)",
          R"(debug: < Location: /api/v1/whoami)",
          R"(debug: redirect 307 to http://127\.0\.0\.1:\d+/api/v1/whoami: Authorization follows \(same host\))",
          R"(debug: request GET http://127\.0\.0\.1:\d+/api/v1/whoami \(request 2\))", "debug: connection: reused, .*",
          "debug: > Authorization: Bearer <redacted>", R"(debug: < HTTP/1\.1 200 OK)"}},
        {"a redirect across hosts drops Authorization",
         {"whoami"},
         {{"QUILLMAST_SERVER", server.url() + "/hop"}},
         {R"(debug: < HTTP/1\.1 302 .*)",
          R"(debug: redirect 302 to http://localhost:\d+/api/v1/whoami: Authorization dropped \(another host\))",
          R"(debug: request GET http://localhost:\d+/api/v1/whoami \(request 2\))",
          R"(debug: proxy: none, direct \(loopback host\))", "debug: connection: new, .*",
          R"(debug: > Host: localhost:\d+)", "!debug: > Authorization", R"(debug: < HTTP/1\.1 200 OK)"}},
        {"through a proxy with a password",
         {"whoami"},
         {{"QUILLMAST_SERVER", "http://quillmast.invalid"},
          {"HTTP_PROXY", "http://u:" + encoded(kKey, false, false) + "@127.0.0.1:" + port}},
         {"debug: request GET http://quillmast\\.invalid/api/v1/whoami",
          R"(debug: proxy: http://u:<redacted>@127\.0\.0\.1:)" + port + R"( \(HTTP_PROXY\))",
          R"(debug: connection: new, peer 127\.0\.0\.1 port )" + port + R"( \(the proxy\))",
          R"(debug: > GET http://quillmast\.invalid/api/v1/whoami HTTP/1\.1)",
          "debug: > Proxy-Authorization: Basic <redacted>", R"(debug: < HTTP/1\.1 200 OK)"}},
    });
    // clang-format on
}

// The rows differ in SSL_CERT_FILE. With the test CA the handshake succeeds and the trace
// describes it; without it the certificate is refused, and no request line may appear, since
// nothing was sent.
TEST_F(DebugTrace, TlsConnection) {
    tls.on("GET", "/api/v1/whoami", json(200, kWhoami));
    tls.on("GET", "/api/v1/projects", json(200, R"({"data":[]})"));
    // clang-format off
    check({
        {"TLS version, protocol and certificate",
         {"whoami"},
         {{"QUILLMAST_SERVER", tls.url()}, {"SSL_CERT_FILE", certs.caFile}},
         {"debug: request GET https://127\\.0\\.0\\.1:\\d+/api/v1/whoami", "debug: connection: new, .*",
          R"(debug: TLS: TLSv1\.[23], application protocol http/1\.1)",
          R"(debug: certificate: subject "CN ?= ?127\.0\.0\.1", issuer "CN ?= ?quillmast test CA", expires .* GMT)",
          "debug: > GET /api/v1/whoami HTTP/1\\.1",
          R"(debug: time from the start: name lookup [0-9.]+ ms, connect [0-9.]+ ms, TLS [0-9.]+ ms, first byte [0-9.]+ ms, total [0-9.]+ ms)"}},
        {"an untrusted certificate: no reply",
         {"whoami"},
         {{"QUILLMAST_SERVER", tls.url()}},
         {"debug: request GET https://.*", "debug: no reply: .*certificate.*", "!debug: >"}},
    });
    // clang-format on
}

// The key where a server or a user may put it: the Authorization header
// (every run), a server URL's userinfo, a redirect target's query in three
// encodings, reply headers raw and encoded, and a proxy's password (above).
TEST_F(DebugTrace, TheKeyNeverShows) {
    // The run takes three requests: whoami redirects to /next on the same host, which redirects to
    // /last on the other one. The first target has lower-case hex digits, a form that a search for
    // the upper-case one alone would miss.
    Reply first = redirect(302, "/next?k=" + encoded(kKey, true, false));
    // The raw key, non-ASCII bytes included, comes back as a header value, and the next header
    // holds it percent-encoded.
    first.headers.push_back({"X-Echo", kKey});
    first.headers.push_back({"X-Echo-Encoded", encoded(kKey, false, false)});
    server.on("GET", "/api/v1/whoami", first);
    // The script's target includes the query exactly as the redirect wrote it, so the client has
    // to send the real key on while the trace shows it redacted.
    server.on("GET", "/next?k=" + encoded(kKey, true, false),
              redirect(302, otherUrl() + "/last?k=" + encoded(kKey, false, true)));
    // The third encoding: "/" and "+" stand bare, as a query allows, and the rest is escaped.
    other.on("GET", "/last?k=" + encoded(kKey, false, true), json(200, kWhoami));
    // The key must be encoded here, since a bare "/" would end the host part of the URL. The /next
    // redirect has only a path, so its resolved URL keeps this userinfo, and the pattern for that
    // line expects it redacted again.
    const std::string userinfo = "http://u:" + encoded(kKey, false, false) +
                                 "@127.0.0.1:" + std::to_string(server.port());
    // clang-format off
    check({
        {"in the URL, redirect targets and reply headers",
         {"whoami"},
         {{"QUILLMAST_SERVER", userinfo}},
         {"debug: request GET http://u:<redacted>@127\\.0\\.0\\.1:\\d+/api/v1/whoami",
          "debug: > Authorization: Bearer <redacted>", "debug: < Location: /next\\?k=<redacted>",
          "debug: < X-Echo: <redacted>", "debug: < X-Echo-Encoded: <redacted>",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two pieces
          "debug: redirect 302 to http://u:<redacted>@127\\.0\\.0\\.1:\\d+/next\\?k=<redacted>: "
          "Authorization follows \\(same host\\)",
          "debug: > GET /next\\?k=<redacted> HTTP/1\\.1",
          "debug: redirect 302 to http://localhost:\\d+/last\\?k=<redacted>: Authorization dropped .*",
          "debug: reply: status 200, .*"}},
    });
    // clang-format on
}

}  // namespace
}  // namespace qmtest
