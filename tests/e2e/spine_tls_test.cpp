// HTTPS: the server's certificate is checked against the trusted roots
// (SSL_CERT_FILE / SSL_CERT_DIR point at ours) and the host name, and old
// protocol versions are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "http/transport.hpp"
#include "support/certs.hpp"
#include "support/expect.hpp"
#include "support/fake_env.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Differs from a user key's reply in kind, role and scope, so the printed line has to be built
// from these fields.
const std::string kWhoami = R"({"data":{"account_id":5,"kind":"ci","role":"deployer","deploy_env_scope":"staging"}})";
const std::string kWhoamiLine = "account 5 · ci key · role deployer · envs staging\n";

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The host is chosen apart from the server, so one certificate can be checked against the address
// or the name used in the URL.
std::string httpsUrl(const std::string& host, const FakeServer& s) {
    return "https://" + host + ":" + std::to_string(s.port());
}

TEST(SpineTls, TrustedCertificateWorks) {
    // The certificate covers both hosts, so the cases below can differ in where the root comes
    // from and in the name that is matched.
    TestCerts certs({"127.0.0.1", "localhost"});
    FakeServer server(certs.serverOptions());
    server.on("GET", "/api/v1/whoami", json(200, kWhoami));
    TempHome sb;
    struct Case {
        const char* name;
        std::string host;
        EnvChanges env;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"SSL_CERT_FILE", "127.0.0.1", {{"SSL_CERT_FILE", certs.caFile}}},
        {"SSL_CERT_DIR", "127.0.0.1", {{"SSL_CERT_DIR", certs.trustDir}}},
        {"host name", "localhost", {{"SSL_CERT_FILE", certs.caFile}}},
    };
    // clang-format on
    size_t seen = 0;
    // One server answers the three runs; `seen` is the number of requests before each, and a run
    // has to add exactly one.
    for (const auto& c : cases) {
        RunResult r = sb.run({"whoami", "--server", httpsUrl(c.host, server), "--api-key", "k"}, c.env);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, kWhoamiLine) << c.name;
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), seen + 1) << c.name;
        EXPECT_EQ(reqs.back().header("authorization"), "Bearer k") << c.name;
        seen = reqs.size();
    }
}

// The transport reads the trusted roots from the environment it was given,
// never past it: a faked one decides, whatever this process holds.
TEST(SpineTls, TrustedRootsComeFromTheTransportsEnvironment) {
    // Calls the transport inside this process instead of starting the program, since the point is
    // which environment it consults.
    TestCerts certs({"127.0.0.1"});
    FakeServer server(certs.serverOptions());
    server.on("GET", "/x", json(200, "{}"));
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool trusted;
    };
    // clang-format off
    const Case cases[] = {
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", certs.caFile}}, true},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs.trustDir}}, true},
        {"neither: the system's roots", {}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        qm::CurlSettings settings;
        // The transport's lookup is replaced by one over the case's map; the variables of the test
        // process stay untouched. With the empty map the system's roots apply, and they do not
        // hold the test's own CA.
        settings.getenv = FakeEnv::of(c.env);
        auto reply = qm::makeCurlTransport(settings)->exchange({"GET", httpsUrl("127.0.0.1", server) + "/x", {}, {}});
        // errorOf is reached only when there is no reply, so a successful exchange is never asked
        // for its error.
        EXPECT_EQ(reply.has_value(), c.trusted) << c.name << ": " << (reply ? "" : errorOf(reply).message);
    }
}

TEST(SpineTls, UntrustedOrMismatchedCertificatesAreRefused) {
    TestCerts good({"127.0.0.1"});
    TestCerts otherName({"other.example"});
    // Issued for the same address as `good`, so when its CA is the trusted one, the issuer is all
    // that can be wrong.
    TestCerts stranger({"127.0.0.1"});
    struct Case {
        const char* name;
        // A reference, so the certificates have to outlive the list of cases; they are declared
        // before it in the same scope.
        const TestCerts& served;
        EnvChanges env;
        // False for the wrong name: that error is checked for its prefix alone, and its wording is
        // left open.
        bool mentionsCertificate;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"not trusted", good, {}, true},
        {"another CA trusted", good, {{"SSL_CERT_FILE", stranger.caFile}}, true},
        {"another name", otherName, {{"SSL_CERT_FILE", otherName.caFile}}, false},
    };
    // clang-format on
    TempHome sb;
    for (const auto& c : cases) {
        // Each case needs a server of its own, as the certificate is fixed when the server is
        // created. It also starts the request list empty.
        FakeServer server(c.served.serverOptions());
        server.on("GET", "/api/v1/whoami", json(200, kWhoami));
        const std::string url = server.url() + "/api/v1/whoami";
        RunResult r = sb.run({"whoami", "--server", server.url(), "--api-key", "k"}, c.env);
        EXPECT_EQ(r.exitCode, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err.rfind("error: Get \"" + url + "\": ", 0), 0u) << c.name << ": " << r.err;
        if (c.mentionsCertificate) {
            EXPECT_NE(lower(r.err).find("certificate"), std::string::npos) << r.err;
        }
        // The refusal has to come during the handshake, before any HTTP is sent. An entry here
        // would mean the API key had gone to a server that failed the check.
        EXPECT_TRUE(server.requests().empty()) << c.name;
    }
}

TEST(SpineTls, OldProtocolVersionsAreRefused) {
    TestCerts certs({"127.0.0.1"});
    ServerOptions opts = certs.serverOptions();
    opts.legacyTlsOnly = true;
    FakeServer server(opts);
    server.on("GET", "/api/v1/whoami", json(200, kWhoami));

    // The server really speaks TLS 1.1, or this test would prove nothing.
    RunResult probe = runProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                  "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile", certs.caFile},
                                 {}, "", 30);
    // The probe's cipher string lowers OpenSSL's security level to 0, as higher levels can rule
    // out TLS 1.1. The check is fatal: if the probe cannot agree on 1.1, the refusal below could
    // have another cause.
    ASSERT_NE(probe.out.find("Protocol  : TLSv1.1"), std::string::npos) << probe.out << probe.err;

    TempHome sb;
    // The CA is trusted and the address matches, which leaves the protocol version as the reason
    // to fail.
    RunResult r = sb.run({"whoami", "--server", server.url(), "--api-key", "k"}, {{"SSL_CERT_FILE", certs.caFile}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: Get \"" + server.url() + "/api/v1/whoami\": ", 0), 0u) << r.err;
    EXPECT_TRUE(server.requests().empty());
}

TEST(SpineTls, RequestsShareOneConnection) {
    TestCerts certs({"127.0.0.1"});
    FakeServer server(certs.serverOptions());
    server.on("GET", "/api/v1/projects", json(200, R"({"data":[{"slug":"web","id":7,"name":"Web"}]})"));
    server.on(
        "GET", "/api/v1/projects/7",
        json(200, R"({"data":{"id":7,"slug":"web","name":"Web","repo_url":"r","environments":[],"releases":[]}})"));
    TempHome sb;
    // The command takes a slug, so it first reads the list to find that "web" has id 7 and then
    // asks for /projects/7.
    RunResult r = sb.run({"project", "web", "--server", server.url(), "--api-key", "k"},
                         {{"SSL_CERT_FILE", certs.caFile}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(server.requests().size(), 2u);
    // Two requests over one connection: the second reuses the first one's TLS session instead of
    // paying for a new handshake. A client that reconnected would make this 2.
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace qmtest
