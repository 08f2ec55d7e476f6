#include <gtest/gtest.h>

#include <map>

#include "http/rules.hpp"
#include "support/expect.hpp"
#include "support/fake_env.hpp"

namespace {

using namespace qm::http;
using qmtest::errorOf;

qm::Getenv envOf(std::map<std::string, std::string> vars) { return qmtest::FakeEnv::of(std::move(vars)); }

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
    EXPECT_FALSE(parseUrl("http://host:port/x"));
    EXPECT_FALSE(parseUrl("http://[::1/x"));
    EXPECT_FALSE(parseUrl("http://h/a\nb"));
    EXPECT_FALSE(parseUrl("/api/v1/whoami"));
    EXPECT_EQ(escapeForWire("http://h/a b/é?q=\"x\"%41"), "http://h/a%20b/%C3%A9?q=%22x%22%41");
}

TEST(HttpProxy, Choice) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* target;
        const char* proxy;
    };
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
    for (const auto& c : cases) EXPECT_EQ(proxyFor(url(c.target), envOf(c.env)), c.proxy) << c.target;
}

TEST(HttpRedirect, AuthorizationStaysInsideTheFirstHostsDomain) {
    EXPECT_TRUE(keepsAuthorization(url("http://a.com/"), url("https://a.com:9/")));
    EXPECT_TRUE(keepsAuthorization(url("http://a.com/"), url("http://api.a.com/")));
    EXPECT_FALSE(keepsAuthorization(url("http://a.com/"), url("http://evila.com/")));
    EXPECT_FALSE(keepsAuthorization(url("http://api.a.com/"), url("http://a.com/")));
    EXPECT_FALSE(keepsAuthorization(url("http://127.0.0.1:1/"), url("http://localhost:1/")));
}

// A scripted hop that records what each request carried.
struct ScriptedHops {
    std::vector<std::expected<HopReply, HopError>> replies;
    std::vector<HopRequest> seen;
    Hop hop() {
        return [this](const HopRequest& r) {
            seen.push_back(r);
            auto next = replies.at(std::min(seen.size(), replies.size()) - 1);
            return next;
        };
    }
};

qm::HttpRequest post(const std::string& u) {
    return {"POST", u, {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}, "{}"};
}

bool hasHeader(const HopRequest& r, const std::string& name) {
    for (const auto& h : r.headers) if (h.first == name) return true;
    return false;
}

TEST(HttpRedirect, AuthorizationNeverGoesInClearTextAfterHttps) {
    struct Case {
        const char* first;
        std::vector<const char*> hops;  // redirect targets, in order
        std::vector<bool> auth;         // whether each redirected request carried the key
    };
    const Case cases[] = {
        {"https://a.test/x", {"http://a.test/x"}, {false}},
        {"https://a.test/x", {"http://api.a.test/x"}, {false}},
        {"https://a.test/x", {"https://api.a.test/x", "http://a.test/y"}, {true, false}},
        // Back on https the domain rule decides again.
        {"https://a.test/x", {"http://a.test/y", "https://a.test/z"}, {false, true}},
        {"http://a.test/x", {"https://a.test/x", "http://a.test/y"}, {true, false}},
        {"http://a.test/x", {"http://a.test/y", "http://api.a.test/z"}, {true, true}},
    };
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
    EXPECT_EQ(authorizationFor(url("https://a.test/"), url("http://a.test/"), true).why, "https to http");
    EXPECT_EQ(authorizationFor(url("http://a.test/"), url("http://b.a.test/"), false).why,
              "inside the domain of a.test");
}

TEST(HttpExchange, RedirectMethodsBodiesAndAuthorization) {
    struct Case {
        long status;
        const char* location;
        const char* method;
        bool body;
        bool auth;
    };
    const Case cases[] = {
        {301, "http://a.test/next", "GET", false, true},
        {302, "http://a.test/next", "GET", false, true},
        {303, "http://sub.a.test/next", "GET", false, true},
        {307, "http://a.test/next", "POST", true, true},
        {308, "http://other.test/next", "POST", true, false},
    };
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
    s.replies = {HopReply{302, "", "http://a.test/loop"}};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(s.seen.size(), 10u);
    EXPECT_EQ(errorOf(r).message, "Get \"http://a.test/loop\": stopped after 10 redirects");
}

TEST(HttpExchange, RedirectWithoutLocationIsTheReply) {
    ScriptedHops s;
    s.replies = {HopReply{302, "{\"data\":1}", ""}};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(s.seen.size(), 1u);
}

TEST(HttpExchange, RefusalsBeforeAnythingIsSent) {
    struct Case {
        qm::HttpRequest req;
        const char* message;
    };
    const Case cases[] = {
        {{"GET", "http://a.test/x", {{"Authorization", "Bearer se\ncret"}}, std::nullopt},
         "Get \"http://a.test/x\": invalid value for header \"Authorization\""},
        {{"POST", "ftp://a.test/x", {}, "{}"}, "Post \"ftp://a.test/x\": unsupported protocol scheme \"ftp\""},
        {{"GET", "file:///etc/passwd", {}, std::nullopt}, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
        {{"GET", "http://h:99999/x", {}, std::nullopt}, "parse \"http://h:99999/x\": invalid port \":99999\" after host"},
        {{"GET", "localhost:4020/x", {}, std::nullopt}, "Get \"localhost:4020/x\": unsupported protocol scheme \"localhost\""},
    };
    for (const auto& c : cases) {
        ScriptedHops s;
        s.replies = {HopReply{200, "{}", ""}};
        auto r = exchange(c.req, s.hop(), envOf({}));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(errorOf(r).message, c.message);
        EXPECT_TRUE(s.seen.empty()) << c.message;
        EXPECT_EQ(errorOf(r).message.find("cret"), std::string::npos);
    }
}

TEST(HttpExchange, RedirectToAnotherSchemeIsRefused) {
    ScriptedHops s;
    s.replies = {HopReply{302, "", "file:///etc/passwd"}};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorOf(r).message, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_EQ(s.seen.size(), 1u);
}

TEST(HttpExchange, TransportErrorsNameMethodAndUrl) {
    ScriptedHops s;
    s.replies = {std::unexpected(HopError{"Operation timed out after 60000 milliseconds", true})};
    auto r = exchange({"GET", "http://a.test/x", {}, std::nullopt}, s.hop(), envOf({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorOf(r).message,
              "Get \"http://a.test/x\": time limit exceeded: Operation timed out after 60000 milliseconds");
    EXPECT_GT(s.seen[0].timeoutMs, 59'000);
    EXPECT_LE(s.seen[0].timeoutMs, 60'000);
}

}  // namespace
