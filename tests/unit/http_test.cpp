/*
 * Tests the HTTP rules without a network: URL parsing, proxy choice, what a redirect does to
 * method, body and Authorization, time limits, error texts and the debug trace. Most tests call
 * exchange() with a fake hop and a made-up environment; exchange works out each HopRequest, the
 * hop stores it and hands back the next scripted reply, and the test then reads the stored
 * requests. Replies therefore have to be in place before the exchange starts, and the object
 * holding them has to outlive it.
 */
#include <gtest/gtest.h>

#include <map>

#include "http/rules.hpp"
#include "support/expect.hpp"
#include "support/fake_env.hpp"
#include "support/scripted_transport.hpp"

namespace {

using namespace qm::http;
using qmtest::errorOf;

qm::Getenv envOf(std::map<std::string, std::string> vars) { return qmtest::FakeEnv::of(std::move(vars)); }

// A gtest ASSERT needs a function returning void, so a bad text is recorded with EXPECT and an
// empty Url is returned instead of dereferencing a failed parse.
Url url(const std::string& text) {
    auto u = parseUrl(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : Url{};
}

TEST(HttpUrl, Parsing) {
    Url u = url("HTTPS://User:pw@API.Example.com:8443/x?y#z");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.host, "api.example.com");
    EXPECT_EQ(u.port, "8443");
    EXPECT_EQ(url("http://[::1]:4020/a").host, "::1");
    // Refused in turn: a port that isn't a number, a bracket never closed, a control character,
    // and a text without a scheme.
    EXPECT_FALSE(parseUrl("http://host:port/x"));
    EXPECT_FALSE(parseUrl("http://[::1/x"));
    EXPECT_FALSE(parseUrl("http://h/a\nb"));
    EXPECT_FALSE(parseUrl("/api/v1/whoami"));
    // Escaping leaves "%41" as it stands, so a URL that is already escaped isn't escaped twice;
    // "é" becomes its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(escapeForWire("http://h/a b/é?q=\"x\"%41"), "http://h/a%20b/%C3%A9?q=%22x%22%41");
}

// HTTP_PROXY wins over http_proxy, and each scheme reads its own pair, so HTTP_PROXY does nothing
// for an https target. Loopback targets go direct even with a proxy set. A NO_PROXY name covers
// itself and its subdomains at a dot: "invalid" covers x.a.invalid, "ba.invalid" doesn't cover
// a.invalid, and ".a.invalid" covers b.a.invalid but not a.invalid itself. An entry may also be an
// address range or carry a port, which then has to match.
TEST(HttpProxy, Choice) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* target;
        const char* proxy;
    };
    // clang-format off
    const Case cases[] = {
        {{{"HTTP_PROXY", "http://p:3128"}}, "http://api.invalid/x", "http://p:3128"},
        {{{"http_proxy", "p:3128"}}, "http://api.invalid/x", "http://p:3128"},
        {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}}, "http://a.invalid/", "http://up:1"},
        {{{"HTTP_PROXY", "http://p:1"}}, "https://a.invalid/", ""},
        {{{"HTTPS_PROXY", "http://p:1"}}, "https://a.invalid/", "http://p:1"},
        {{{"https_proxy", "http://p:1"}}, "https://a.invalid/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:4020/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.9/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost.example/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.invalid/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, a.invalid"}}, "http://a.invalid/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "invalid"}}, "http://x.a.invalid/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".a.invalid"}}, "http://a.invalid/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".a.invalid"}}, "http://b.a.invalid/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ba.invalid"}}, "http://a.invalid/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.invalid:8080"}}, "http://a.invalid:8080/", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.invalid:8080"}}, "http://a.invalid/", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "A.Invalid"}}, "http://a.invalid/", ""},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(proxyFor(url(c.target), envOf(c.env)), c.proxy) << c.target;
}

