// Redirects (method and body rules, the limit, where the key may go, schemes)
// and proxies taken from the environment.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Scripted as the answer at the end of a redirect chain or proxy hop. A run that prints
// kWhoamiLine has therefore read this reply through to its end, not merely exited with 0.
const std::string kWhoami = R"({"data":{"account_id":1,"kind":"user","role":"viewer","deploy_env_scope":"all"}})";
const std::string kWhoamiLine = "account 1 · user key · role viewer · envs all\n";

// Puts a chosen host name in front of the server's port, so one listener can be addressed under
// several names that all reach loopback.
std::string withPort(const std::string& host, const FakeServer& s) {
    return "http://" + host + ":" + std::to_string(s.port());
}

TEST(SpineRedirect, GetFollowsEveryRedirectStatus) {
    for (int status : {301, 302, 303, 307, 308}) {
        FakeServer s;
        TempHome sb;
        // The location is a bare path with a query: the client has to resolve it against the
        // server's URL and keep "?x=1", because the second route is scripted with the query in its
        // target.
        s.on("GET", "/api/v1/whoami", redirect(status, "/moved/whoami?x=1"));
        s.on("GET", "/moved/whoami?x=1", json(200, kWhoami));
        RunResult r = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 0) << status << ": " << r.err;
        EXPECT_EQ(r.out, kWhoamiLine) << status;
        auto reqs = s.requests();
        // Fatal, because reqs[1] is read below and would be out of range if the redirect had not
        // been followed.
        ASSERT_EQ(reqs.size(), 2u) << status;
        EXPECT_EQ(reqs[1].method, "GET") << status;
        EXPECT_EQ(reqs[1].header("authorization"), "Bearer k") << status;
        EXPECT_EQ(reqs[1].header("content-type"), "application/json") << status;
    }
}

// Up to ten requests in a row: nine redirects are followed, a tenth fails.
TEST(SpineRedirect, RedirectLimit) {
    {
        FakeServer s;
        TempHome sb;
        // Replies scripted for one route are handed out in order: nine redirects to the same path,
        // then the real answer as the tenth reply. Nine followed redirects plus the first request
        // make the ten requests counted below.
        for (int i = 0; i < 9; ++i) s.on("GET", "/api/v1/whoami", redirect(302, "/api/v1/whoami"));
        s.on("GET", "/api/v1/whoami", json(200, kWhoami));
        RunResult r = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kWhoamiLine);
        EXPECT_EQ(s.requests().size(), 10u);
    }
    {
        FakeServer s;
        TempHome sb;
        // The last reply of a route repeats, so this one redirect to itself answers each request.
        // The location is a full URL here, where the block above uses a path.
        s.on("GET", "/api/v1/whoami", redirect(302, s.url() + "/api/v1/whoami"));  // for ever
        RunResult r = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 tests for a prefix. The wording of the reason after the URL is
        // left open.
        EXPECT_EQ(r.err.rfind("error: Get \"" + s.url() + "/api/v1/whoami\": ", 0), 0u) << r.err;
        // The tenth reply is a redirect too, but no eleventh request goes out for it.
        EXPECT_EQ(s.requests().size(), 10u);
    }
}

