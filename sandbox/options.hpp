#pragma once
// The sandbox's command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct Options {
    std::string host = "127.0.0.1";
    int port = 4020;
    std::string dataFile;  // empty: in memory
    int64_t stepMs = 700;
    std::string adminKey;  // empty: from the environment, the database, or generated
    std::string ciKey;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// The options, or the message that explains what is wrong with them.
struct ParsedOptions {
    Options options;
    std::optional<std::string> error;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace sandbox