TEST(HttpRedirect, AuthorizationStaysInsideTheFirstHostsDomain) {
    // Scheme and port play no part in this check; the step from https to http is judged apart, in
    // authorizationFor.
    EXPECT_TRUE(keepsAuthorization(url("http://a.com/"), url("https://a.com:9/")));
    EXPECT_TRUE(keepsAuthorization(url("http://a.com/"), url("http://api.a.com/")));
    // The match has to begin at a dot: "evila.com" ends in "a.com" without being inside it.
    EXPECT_FALSE(keepsAuthorization(url("http://a.com/"), url("http://evila.com/")));
    // The rule runs one way only: a subdomain may receive the key of its parent, not the reverse.
    EXPECT_FALSE(keepsAuthorization(url("http://api.a.com/"), url("http://a.com/")));
    EXPECT_FALSE(keepsAuthorization(url("http://127.0.0.1:1/"), url("http://localhost:1/")));
}

// A scripted hop that records what each request carried.
struct ScriptedHops {
    // Served in order, one for each request; the last one repeats when more requests come.
    std::vector<std::expected<HopReply, HopError>> replies;
    std::vector<HopRequest> seen;
    // The callable holds a pointer to this object, so the object must neither move nor die while
    // an exchange uses it.
    Hop hop() {
        return [this](const HopRequest& r) {
            seen.push_back(r);
            // With two replies the third request gets index min(3, 2) - 1 = 1, the last reply
            // again. With no replies the index is 0 - 1, which wraps to a huge number, and at()
            // throws, so a hop that shouldn't happen fails the test.
            auto next = replies.at(std::min(seen.size(), replies.size()) - 1);
            return next;
        };
    }
};

qm::HttpRequest post(const std::string& u) {
    return {"POST", u, {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}, "{}"};
}

bool hasHeader(const HopRequest& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.first == name) return true;
    return false;
}

// Every request of an exchange, redirected ones too, trusts the roots that
// SSL_CERT_FILE and SSL_CERT_DIR of the given environment name.
TEST(HttpExchange, TrustedRootsComeFromTheGivenEnvironment) {
    ScriptedHops hops;
    hops.replies = {HopReply{302, "", "https://b.test/y"}, HopReply{200, "{}", ""}};
    auto env = envOf({{"SSL_CERT_FILE", "/ca/roots.pem"}, {"SSL_CERT_DIR", "/ca/dir"}});
    ASSERT_TRUE(exchange({"GET", "https://a.test/x", {}, std::nullopt}, hops.hop(), env));
    ASSERT_EQ(hops.seen.size(), 2u);
    for (const HopRequest& r : hops.seen) {
        EXPECT_EQ(r.caFile, "/ca/roots.pem");
        EXPECT_EQ(r.caDir, "/ca/dir");
    }
    ScriptedHops plain;
    plain.replies = {HopReply{200, "{}", ""}};
    ASSERT_TRUE(exchange({"GET", "https://a.test/x", {}, std::nullopt}, plain.hop(), envOf({})));
    EXPECT_EQ(plain.seen.at(0).caFile, "");
    EXPECT_EQ(plain.seen.at(0).caDir, "");
}

TEST(HttpRedirect, AuthorizationNeverGoesInClearTextAfterHttps) {
    struct Case {
        const char* first;
        std::vector<const char*> hops;  // redirect targets, in order
        std::vector<bool> auth;         // whether each redirected request carried the key
    };
    // clang-format off
    const Case cases[] = {
        {"https://a.test/x", {"http://a.test/x"}, {false}},
        {"https://a.test/x", {"http://api.a.test/x"}, {false}},
        {"https://a.test/x", {"https://api.a.test/x", "http://a.test/y"}, {true, false}},
        // Back on https the domain rule decides again.
        {"https://a.test/x", {"http://a.test/y", "https://a.test/z"}, {false, true}},
        {"http://a.test/x", {"https://a.test/x", "http://a.test/y"}, {true, false}},
        {"http://a.test/x", {"http://a.test/y", "http://api.a.test/z"}, {true, true}},
    };
    // clang-format on
    for (const auto& c : cases) {
        ScriptedHops s;
        for (const char* h : c.hops) s.replies.push_back(HopReply{302, "", h});
        s.replies.push_back(HopReply{200, "{}", ""});
        auto r = exchange(post(c.first), s.hop(), envOf({}));
        ASSERT_TRUE(r) << c.first;
        ASSERT_EQ(s.seen.size(), c.hops.size() + 1);
        EXPECT_TRUE(hasHeader(s.seen[0], "Authorization"));
        for (size_t i = 0; i < c.hops.size(); ++i) {
            EXPECT_EQ(hasHeader(s.seen[i + 1], "Authorization"), c.auth[i]) << c.first << " → " << c.hops[i];
        }
    }
    // The reason text is what the trace prints after "Authorization follows" or "Authorization
    // dropped".
    EXPECT_EQ(authorizationFor(url("https://a.test/"), url("http://a.test/"), true).why, "https to http");
    EXPECT_EQ(authorizationFor(url("http://a.test/"), url("http://b.a.test/"), false).why,
              "inside the domain of a.test");
}