// Only http and https are ever followed.
TEST(SpineRedirect, OtherSchemesAreNotFollowed) {
    FakeServer s, target;
    TempHome sb;
    // The file holds a well-formed reply with a recognisable account number, so a client that did
    // read the file URL would give itself away by printing 666.
    sb.writeFile("secret.txt", R"({"data":{"account_id":666}})");
    for (const std::string& location :
         {"file://" + sb.path("secret.txt"), "ftp://127.0.0.1:" + std::to_string(target.port()) + "/x",
          "gopher://127.0.0.1:" + std::to_string(target.port()) + "/x"}) {
        // A new server for each location, so that its single scripted redirect belongs to this
        // case alone.
        FakeServer from;
        from.on("GET", "/api/v1/whoami", redirect(302, location));
        RunResult r = sb.run({"whoami", "--server", from.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2) << location;
        EXPECT_EQ(r.out, "") << location;
        EXPECT_EQ(r.err.find("666"), std::string::npos) << r.err;
        // regex_match has to cover the whole text: exactly one error line with a quoted URL, a
        // reason that is not empty and a final newline.
        EXPECT_TRUE(std::regex_match(r.err, std::regex("error: Get \"[^\"]+\": [^\n]+\n"))) << r.err;
    }
    // Counts connections rather than requests, since an ftp or gopher client would connect without
    // sending anything that reads as an HTTP request.
    EXPECT_EQ(target.connections(), 0);
}

// "Authorization" goes to the first request's host and hosts inside its
// domain (ports do not matter); "Content-Type" goes everywhere. 127.0.0.1
// and localhost are different hosts. Names under .localhost reach loopback.
TEST(SpineRedirect, AuthorizationStaysWithItsHost) {
    // The run starts at host `from` and is redirected to host `to`; `keeps` says whether the key
    // may arrive there. localhost to api.localhost keeps it, as the target lies inside the first
    // host's domain. The reverse loses it, and so does api.localhost to web.localhost, as neither
    // contains the other.
    struct Case {
        std::string from, to;
        bool keeps;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1", true},  // another port on the same host
        {"localhost", "localhost", true},
        {"localhost", "api.localhost", true},
        {"localhost", "deep.api.localhost", true},
        {"127.0.0.1", "localhost", false},
        {"localhost", "127.0.0.1", false},
        {"api.localhost", "localhost", false},
        {"api.localhost", "web.localhost", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Two servers mean two ports, so the port changes in each case and cannot be what decides.
        // Their separate request lists show what each host was sent.
        FakeServer first, second;
        TempHome sb;
        first.on("GET", "/api/v1/whoami", redirect(307, withPort(c.to, second) + "/landing"));
        second.on("GET", "/landing", json(200, kWhoami));
        RunResult r = sb.run({"whoami", "--server", withPort(c.from, first), "--api-key", "k"});
        std::string what = c.from + " -> " + c.to;
        EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, kWhoamiLine) << what;
        ASSERT_EQ(first.requests().size(), 1u) << what;
        EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer k") << what;
        auto reqs = second.requests();
        ASSERT_EQ(reqs.size(), 1u) << what;
        // Checks for the header's presence, not its value, so that an empty Authorization header
        // would also count as sent.
        EXPECT_EQ(reqs[0].has("authorization"), c.keeps) << what;
        EXPECT_EQ(reqs[0].header("content-type"), "application/json") << what;
    }
}

// A POST redirected with 301/302/303 goes on as a GET without a body; with
// 307/308 method and body are sent again.
TEST(SpineRedirect, PostRedirects) {
    // The ids in this reply are what the command has to put in its POST: environment "prod" has id
    // 2 and release "v1" has id 3, sent as strings in the body below.
    const std::string detail =
        R"({"data":{"id":1,"slug":"web","environments":[{"id":2,"slug":"prod"}],"releases":[{"id":3,"version":"v1"}]}})";
    const std::string body = R"({"environment_id":"2","release_id":"3"})";
    for (int status : {301, 302, 303, 307, 308}) {
        const bool keeps = status >= 307;
        FakeServer s;
        TempHome sb;
        s.on("GET", "/api/v1/projects", json(200, R"({"data":[{"id":1,"slug":"web"}]})"));
        s.on("GET", "/api/v1/projects/1", json(200, detail));
        s.on("POST", "/api/v1/deployments", redirect(status, "/api/v1/deployments/new"));
        // The redirect's target is scripted just for the method expected at this status. With 302
        // a repeated POST would find no reply here, and with 307 a GET would find none.
        s.on(keeps ? "POST" : "GET", "/api/v1/deployments/new", json(201, R"({"data":{"id":9}})"));
        s.on("GET", "/api/v1/deployments/9", json(200, R"({"data":{"id":9,"state":"succeeded"}})"));
        RunResult r = sb.run({"deploy", "web", "prod", "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 0) << status << ": " << r.err;
        EXPECT_EQ(r.out, "deployment #9 queued: web v1 → prod\ndeployment #9: succeeded\n") << status;
        auto reqs = s.requests();
        // The five are the project list, the project's detail, the POST, the redirected request
        // and the deployment's state. The indexes 2 and 3 below rely on this order.
        ASSERT_EQ(reqs.size(), 5u) << status;
        EXPECT_EQ(reqs[2].method, "POST");
        EXPECT_EQ(reqs[2].body, body);
        // The 39 bytes of the body have to be announced by length, not sent chunked.
        EXPECT_EQ(reqs[2].header("content-length"), std::to_string(body.size())) << "length declared in advance";
        const Recorded& again = reqs[3];
        EXPECT_EQ(again.target, "/api/v1/deployments/new") << status;
        EXPECT_EQ(again.method, keeps ? "POST" : "GET") << status;
        EXPECT_EQ(again.body, keeps ? body : "") << status;
        if (!keeps) {
            EXPECT_FALSE(again.has("transfer-encoding")) << status;
            // A GET without a body may leave the length out or give it as 0; both are accepted. A
            // length left over from the dropped body would fail.
            EXPECT_TRUE(!again.has("content-length") || again.header("content-length") == "0") << status;
        }
        EXPECT_EQ(again.header("authorization"), "Bearer k") << status;
        EXPECT_EQ(again.header("content-type"), "application/json") << status;
    }
}

// Proxies come from HTTP_PROXY/http_proxy and NO_PROXY/no_proxy; loopback
// names and addresses are never proxied, other names (even ones that reach
// loopback) are.
TEST(SpineRedirect, Proxies) {
    // Both servers serve all the cases below, so their request lists keep growing from one case to
    // the next.
    FakeServer proxy, direct;
    // Names under .invalid never resolve, so a run against this URL can succeed only if the proxy
    // is handed the name without a lookup on this side.
    const std::string viaProxy = "http://api.invalid:" + std::to_string(direct.port());
    const std::string sub = "http://api.localhost:" + std::to_string(direct.port());
    // A client sends a proxy the absolute URL as its request target, so the proxy's routes are
    // keyed by whole URLs while the direct server's route is a path.
    proxy.on("GET", viaProxy + "/api/v1/whoami", json(200, kWhoami));
    proxy.on("GET", sub + "/api/v1/whoami", json(200, kWhoami));
    direct.on("GET", "/api/v1/whoami", json(200, kWhoami));
    struct Case {
        const char* name;
        std::string server;
        EnvChanges env;
        bool proxied;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"HTTP_PROXY", viaProxy, {{"HTTP_PROXY", proxy.url()}}, true},
        {"http_proxy", viaProxy, {{"http_proxy", proxy.url()}}, true},
        {"name reaching loopback", sub, {{"HTTP_PROXY", proxy.url()}}, true},
        {"NO_PROXY", sub, {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "api.localhost"}}, false},
        {"no_proxy", sub, {{"http_proxy", proxy.url()}, {"no_proxy", "example.com,api.localhost"}}, false},
        {"HTTPS_PROXY is not for http", sub, {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", proxy.url()}}, false},
        {"127.0.0.1", direct.url(), {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}}, false},
        {"localhost", withPort("localhost", direct), {{"HTTP_PROXY", proxy.url()}}, false},
    };
    // clang-format on
    TempHome sb;
    // The lengths of both lists before the current case. Three proxied cases bring proxySeen to 3;
    // the NO_PROXY case then leaves it there and raises directSeen to 1.
    size_t proxySeen = 0, directSeen = 0;
    for (const auto& c : cases) {
        RunResult r = sb.run({"whoami", "--server", c.server, "--api-key", "k"}, c.env);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, kWhoamiLine) << c.name;
        auto p = proxy.requests();
        auto d = direct.requests();
        // One list has to grow by one and the other not at all, which also rules out a request
        // sent both ways. It is fatal because back() below has to be this case's request.
        ASSERT_EQ(p.size(), proxySeen + (c.proxied ? 1 : 0)) << c.name;
        ASSERT_EQ(d.size(), directSeen + (c.proxied ? 0 : 1)) << c.name;
        const Recorded& got = c.proxied ? p.back() : d.back();
        EXPECT_EQ(got.target, c.proxied ? c.server + "/api/v1/whoami" : "/api/v1/whoami") << c.name;
        EXPECT_EQ(got.header("authorization"), "Bearer k") << c.name;
        proxySeen = p.size();
        directSeen = d.size();
    }

    // A proxy that cannot be reached is a transport error.
    RunResult r = sb.run({"whoami", "--server", viaProxy, "--api-key", "k"}, {{"HTTP_PROXY", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.exitCode, 2);
    // The error names the URL that was asked for, not the proxy that refused the connection.
    EXPECT_EQ(r.err.rfind("error: Get \"" + viaProxy + "/api/v1/whoami\": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qmtest
