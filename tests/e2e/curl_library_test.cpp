// libcurl is loaded at run time, so the library found may be missing, not
// libcurl at all, or older than the headers we build with. Each gives a
// clear error and exit status 2, and a request never goes out with weaker
// settings than intended.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "http/transport.hpp"
#include "support/expect.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Where the loader finds the shared zlib: a real shared library that is not
// libcurl. (The client may carry a static zlib, so ask for the shared one.)
std::string zlibPath() {
    void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    void* symbol = lib ? ::dlsym(lib, "zlibVersion") : nullptr;
    Dl_info info{};
    if (!symbol || !::dladdr(symbol, &info) || !info.dli_fname) return {};
    return std::filesystem::canonical(info.dli_fname).string();
}

TEST(CurlLibrary, AMissingOrWrongLibraryIsNamed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;  // puts a "libcurl.so.4" into dir
        std::string cause;                                    // regex after "could not be loaded"
    };
    const std::string zlib = zlibPath();
    ASSERT_FALSE(zlib.empty());
    // clang-format off
    const Case cases[] = {
        {"not a library", [](const std::string& d) { std::ofstream(d + "/libcurl.so.4") << "junk"; },
         ": [^\n]*libcurl\\.so\\.4: [^\n]+"},
        {"a library without libcurl's functions",
         [&](const std::string& d) { std::filesystem::create_symlink(zlib, d + "/libcurl.so.4"); },
         ": it has no curl_global_init"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome sb;
        FakeServer server;
        std::filesystem::create_directory(sb.path("lib"));
        c.plant(sb.path("lib"));
        const EnvChanges env{{"LD_LIBRARY_PATH", sb.path("lib")}};
        RunResult r = sb.run({"--server", server.url(), "--api-key", "k", "whoami"}, env);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex("error: Get \"" + server.url() +
                                                       "/api/v1/whoami\": libcurl \\(libcurl\\.so\\.4\\) "
                                                       "could not be loaded" +
                                                       c.cause + "\n")))
            << r.err;
        EXPECT_TRUE(server.requests().empty());

        RunResult v = sb.run({"version"}, env);
        EXPECT_EQ(v.exitCode, 0) << "commands without a request never load libcurl";
        EXPECT_EQ(v.out, "quillmast 1.0.0\n");
    }
}

// A library that refuses an option: options that safety depends on stop the
// request before anything is sent; HTTP/2 and gzip are wishes, not needs.
TEST(CurlLibrary, ARefusedOptionStopsTheRequestWhenSafetyDependsOnIt) {
    struct Case {
        const char* option;
        bool safety;
    };
    // clang-format off
    const Case cases[] = {
        {"CURLOPT_PATH_AS_IS", true},    {"CURLOPT_PROTOCOLS_STR", true},     {"CURLOPT_REDIR_PROTOCOLS_STR", true},
        {"CURLOPT_SSLVERSION", true},    {"CURLOPT_SSL_VERIFYPEER", true},    {"CURLOPT_TIMEOUT_MS", true},
        {"CURLOPT_PROXY", true},         {"CURLOPT_HTTPHEADER", true},        {"CURLOPT_WRITEFUNCTION", true},
        {"CURLOPT_HTTP_CONTENT_DECODING", true},
        {"CURLOPT_HTTP_VERSION", false}, {"CURLOPT_ACCEPT_ENCODING", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        FakeServer server;
        server.on("GET", "/api/v1/whoami", json(200, R"({"data":{}})"));
        const std::string option = c.option;
        auto transport = qm::makeCurlTransport(
            {"libcurl.so.4", [&option](std::string_view name) { return name == option; }});
        const std::string url = server.url() + "/api/v1/whoami";
        auto reply = transport->exchange({"GET", url, {{"Authorization", "Bearer k"}}, std::nullopt});
        if (c.safety) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(errorOf(reply).message, "Get \"" + url + "\": libcurl refused the option " + option +
                                                  " (An unknown option was passed in to libcurl); "
                                                  "the request was not sent");
            EXPECT_TRUE(server.requests().empty());
        } else {
            ASSERT_TRUE(reply.has_value()) << errorOf(reply).message;
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

// The body limit counts what the body decodes to, and a body of exactly the
// limit is still whole. (The end-to-end tests show the real limit against
// a gzip bomb and an endless body; a small one keeps this quick.)
TEST(CurlLibrary, TheBodyLimitIsOnTheDecodedBody) {
    const size_t limit = 1 << 20;
    struct Case {
        const char* name;
        size_t bytes;
        bool gzip;
        bool fits;
    };
    // clang-format off
    const Case cases[] = {
        {"exactly the limit", limit, false, true},
        {"exactly the limit, gzipped", limit, true, true},
        {"one byte more", limit + 1, false, false},
        {"one byte more, gzipped", limit + 1, true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        Reply r = json(200, std::string(c.bytes, '0'));
        r.gzip = c.gzip;
        server.on("GET", "/x", r);
        qm::CurlSettings settings;
        settings.maxBodyBytes = limit;
        auto transport = qm::makeCurlTransport(settings);
        auto reply = transport->exchange({"GET", server.url() + "/x", {}, std::nullopt});
        if (c.fits) {
            ASSERT_TRUE(reply.has_value()) << errorOf(reply).message;
            EXPECT_EQ(reply->body.size(), c.bytes);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(errorOf(reply).message,
                      "Get \"" + server.url() + "/x\": reply body larger than the limit of 1 MiB");
        }
    }
}

}  // namespace
}  // namespace qmtest
