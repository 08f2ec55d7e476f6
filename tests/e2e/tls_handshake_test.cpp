// A server that accepts the connection but never answers the TLS handshake
// is given up on after 10 s, well inside the 60 s limit of the exchange,
// however the URL spells its scheme.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "support/run.hpp"

namespace qmtest {
namespace {

TEST(TlsHandshake, SilentServerTimesOutAfterTenSeconds) {
    // The kernel completes the TCP handshake from the backlog; nobody ever
    // reads or writes, so the TLS handshake never starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // The scheme in any letter case is https; the spellings run side by side.
    const std::vector<std::string> schemes = {"https", "HTTPS", "HtTpS"};
    std::vector<std::future<std::pair<RunResult, double>>> runs;
    TempHome sb;
    for (const auto& scheme : schemes) {
        runs.push_back(std::async(std::launch::async, [&sb, url = scheme + "://" + hostPort] {
            auto start = std::chrono::steady_clock::now();
            RunResult r = sb.run({"--server", url, "--api-key", "k", "whoami"});
            return std::pair{r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
        }));
    }
    for (size_t i = 0; i < schemes.size(); ++i) {
        SCOPED_TRACE(schemes[i]);
        auto [r, seconds] = runs[i].get();
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: Get \"" + schemes[i] + "://" + hostPort +
                             "/api/v1/whoami\": time limit exceeded: TLS handshake timeout (10 s)\n");
        EXPECT_GT(seconds, 8.0);
        EXPECT_LT(seconds, 30.0);
    }
    ::close(fd);
}

}  // namespace
}  // namespace qmtest
