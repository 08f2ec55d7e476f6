// A hostile or broken server against the real binary: terminal escapes in
// every kind of server text, ids that try to leave their path segment,
// bodies that inflate or never end, and headers that never stop. Each case
// states the exact output, error text and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "support/certs.hpp"

namespace qmtest {
namespace {

using namespace std::string_literals;

struct Hostile {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::vector<std::string> args;
    std::string out, err;  // "{url}" in err stands for the server's URL
    int exitCode;
    std::vector<std::string> targets = {};  // when given: the exact request targets, in order
};

std::string fill(std::string text, const std::string& url) {
    for (size_t at; (at = text.find("{url}")) != std::string::npos;) text.replace(at, 5, url);
    return text;
}

class HostileServer : public Commands {
protected:
    void check(const std::vector<Hostile>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FakeServer s;
            c.script(s);
            RunResult r = sb.run(c.args, {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}});
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, fill(c.err, s.url()));
            EXPECT_EQ(r.exitCode, c.exitCode);
            if (!c.targets.empty()) {
                std::vector<std::string> got;
                for (const auto& q : s.requests()) got.push_back(q.target);
                EXPECT_EQ(got, c.targets);
            }
        }
    }
};

// A reply of exactly these bytes, the connection closed after them.
Reply rawReply(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
}

// A status with an endless chunked body.
Reply endless(int status) {
    Reply r;
    r.status = status;
    r.chunkedFill = -1;
    return r;
}

TEST_F(HostileServer, ControlCharactersInServerTextAreShownEscaped) {
    const std::string shop = R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})";
    const std::string detail = R"({"data":{"id":12,"slug":"sh\u001bop","environments":[{"id":4,"slug":"prod"}],)"
                               R"("releases":[{"id":31,"version":"v3\u009b2J"}]}})";
    // clang-format off
    check({
        {"raw error body: OSC title, colour, NUL",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami", json(500, "\x1b]0;pwned\x07\x1b[31m raw \0 nul"s));
         },
         {"whoami"}, "", "error: GET /api/v1/whoami → 500: \\x1b]0;pwned\\a\\x1b[31m raw \\x00 nul\n", 2},
        {"\"error\" text keeps its line breaks, escapes the rest",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/projects", json(404, R"({"error":"no\u001b[2J such\r\nproject\u0085\tat\r all"})"));
         },
         {"projects"}, "", "error: GET /api/v1/projects → 404: no\\x1b[2J such\r\nproject\\u0085\tat\\r all\n", 2},
        {"whoami texts",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami",
                  json(200, R"({"data":{"account_id":"1\u0007","kind":"deploy","role":"\u001b]0;title\u0007",)"
                            R"("deploy_env_scope":"all\u007f"}})"));
         },
         {"whoami"}, "account 1\\a · deploy key · role \\x1b]0;title\\a · envs all\\x7f\n", "", 0},
        {"columns are padded after escaping",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":3,"slug":"w\u001b","name":"\u001bc"}]})"));
         },
         {"projects"}, "w\\x1b" + std::string(19, ' ') + " #3     \\x1bc\n", "", 0},
        {"a state and a server-made id, on both streams",
         [&](FakeServer& s) {
             s.on("GET", "/api/v1/projects", json(200, shop));
             s.on("GET", "/api/v1/projects/12",
                  json(200, R"({"data":{"id":12,"slug":"shop","environments":[{"id":4,"slug":"prod"}],)"
                            R"("releases":[{"id":31,"version":"v3"}]}})"));
             s.on("POST", "/api/v1/deployments", json(201, R"({"data":{"id":"8\u001b[8m"}})"));
             s.on("GET", "/api/v1/deployments/8%1B%5B8m", json(200, R"({"data":{"state":"failed"}})"));
         },
         {"deploy", "shop", "prod"},
         "deployment #8\\x1b[8m queued: shop v3 → prod\ndeployment #8\\x1b[8m: failed\n",
         "✗ deployment #8\\x1b[8m failed\n", 1,
         {"/api/v1/projects", "/api/v1/projects/12", "/api/v1/deployments", "/api/v1/deployments/8%1B%5B8m"}},
        {"a server slug inside a lookup error",
         [&](FakeServer& s) {
             s.on("GET", "/api/v1/projects", json(200, shop));
             s.on("GET", "/api/v1/projects/12", json(200, detail));
         },
         {"deploy", "shop", "qa"}, "", "error: no environment \"qa\" in project sh\\x1bop\n", 2},
        {"status with a clearing state",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/deployments/7", json(200, R"({"data":{"state":"run\u001bcning"}})"));
         },
         {"status", "7"}, "deployment #7: run\\x1bcning\n", "", 0},
        {"log lines keep colours and lose every other sequence",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/deployments/7/logs?after=0",
                  json(200, R"({"data":[{"seq":1,"line":"\u001b[1;32mok\u001b[0m \u001b]52;c;ZXZpbA==\u0007"},)"
                            R"({"seq":2,"line":"\u001b[2J\u001b[Hgone\r"}]})"));
             s.on("GET", "/api/v1/deployments/7/logs?after=2", json(200, R"({"data":[]})"));
         },
         {"logs", "7"}, "\x1b[1;32mok\x1b[0m \\x1b]52;c;ZXZpbA==\\a\n\\x1b[2J\\x1b[Hgone\r\n", "", 0},
        {"JSON mode was already safe and stays as it was",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami", json(200, R"({"data":{"role":"\u001b]0;t\u0007"}})"));
         },
         {"--json", "whoami"}, "{\n  \"role\": \"\\u001b]0;t\\u0007\"\n}\n", "", 0},
    });
    // clang-format on
}

