// The sandbox's command line: what it refuses, and the message that says why
// (main prints it before the usage text and exits 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/options.hpp"

namespace {

TEST(SandboxOptions, RefusalsNameTheOptionAndTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--verbose"}, "unknown option \"--verbose\""},
        // The thread count of early versions is no option any more.
        {{"--threads", "4"}, "unknown option \"--threads\""},
        {{"--quiet", "--step-ms"}, "--step-ms needs a value"},
        {{"--step-ms=0"}, "--step-ms wants a number from 1 to 60000"},
        {{"--listen", "4020"}, "--listen wants HOST:PORT, got \"4020\""},
        {{"--admin-key", ""}, "--admin-key needs a key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const sandbox::ParsedOptions parsed = sandbox::parseOptions(c.args);
        ASSERT_TRUE(parsed.error.has_value());
        EXPECT_EQ(*parsed.error, c.error);
    }
}

}  // namespace
