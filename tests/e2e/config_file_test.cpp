// A configuration file that is not a regular file of a sensible size is
// an unusable file: no run waits on it or reads it into memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

const char* kConfig = ".config/quillmast/config.json";

TEST(ConfigFile, OnlyARegularFileIsRead) {
    // What stands at the configuration path: a FIFO that no one writes to,
    // or a link to an endless device.
    const std::pair<const char*, const char*> kinds[] = {{"fifo", ""}, {"link", "/dev/zero"}, {"link", "/dev/urandom"}};
    FakeServer server;
    server.on("GET", "/api/v1/whoami", json(200, R"({"data":{"account_id":1}})"));
    for (const auto& [kind, target] : kinds) {
        SCOPED_TRACE(std::string(kind) + " " + target);
        TempHome sb;
        std::filesystem::create_directories(sb.path(".config/quillmast"));
        if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(sb.path(kConfig).c_str(), 0600), 0);
        else std::filesystem::create_symlink(target, sb.path(kConfig));

        RunOptions version;
        version.args = {"version"};
        version.timeoutSec = 20;
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves terabytes of address space, so only the
        // other builds can bound it; the time limit holds in every build.
        version.memoryLimit = 1L << 30;
#endif
        RunResult r = sb.run(version);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "quillmast 1.0.0\n");
        EXPECT_EQ(r.err, "");

        RunOptions whoami = version;
        whoami.args = {"whoami", "--server", server.url(), "--api-key", "k"};
        r = sb.run(whoami);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

}  // namespace
}  // namespace qmtest