TEST_F(HostileServer, TypedIdsStayOneSegment) {
    auto succeeded = [](const std::string& target) {
        return [target](FakeServer& s) { s.on("GET", target, json(200, R"({"data":{"state":"succeeded"}})")); };
    };
    // clang-format off
    check({
        {"#", succeeded("/api/v1/deployments/a%23b"), {"status", "a#b"}, "deployment #a#b: succeeded\n", "", 0,
         {"/api/v1/deployments/a%23b"}},
        {"/ and ..", succeeded("/api/v1/deployments/x%2F..%2F7"), {"status", "x/../7"},
         "deployment #x/../7: succeeded\n", "", 0, {"/api/v1/deployments/x%2F..%2F7"}},
        {"..", succeeded("/api/v1/deployments/%2E%2E"), {"status", ".."}, "deployment #..: succeeded\n", "", 0,
         {"/api/v1/deployments/%2E%2E"}},
        {"? and an encoded slash", succeeded("/api/v1/deployments/1%3Fx=%252F"), {"status", "1?x=%2F"},
         "deployment #1?x=%2F: succeeded\n", "", 0, {"/api/v1/deployments/1%3Fx=%252F"}},
        {"logs ..", [](FakeServer&) {}, {"logs", ".."}, "",
         "error: GET /api/v1/deployments/%2E%2E/logs?after=0 → 404: unscripted GET "
         "/api/v1/deployments/%2E%2E/logs?after=0\n",
         2, {"/api/v1/deployments/%2E%2E/logs?after=0"}},
        {"a server's cursor stays one query value",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/deployments/7/logs?after=0",
                  json(200, R"({"data":[{"seq":"5&after=0#","line":"a"}]})"));
             s.on("GET", "/api/v1/deployments/7", json(200, R"({"data":{"state":"succeeded"}})"));
             s.on("GET", "/api/v1/deployments/7/logs?after=5%26after%3D0%23", json(200, R"({"data":[]})"));
         },
         {"logs", "7", "--follow"}, "a\n", "", 0,
         // The empty batch is asked for again a pause after the end.
         {"/api/v1/deployments/7/logs?after=0", "/api/v1/deployments/7",
          "/api/v1/deployments/7/logs?after=5%26after%3D0%23", "/api/v1/deployments/7/logs?after=5%26after%3D0%23"}},
        {"a redirect target is still resolved as a URL",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/deployments/..%2F7", redirect(302, "../../v2/./d/x/../7"));
             s.on("GET", "/api/v2/d/7", json(200, R"({"data":{"state":"succeeded"}})"));
         },
         {"status", "../7"}, "deployment #../7: succeeded\n", "", 0,
         {"/api/v1/deployments/..%2F7", "/api/v2/d/7"}},
        {"a control character in the server URL is quoted in the parse error", [](FakeServer&) {},
         {"--server", "http://h/k=v\nw", "status", "1"}, "",
         "error: parse \"http://h/k=v\\nw/api/v1/deployments/1\": invalid control character in URL\n", 2},
    });
    // clang-format on
}