// 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat method and body as
// they were. Whether the key follows depends on the target host alone here, since no https is
// involved: other.test gets the body but not the key.
TEST(HttpExchange, RedirectMethodsBodiesAndAuthorization) {
    struct Case {
        long status;
        const char* location;
        const char* method;
        bool body;
        bool auth;
    };
    // clang-format off
    const Case cases[] = {
        {301, "http://a.test/next", "GET", false, true},
        {302, "http://a.test/next", "GET", false, true},
        {303, "http://sub.a.test/next", "GET", false, true},
        {307, "http://a.test/next", "POST", true, true},
        {308, "http://other.test/next", "POST", true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        ScriptedHops s;
        s.replies = {HopReply{c.status, "moved", c.location}, HopReply{200, "{}", ""}};
        auto r = exchange(post("http://a.test/api"), s.hop(), envOf({}));
        ASSERT_TRUE(r) << c.status;
        ASSERT_EQ(s.seen.size(), 2u);
        EXPECT_EQ(s.seen[1].url, c.location);
        EXPECT_EQ(s.seen[1].method, c.method) << c.status;
        EXPECT_EQ(s.seen[1].body.has_value(), c.body) << c.status;
        EXPECT_EQ(hasHeader(s.seen[1], "Authorization"), c.auth) << c.status;
        EXPECT_TRUE(hasHeader(s.seen[1], "Content-Type"));
    }
}

TEST(HttpExchange, StopsAfterTenRequests) {
    ScriptedHops s;
    // A single reply is repeated without end, so only the limit can stop the loop.
    s.replies = {HopReply{302, "", "http://a.test/loop"}};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    // The first request counts towards the ten, so nine redirects are followed and the tenth is
    // refused.
    EXPECT_EQ(s.seen.size(), 10u);
    EXPECT_EQ(errorOf(r).message, "Get \"http://a.test/loop\": stopped after 10 redirects");
}

TEST(HttpExchange, RedirectWithoutLocationIsTheReply) {
    ScriptedHops s;
    s.replies = {HopReply{302, "{\"data\":1}", ""}};
    // Without a target there is nothing to follow, so the 302 comes back as a success and the
    // caller has to look at the status.
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(s.seen.size(), 1u);
}

// A URL without "//" has its host read as the scheme, hence "localhost" in the last row. The port
// fault comes from parsing and so names no method.
TEST(HttpExchange, RefusalsBeforeAnythingIsSent) {
    struct Case {
        qm::HttpRequest req;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {{"GET", "http://a.test/x", {{"Authorization", "Bearer se\ncret"}}, std::nullopt},
         "Get \"http://a.test/x\": invalid value for header \"Authorization\""},
        {{"POST", "ftp://a.test/x", {}, "{}"}, "Post \"ftp://a.test/x\": unsupported protocol scheme \"ftp\""},
        {{"GET", "file:///etc/passwd", {}, std::nullopt}, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
        {{"GET", "http://h:99999/x", {}, std::nullopt}, "parse \"http://h:99999/x\": invalid port \":99999\" after host"},
        {{"GET", "localhost:4020/x", {}, std::nullopt}, "Get \"localhost:4020/x\": unsupported protocol scheme \"localhost\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        ScriptedHops s;
        // A good reply is ready, so a request that slips past the checks would succeed and fail
        // the next assertion.
        s.replies = {HopReply{200, "{}", ""}};
        auto r = exchange(c.req, s.hop(), envOf({}));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(errorOf(r).message, c.message);
        EXPECT_TRUE(s.seen.empty()) << c.message;
        // The refused header value holds a key, so no part of it may appear in the message, not
        // even what follows the line break.
        EXPECT_EQ(errorOf(r).message.find("cret"), std::string::npos);
    }
}

TEST(HttpExchange, RedirectToAnotherSchemeIsRefused) {
    ScriptedHops s;
    // The scheme is checked again for a redirect target before the hop is called: one request is
    // seen, and the message names the new URL, not the first.
    s.replies = {HopReply{302, "", "file:///etc/passwd"}};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorOf(r).message, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_EQ(s.seen.size(), 1u);
}

TEST(HttpExchange, TransportErrorsNameMethodAndUrl) {
    ScriptedHops s;
    // The second value, true, is what brings "time limit exceeded: " into the message; failures
    // given false in that place don't get it.
    s.replies = {std::unexpected(HopError{"Operation timed out after 60000 milliseconds", true})};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorOf(r).message,
              "Get \"http://a.test/x\": time limit exceeded: Operation timed out after 60000 milliseconds");
    EXPECT_GT(s.seen[0].timeoutMs, 59'000);
    EXPECT_LE(s.seen[0].timeoutMs, 60'000);
}

// Whether another attempt may pass: a lost connection or the time limit
// may, a refusal that would repeat (a certificate, a scheme, the redirect
// limit, a refused header value) does not.
TEST(HttpExchange, SaysWhetherAFailureMayPass) {
    const qm::HttpRequest get{"GET", "http://a.test/x", {{"Authorization", "Bearer k"}}, std::nullopt};
    std::vector<std::expected<HopReply, HopError>> loop;
    // Twelve different targets, more than the limit of ten requests, so the stop comes from
    // counting and not from noticing a repeated URL.
    for (int i = 0; i < 12; ++i) loop.push_back(HopReply{302, "", "http://a.test/" + std::to_string(i)});
    struct Case {
        const char* name;
        qm::HttpRequest req;
        std::vector<std::expected<HopReply, HopError>> replies;
        // Narrower than its name: the certificate row gets no reply either, yet expects false,
        // because the same refusal would come again.
        bool noReply;
    };
    const Case cases[] = {
        {"connection refused",
         get,
         {std::unexpected(HopError{.cause = "Connection refused", .transient = true})},
         true},
        {"time limit", get, {std::unexpected(HopError{"Operation timed out", true})}, true},
        {"certificate", get, {std::unexpected(HopError{"SSL certificate problem", false})}, false},
        {"body too large",
         get,
         {std::unexpected(HopError{.cause = "reply body larger", .sent = true, .replyBegan = true})},
         false},
        {"redirect to ftp", get, {HopReply{302, "", "ftp://a.test/x"}}, false},
        {"redirect limit", get, loop, false},
        {"header value", {"GET", "http://a.test/x", {{"Authorization", "Bearer k\n"}}, std::nullopt}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHops s;
        s.replies = c.replies;
        auto r = exchange(c.req, s.hop(), envOf({}));
        ASSERT_FALSE(r);
        EXPECT_EQ(errorOf(r).noReply, c.noReply) << errorOf(r).message;
    }
}

// A request may ask for less than the 60 s, never for more; the limit is
// what each hop is given, redirects included.
TEST(HttpExchange, ARequestMayAskForAShorterLimit) {
    // Each row is the limit asked for, a lower bound and an upper bound in milliseconds. 0 stands
    // for no wish and gives the full 60,000; 90,000 is cut down to it.
    const std::tuple<long, long, long> cases[] = {{0, 59'000, 60'000}, {5'000, 4'000, 5'000}, {90'000, 59'000, 60'000}};
    for (const auto& [asked, above, atMost] : cases) {
        SCOPED_TRACE(asked);
        ScriptedHops s;
        s.replies = {HopReply{302, "", "http://a.test/y"}, HopReply{200, "{}", ""}};
        qm::HttpRequest r{"GET", "http://a.test/x", {}, std::nullopt, asked};
        ASSERT_TRUE(exchange(r, s.hop(), envOf({})));
        ASSERT_EQ(s.seen.size(), 2u);
        for (const HopRequest& hop : s.seen) {
            EXPECT_GT(hop.timeoutMs, above);
            EXPECT_LE(hop.timeoutMs, atMost);
        }
    }
}

// A request that was sent and got no reply is not sent again; for a POST
// the message says the server may have acted on it. A request that never
// went out, and a GET, say nothing of the kind.
TEST(HttpExchange, ALostReplyToAPostSaysTheServerMayHaveActed) {
    // Two endings for two states: here nothing of a reply arrived, below one had begun and could
    // not be used.
    const std::string note =
        " — the request was sent and no reply came, so the server may have acted on it: check with quillmast "
        "whats-deployed, quillmast project <project> or quillmast status <deployment-id> before sending it again";
    const std::string unread =
        " — the request was sent and its reply was cut short or unreadable, so the server may have acted on it: "
        "check with quillmast whats-deployed, quillmast project <project> or quillmast status <deployment-id> "
        "before sending it again";
    // The note follows the method of the request that failed, the opening word that of the
    // original one. After a 303 the failing request is a GET, so the message still starts with
    // "Post" but has no note.
    struct Case {
        qm::HttpRequest req;
        std::vector<std::expected<HopReply, HopError>> replies;
        std::string message;
    };
    const qm::HttpRequest get{"GET", "http://a.test/x", {}, std::nullopt};
    // clang-format off
    const Case cases[] = {
        {post("http://a.test/x"), {std::unexpected(HopError{"Empty reply from server", false, true})},
         "Post \"http://a.test/x\": Empty reply from server" + note},
        {post("http://a.test/x"), {std::unexpected(HopError{"Operation timed out", true, true})},
         "Post \"http://a.test/x\": time limit exceeded: Operation timed out" + note},
        {post("http://a.test/x"), {std::unexpected(HopError{"Connection refused", false, false})},
         "Post \"http://a.test/x\": Connection refused"},
        {get, {std::unexpected(HopError{"Empty reply from server", false, true})},
         "Get \"http://a.test/x\": Empty reply from server"},
        // Redirected with its body, the POST is a change still.
        {post("http://a.test/x"), {HopReply{307, "", "http://a.test/y"}, std::unexpected(HopError{"Empty reply from server", false, true})},
         "Post \"http://a.test/y\": Empty reply from server" + note},
        // A 303 turned it into a GET.
        {post("http://a.test/x"), {HopReply{303, "", "http://a.test/y"}, std::unexpected(HopError{"Empty reply from server", false, true})},
         "Post \"http://a.test/y\": Empty reply from server"},
        // A reply began: the server read the request.
        {post("http://a.test/x"), {std::unexpected(HopError{.cause = "reply header too large", .sent = true, .replyBegan = true})},
         "Post \"http://a.test/x\": reply header too large" + unread},
        {get, {std::unexpected(HopError{.cause = "reply header too large", .sent = true, .replyBegan = true})},
         "Get \"http://a.test/x\": reply header too large"},
    };
    // clang-format on
    for (const auto& c : cases) {
        ScriptedHops s;
        s.replies = c.replies;
        auto r = exchange(c.req, s.hop(), envOf({}));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(errorOf(r).message, c.message);
        // A resend would be answered with the last reply again, so only this count shows that
        // nothing was sent twice.
        EXPECT_EQ(s.seen.size(), c.replies.size()) << c.message;
    }
}

// The scheme decides TLS (and with it the handshake limit), the proxy
// variable and the Authorization rule on redirects in whatever letter case
// it is written.
TEST(HttpExchange, SchemesCompareWithoutRegardToCase) {
    struct Case {
        const char* url;
        bool https;
    };
    // clang-format off
    const Case cases[] = {
        {"https://a.test/x", true}, {"HTTPS://a.test/x", true}, {"HtTpS://a.test/x", true}, {"hTTPs://a.test/x", true},
        {"http://a.test/x", false}, {"HTTP://a.test/x", false}, {"hTtP://a.test/x", false},
    };
    // clang-format on
    const auto env = envOf({{"HTTPS_PROXY", "http://tls-proxy:1"}, {"HTTP_PROXY", "http://plain-proxy:2"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ScriptedHops s;
        // On to plain http, the key stays behind only after https.
        s.replies = {HopReply{302, "", "HTTP://a.test/y"}, HopReply{200, "{}", ""}};
        ASSERT_TRUE(exchange(post(c.url), s.hop(), env));
        ASSERT_EQ(s.seen.size(), 2u);
        EXPECT_EQ(s.seen[0].https, c.https);
        EXPECT_EQ(s.seen[0].proxy, c.https ? "http://tls-proxy:1" : "http://plain-proxy:2");
        EXPECT_FALSE(s.seen[1].https);
        // The redirect target is the same host in plain http, so the key is dropped exactly when
        // the first URL was https.
        EXPECT_EQ(hasHeader(s.seen[1], "Authorization"), !c.https);

        // Back to https, in capitals: TLS again.
        s = {};
        s.replies = {HopReply{302, "", "HTTPS://a.test/z"}, HopReply{200, "{}", ""}};
        ASSERT_TRUE(exchange(post(c.url), s.hop(), env));
        ASSERT_EQ(s.seen.size(), 2u);
        EXPECT_TRUE(s.seen[1].https);
        EXPECT_TRUE(hasHeader(s.seen[1], "Authorization"));
    }
}

namespace traced {

using qmtest::FakeEnv;

// A trace whose lines are kept for the test.
struct Captured {
    std::vector<std::string> lines;
    // The trace writes into this object through a captured pointer, so the object has to outlive
    // each Trace made from it.
    Trace trace(std::string_view secret) {
        return Trace([this](std::string_view l) { lines.emplace_back(l); }, secret);
    }
};

TEST(HttpTrace, OnForAnyValueButEmptyOrZero) {
    // The value is compared as text, not read as a number, which is why "00" and a single space
    // switch the trace on.
    for (const char* v : {"1", "yes", "00", " "}) EXPECT_TRUE(Trace::wanted(envOf({{"QUILLMAST_DEBUG", v}}))) << v;
    for (const char* v : {"", "0"}) EXPECT_FALSE(Trace::wanted(envOf({{"QUILLMAST_DEBUG", v}}))) << v;
    EXPECT_FALSE(Trace::wanted(envOf({})));
    qmunit::CapturedOutput output;
    EXPECT_FALSE(Trace::forExchange(post("http://a.test/"), envOf({{"QUILLMAST_DEBUG", "0"}}), output).on());
    // On, its lines go to the standard error of the output it is handed.
    Trace::forExchange(post("http://a.test/"), envOf({{"QUILLMAST_DEBUG", "1"}}), output).line("x");
    EXPECT_EQ(output.stderrText, "debug: x\n");
    EXPECT_EQ(output.stdoutText, "");
}

TEST(HttpTrace, LinesAreEscapedAndNeverHoldTheKey) {
    Captured c;
    const Trace t = c.trace("s3cr3t k/€y");
    // The key is hidden in several forms: as typed, escaped with upper- or lower-case hex digits,
    // and as sent in a path, where "/" stays. Control characters are spelled out, so one call
    // gives one line; bytes C2 9B are the control character U+009B in UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "debug: plain\n"},
        {"esc \x1b[2J bell \a line\nfeed cr\r\nlf \xC2\x9B",
         "debug: esc \\x1b[2J bell \\a line\\nfeed cr\\r\\nlf \\u009b\n"},
        {"raw s3cr3t k/€y!", "debug: raw <redacted>!\n"},
        {"full s3cr3t%20k%2F%E2%82%ACy", "debug: full <redacted>\n"},
        {"lower s3cr3t%20k%2f%e2%82%acy", "debug: lower <redacted>\n"},
        {"wire s3cr3t%20k/%E2%82%ACy", "debug: wire <redacted>\n"},
        {"twice s3cr3t k/€ys3cr3t k/€y", "debug: twice <redacted><redacted>\n"},
    };
    for (const auto& [in, out] : cases) {
        c.lines.clear();
        t.line(in);
        ASSERT_EQ(c.lines.size(), 1u);
        EXPECT_EQ(c.lines[0], out) << in;
    }
    // A key with a control character is refused before anything is sent,
    // but the trace would not show it either.
    Captured d;
    // The literals are split because \x takes every hex digit that follows: "\x1bb" would be read
    // as one escape. The expected line also shows that the key is found although control
    // characters in a line get escaped.
    d.trace(
         "a\x1b"
         "b")
        .line(
            "x a\x1b"
            "b y");
    EXPECT_EQ(d.lines.at(0), "debug: x <redacted> y\n");
}

// White space after a credential that has no scheme word does not turn the
// credential into a scheme word that the trace would show.
TEST(HttpTrace, TrailingWhiteSpaceDoesNotShowACredential) {
    EXPECT_EQ(redactHeader("Authorization: k \t"), "Authorization: <redacted>");
    EXPECT_EQ(redactHeader("Authorization:\tBearer k "), "Authorization: Bearer <redacted>");
}

TEST(HttpTrace, CredentialsInHeadersAndUrlsAreHidden) {
    EXPECT_EQ(redactHeader("Authorization: Bearer k"), "Authorization: Bearer <redacted>");
    EXPECT_EQ(redactHeader("authorization:k"), "authorization: <redacted>");
    EXPECT_EQ(redactHeader("Proxy-Authorization: Basic dTpr"), "Proxy-Authorization: Basic <redacted>");
    EXPECT_EQ(redactHeader("X-Authorization: k"), "X-Authorization: k");
    EXPECT_EQ(redactHeader("HTTP/1.1 200 OK"), "HTTP/1.1 200 OK");
    // Only an "@" before the path ends the user information, so the one in the query is left
    // alone; the user name stays visible.
    EXPECT_EQ(redactUrl("http://u:pw@h:1/x?a@b"), "http://u:<redacted>@h:1/x?a@b");
    EXPECT_EQ(redactUrl("http://u@h/"), "http://u@h/");
    EXPECT_EQ(redactUrl("http://h/a:b@c"), "http://h/a:b@c");
}

TEST(HttpTrace, TheExchangeTellsItsProxyChoiceAndItsRedirects) {
    Captured c;
    // The secret is the single letter that post() sends, so any "k" in a traced line would turn
    // into <redacted>; the expected lines contain none.
    const Trace t = c.trace("k");
    ScriptedHops s;
    // The chain covers a 307 that keeps the POST, a step to http on another host, and a 302 back
    // to https. The last one gives "same host" because the target is held against the first
    // request, not against b.test.
    s.replies = {HopReply{307, "", "https://api.a.test/x"}, HopReply{302, "", "http://b.test/y"},
                 HopReply{302, "", "https://a.test/z"}, HopReply{200, "{}", ""}};
    // no_proxy covers a.test and api.a.test, so only the hop to b.test uses a proxy, taken from
    // http_proxy as it is plain http.
    auto env = envOf({{"HTTPS_PROXY", "http://u:pw@p:1"}, {"http_proxy", "p:2"}, {"no_proxy", "a.test"}});
    ASSERT_TRUE(exchange(post("https://a.test/x"), s.hop(), env, t));
    // clang-format off
    const std::vector<std::string> want = {
        "debug: request POST https://a.test/x\n",
        "debug: proxy: none, direct (no_proxy entry \"a.test\")\n",
        "debug: request body: 2 bytes\n",
        "debug: redirect 307 to https://api.a.test/x: Authorization follows (inside the domain of a.test)\n",
        "debug: request POST https://api.a.test/x (request 2)\n",
        "debug: proxy: none, direct (no_proxy entry \"a.test\")\n",
        "debug: request body: 2 bytes\n",
        "debug: redirect 302 to http://b.test/y: Authorization dropped (https to http)\n",
        "debug: request GET http://b.test/y (request 3)\n",
        "debug: proxy: http://p:2 (http_proxy)\n",
        "debug: request body: none\n",
        "debug: redirect 302 to https://a.test/z: Authorization follows (same host)\n",
        "debug: request GET https://a.test/z (request 4)\n",
        "debug: proxy: none, direct (no_proxy entry \"a.test\")\n",
        "debug: request body: none\n",
    };
    // clang-format on
    EXPECT_EQ(c.lines, want);
    c.lines.clear();
    s = {};
    s.replies = {std::unexpected(HopError{"Could not resolve host: b.test", false})};
    // The password in the proxy URL is hidden even though it isn't the secret handed to the trace.
    ASSERT_FALSE(exchange(post("https://b.test/"), s.hop(), envOf({{"HTTPS_PROXY", "http://u:pw@p:1"}}), t));
    // clang-format off
    const std::vector<std::string> failed = {
        "debug: request POST https://b.test/\n",
        "debug: proxy: http://u:<redacted>@p:1 (HTTPS_PROXY)\n",
        "debug: request body: 2 bytes\n",
        "debug: no reply: Could not resolve host: b.test\n",
    };
    // clang-format on
    EXPECT_EQ(c.lines, failed);
}

}  // namespace traced

}  // namespace
