#pragma once
// The log lines a deployment writes as it runs. A plan is fixed when the
// deployment is accepted, so a restart resumes it where it stopped.
#include <string>
#include <vector>

namespace sandbox {

struct ReleaseRollout {
    std::string project;
    std::string version;
    std::string commitSha;
    std::string environment;
    bool production = false;
    bool failing = false;
    // Set for a rollback: the version being replaced.
    std::string rollingBackFrom;
};

struct RunbookRun {
    std::string slug;
    std::string name;
    std::string environment;
    std::vector<std::pair<std::string, std::string>> params;
    bool failing = false;
};

// Lines written one per step while the deployment runs; the first is
// written when it leaves the queue.
std::vector<std::string> rolloutLines(const ReleaseRollout& r);
std::vector<std::string> runbookLines(const RunbookRun& r);

// The last line, written when the deployment ends.
std::string closingLine(const std::string& kind, long long id, const std::string& state, long long elapsedMs);

}  // namespace sandbox