TEST_F(HostileServer, RepliesThatCostTooMuchAreRefused) {
    static const std::string bomb = gzipOf("", '\0', size_t{300} << 20);
    const std::string bodyCap = "error: Get \"{url}/api/v1/whoami\": reply body larger than the limit of 256 MiB\n";
    const std::string headerCap = "error: Get \"{url}/api/v1/whoami\": reply header too large\n";
    // clang-format off
    check({
        {"a gzip body inflating to 300 MiB",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami",
                  rawReply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
         },
         {"whoami"}, "", bodyCap, 2},
        {"an endless chunked body",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami", endless(200));
         },
         {"whoami"}, "", bodyCap, 2},
        {"one header line of 200 KB",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami",
                  rawReply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') +
                           "\r\nContent-Length: 2\r\n\r\n{}"));
         },
         {"whoami"}, "", headerCap, 2},
        {"30,000 short header lines",
         [](FakeServer& s) {
             std::string raw = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 30'000; ++i) raw += "X-H" + std::to_string(i) + ": v\r\n";
             s.on("GET", "/api/v1/whoami", rawReply(raw + "Content-Length: 2\r\n\r\n{}"));
         },
         {"whoami"}, "", headerCap, 2},
    });
    // clang-format on
}

// A reply with a Content-Encoding of its own choosing and these body bytes.
Reply coded(int status, const std::string& coding, const std::string& body) {
    return rawReply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                    "Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
}

// What the transport takes from a reply: only the coding it asked for is
// undone, a body at the limit costs about the limit, a log line cannot
// leave the terminal's attributes set, and the key never goes in clear text.
TEST_F(HostileServer, TheTransportTakesOnlyWhatItAskedFor) {
    const std::string quota = R"({"error":"quota exceeded, retry later"})";
    const std::string whoami = R"({"data":{"account_id":"1","kind":"deploy","role":"r","deploy_env_scope":"all"}})";
    const std::string whoamiLine = "account 1 · deploy key · role r · envs all\n";
    const std::string quotaErr = "error: GET /api/v1/whoami → 500: quota exceeded, retry later\n";
    std::vector<Hostile> cases;
    for (const char* coding : {"deflate", "br", "zstd", "x-unknown", "gzip, br", "identity, deflate"}) {
        cases.push_back({coding,
                         [&, coding](FakeServer& s) { s.on("GET", "/api/v1/whoami", coded(500, coding, quota)); },
                         {"whoami"},
                         "",
                         quotaErr,
                         2});
    }
    cases.push_back({"200 with br: the body as sent",
                     [&](FakeServer& s) { s.on("GET", "/api/v1/whoami", coded(200, "br", whoami)); },
                     {"whoami"},
                     whoamiLine,
                     "",
                     0});
    cases.push_back(
        {"x-gzip is gzip",
         [&](FakeServer& s) { s.on("GET", "/api/v1/whoami", coded(200, "X-Gzip", gzipOf(whoami, ' ', 300))); },
         {"whoami"},
         whoamiLine,
         "",
         0});
    cases.push_back({"gzip in two members",
                     [&](FakeServer& s) {
                         const std::string a = whoami.substr(0, 20), b = whoami.substr(20);
                         s.on("GET", "/api/v1/whoami",
                              coded(200, "gzip", gzipOf(a, ' ', a.size()) + gzipOf(b, ' ', b.size())));
                     },
                     {"whoami"},
                     whoamiLine,
                     "",
                     0});
    cases.push_back({"gzip that is not gzip: nothing decodes",
                     [&](FakeServer& s) { s.on("GET", "/api/v1/whoami", coded(200, "gzip", whoami)); },
                     {"whoami"},
                     "",
                     "error: unparseable response from /api/v1/whoami\n",
                     2});
    cases.push_back({"log lines that leave attributes set are reset before their line feed",
                     [](FakeServer& s) {
                         s.on("GET", "/api/v1/deployments/1/logs?after=0",
                              json(200, R"({"data":[{"seq":1,"line":"build ok\u001b[8m"},)"
                                        R"({"seq":2,"line":"\u001b[5mblink"},)"
                                        R"({"seq":3,"line":"\u001b[38;5;0m256\u001b[48;2;0;0;0mtrue"},)"
                                        R"({"seq":4,"line":"\u001b[1;31mred\u001b[0m"}]})"));
                         s.on("GET", "/api/v1/deployments/1", json(200, R"({"data":{"state":"failed"}})"));
                         s.on("GET", "/api/v1/deployments/1/logs?after=4", json(200, R"({"data":[]})"));
                     },
                     {"logs", "1", "--follow"},
                     "build ok\x1b[8m\x1b[0m\n\x1b[5mblink\x1b[0m\n\x1b[38;5;0m256\x1b[48;2;0;0;0mtrue\x1b[0m\n"
                     "\x1b[1;31mred\x1b[0m\n",
                     "✗ deployment #1 failed\n",
                     1});
    check(cases);
}

TEST_F(HostileServer, AuthorizationNeverFollowsARedirectToHttp) {
    TestCerts certs({"127.0.0.1", "localhost"});
    struct Case {
        const char* name;
        std::string plainHost;  // where the https server sends the client
    };
    for (const Case& c : {Case{"same host", "127.0.0.1"}, Case{"another host", "localhost"}}) {
        SCOPED_TRACE(c.name);
        FakeServer tls(certs.serverOptions()), plain;
        const std::string target = "http://" + c.plainHost + ":" + std::to_string(plain.port()) + "/api/v1/whoami";
        tls.on("GET", "/api/v1/whoami", redirect(302, target));
        plain.on("GET", "/api/v1/whoami", json(200, R"({"data":{"account_id":"1","kind":"ci","role":"r"}})"));
        RunResult r = sb.run(
            {"whoami"}, {{"QUILLMAST_SERVER", tls.url()}, {"QUILLMAST_API_KEY", "k"}, {"SSL_CERT_FILE", certs.caFile}});
        EXPECT_EQ(r.out, "account 1 · ci key · role r · envs \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
        ASSERT_EQ(tls.requests().size(), 1u);
        EXPECT_EQ(tls.requests()[0].header("authorization"), "Bearer k");
        ASSERT_EQ(plain.requests().size(), 1u);
        EXPECT_FALSE(plain.requests()[0].has("authorization"));
        EXPECT_EQ(plain.requests()[0].header("content-type"), "application/json");
    }
}

// A gzip reply that inflates to exactly the limit is held in about the limit.
// Its 255 KiB on the wire once made the buffer grow from that size by
// doubling to 510 MiB (copied from the 255 MiB before it): 640 MiB of address
// space was not enough. Now it is read whole in that room, and where there
// is too little room for it the run ends with a clear error, not a signal.
TEST_F(HostileServer, ABodyAtTheLimitCostsAboutTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the limit says nothing there";
#endif
    // A JSON document of exactly the limit: the record, then spaces.
    static const std::string body = gzipOf(
        R"({"data":{"account_id":"1","kind":"deploy","role":"r","deploy_env_scope":"all"}})", ' ', size_t{256} << 20);
    ASSERT_FALSE(body.empty());
    struct Case {
        const char* name;
        long addressSpaceMiB;
        std::string out, err;
        int exitCode;
    };
    // clang-format off
    const Case cases[] = {
        {"room for the body", 640, "account 1 · deploy key · role r · envs all\n", "", 0},
        {"no room for it", 300, "", "error: Get \"{url}/api/v1/whoami\": out of memory while reading the reply\n", 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        s.on("GET", "/api/v1/whoami", coded(200, "gzip", body));
        RunResult r = runProgram(
            {"/usr/bin/prlimit", "--as=" + std::to_string(c.addressSpaceMiB << 20), QM_BINARY, "whoami"},
            {{"HOME", sb.home()}, {"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, fill(c.err, s.url()));
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

// Replies whose cost lies in the work they cause, not their bytes: tiny
// values, deep nesting, long texts that JSON output writes six times as long
// and long error details. Each run gets 1.5 GiB of address space and a 512
// KiB stack, and must end with a clear message or success, never a signal;
// long output is counted through the pipe, its head compared.
TEST_F(HostileServer, ReplyWorkIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
    const long memoryLimit = -1;  // the sanitizer reserves terabytes of address space
#else
    const long memoryLimit = 1536L << 20;
#endif
    auto zeros = [](size_t n) {
        std::string out = R"({"data":[0)";
        out.reserve(2 * n + 16);
        for (size_t i = 1; i < n; ++i) out += ",0";
        return out + "]}";
    };
    auto nested = [](size_t depth) {
        return R"({"data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    auto gz = [](std::string body, int status = 200) {
        Reply r = json(status, std::move(body));
        r.gzip = true;
        return r;
    };
    // --json output of 126 arrays around an empty one.
    std::string deepOut;
    for (size_t i = 0; i < 126; ++i) deepOut += std::string(2 * i, ' ') + "[\n";
    deepOut += std::string(size_t{2} * 126, ' ') + "[]\n";
    for (size_t i = 126; i-- > 0;) deepOut += std::string(2 * i, ' ') + "]\n";
    const size_t big = 40'000'000;

    struct Bounded {
        const char* name;
        Reply reply;
        std::vector<std::string> args;
        std::string outHead, errHead;  // the first bytes of each stream
        size_t outBytes, errBytes;
        int exitCode;
    };
    const std::string unparseable = "error: unparseable response from /api/v1/whoami: ";
    // clang-format off
    const Bounded cases[] = {
        {"20 million tiny values (40 MB, 60 KB gzip)", gz(zeros(20'000'000)), {"--json", "whoami"}, "",
         unparseable + "more than 16777216 values\n", 0, 75, 2},
#if !defined(__SANITIZE_ADDRESS__)
        // The envelope, "data" and 16,777,214 zeros: the limit exactly, and
        // within the address space (not limited, and slow, under the sanitizer).
        {"the most values one reply may hold, written out", gz(zeros(16'777'214)), {"--json", "whoami"},
         "[\n  0,\n  0,\n", "", 2 + 16'777'213 * 5 + 4 + 2, 0, 0},
#endif
        {"brackets nested a million deep (2 MB, 2 KB gzip)", gz(nested(1'000'000)), {"--json", "whoami"}, "",
         unparseable + "nested deeper than 128 levels\n", 0, 79, 2},
        {"nested 128 deep, the limit", json(200, nested(128)), {"--json", "whoami"}, deepOut, "",
         deepOut.size(), 0, 0},
        {"a 40 MB text of \"<\" with --json", gz(R"({"data":{"t":")" + std::string(big, '<') + "\"}}"),
         {"--json", "whoami"}, "{\n  \"t\": \"\\u003c\\u003c", "", 10 + 6 * big + 4, 0, 0},
        {"a 401 whose detail is 40 MB of \"<\" in an array",
         gz(R"({"error":[")" + std::string(big, '<') + "\"]}", 401), {"whoami"}, "",
         "error: GET /api/v1/whoami → 401: [\"\\u003c\\u003c", 0, 35 + 2 + 6 * big + 3, 2},
        {"a 401 whose detail is a 40 MB text", gz(R"({"error":")" + std::string(big, 'e') + "\"}", 401),
         {"whoami"}, "", "error: GET /api/v1/whoami → 401: eee", 0, 35 + big + 1, 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        s.on("GET", "/api/v1/whoami", c.reply);
        RunOptions o;
        o.args = c.args;
        o.env = {{"QUILLMAST_SERVER", s.url()}, {"QUILLMAST_API_KEY", "k"}};
        o.memoryLimit = memoryLimit;
        o.stackLimit = 512 << 10;
        o.keepBytes = 1 << 16;
        RunResult r = sb.run(o);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out.substr(0, c.outHead.size()), c.outHead);
        EXPECT_EQ(r.err.substr(0, c.errHead.size()), c.errHead);
        EXPECT_EQ(r.outBytes, c.outBytes);
        EXPECT_EQ(r.errBytes, c.errBytes);
    }
}

TEST_F(HostileServer, JsonOutputEscapesDelAndC1Controls) {
    // clang-format off
    check({
        {"escaped or raw in the reply, escaped in the output",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami",
                  json(200, "{\"data\":{\"role\":\"a\\u007fb\\u009b2J\x7f\xc2\x85\xc2\xa0\"}}"));
         },
         {"--json", "whoami"}, "{\n  \"role\": \"a\\u007fb\\u009b2J\\u007f\\u0085\xc2\xa0\"\n}\n", "", 0},
    });
    // clang-format on
}

// Bidirectional controls reorder what a terminal shows: a stored
// "gnp<U+202E>.exe" reads as an ".exe" named "png". Plain output shows them
// escaped; JSON output escapes them too, and the value is the same.
TEST_F(HostileServer, BidirectionalControlsAreShownEscaped) {
    const auto project = [](FakeServer& s) {
        s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":12,"slug":"shop","name":"Shop"}]})"));
        // One escaped in the JSON text, one raw.
        s.on(
            "GET", "/api/v1/projects/12",
            json(200, "{\"data\":{\"id\":12,\"name\":\"gnp\\u202e.exe\",\"repo_url\":\"\xe2\x81\xa6r\xe2\x81\xa9\"}}"));
    };
    // clang-format off
    check({
        {"project, plain", project, {"project", "shop"},
         "gnp\\u202e.exe (#12)  repo: \\u2066r\\u2069\nenvironments:\nreleases (newest first):\n", "", 0},
        {"project, JSON", project, {"--json", "project", "shop"},
         "{\n  \"id\": 12,\n  \"name\": \"gnp\\u202e.exe\",\n  \"repo_url\": \"\\u2066r\\u2069\"\n}\n", "", 0},
        {"error detail",
         [](FakeServer& s) {
             s.on("GET", "/api/v1/whoami", json(403, R"({"error":"key \u202aexpired\u202c \u2067x"})"));
         },
         {"whoami"}, "", "error: GET /api/v1/whoami → 403: key \\u202aexpired\\u202c \\u2067x\n", 2},
    });
    // clang-format on
}

// A key the server sends back (in an error detail, a record, a log line)
// never reaches a job's log: every copy reads "[redacted]".
TEST_F(HostileServer, AnEchoedKeyIsHidden) {
    const std::string key = "qmk_personal_0123abcd";
    server.on("GET", "/api/v1/whoami", json(401, R"({"error":"revoked key: Bearer )" + key + R"("})"));
    server.on("GET", "/api/v1/projects",
              json(200, R"({"data":[{"id":1,"slug":"x)" + key + R"(y","name":")" + key + key + R"("}]})"));
    const EnvChanges env = {{"QUILLMAST_SERVER", server.url()}, {"QUILLMAST_API_KEY", key}};
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int exitCode;
    };
    // clang-format off
    const Case cases[] = {
        {{"whoami"}, "", "error: GET /api/v1/whoami → 401: revoked key: Bearer [redacted]\n", 2},
        {{"projects"}, "x[redacted]y  #1     [redacted][redacted]\n", "", 0},
        {{"projects", "--json"},
         "[\n  {\n    \"id\": 1,\n    \"name\": \"[redacted][redacted]\",\n    \"slug\": \"x[redacted]y\"\n  }\n]\n", "", 0},
        {{"projects", "--jq", ".[].name"}, "[redacted][redacted]\n", "", 0},
        {{"project", key}, "", "error: no project \"[redacted]\" (try: quillmast projects)\n", 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = sb.run(c.args, env);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

}  // namespace
}  // namespace qmtest
