/*
 * Turns a deployment's facts into the text of its log, with no state and no clock, so equal input
 * gives equal lines. A plan's length also sets the pace: the scheduler writes one entry per step
 * and ends the deployment after the last. The closing line is kept out of the plans because the
 * end state and elapsed time are known only at the end.
 */
#include "sandbox/domain/plans.hpp"

#include <cstdio>

namespace sandbox {

std::vector<std::string> rolloutLines(const ReleaseRollout& r) {
    const std::string n = r.production ? "4" : "2";
    std::vector<std::string> lines;
    lines.push_back("runner sandbox-1 picked up the job");
    if (!r.rollingBackFrom.empty()) {
        lines.push_back("rolling back " + r.environment + " from " + r.rollingBackFrom + " to " + r.version);
    }
    std::string fetch = "fetching artifact " + r.project + "@" + r.version;
    // A commit id shorter than 12 characters is shown whole.
    if (!r.commitSha.empty()) fetch += " (commit " + r.commitSha.substr(0, 12) + ")";
    lines.push_back(fetch);
    lines.push_back("verifying artifact checksum: ok");
    lines.push_back("applying configuration for " + r.environment);
    lines.push_back("rolling out " + r.version + " to " + n + " instances");
    // Both branches add two lines, so a failing rollout takes as many steps as a good one. For
    // failing production the first reads "health check: 0/4 instances healthy after 3 attempts".
    if (r.failing) {
        lines.push_back("health check: 0/" + n + " instances healthy after 3 attempts");
        lines.push_back("rollout aborted; " + r.environment + " keeps its previous release");
    } else {
        lines.push_back("health check: " + n + "/" + n + " instances healthy");
        lines.push_back("switching traffic to " + r.version);
    }
    return lines;
}

std::vector<std::string> runbookLines(const RunbookRun& r) {
    std::vector<std::string> lines;
    lines.push_back("runbook " + r.slug + " (" + r.name + ") started on " + r.environment);
    std::string params;
    // The separator is written only once there is text before it: a=1 and b=2 give "a=1, b=2".
    for (const auto& [k, v] : r.params) params += (params.empty() ? "" : ", ") + k + "=" + v;
    lines.push_back("parameters: " + (params.empty() ? std::string("none") : params));
    lines.push_back("step 1/3: preparing");
    // Either way the plan has five lines; a failing run spends its last one on the abort, not on
    // step 3.
    if (r.failing) {
        lines.push_back("step 2/3: " + r.name + " exited with status 1 (fail=1 was given)");
        lines.push_back("aborting: later steps skipped");
    } else {
        lines.push_back("step 2/3: " + r.name + ": done");
        lines.push_back("step 3/3: verifying: ok");
    }
    return lines;
}

// A kind other than "runbook" or "rollback" is worded as a deployment. For rollback 7, "failed"
// and 2340 ms the line is "rollback #7 failed after 2.3s".
std::string closingLine(const std::string& kind, long long id, const std::string& state, long long elapsedMs) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1fs", static_cast<double>(elapsedMs) / 1000.0);
    std::string what = (kind == "runbook"    ? "runbook run #"
                        : kind == "rollback" ? "rollback #"
                                             : "deployment #") +
                       std::to_string(id);
    if (state == "succeeded") return what + " succeeded in " + secs;
    return what + " " + state + " after " + secs;
}

}  // namespace sandbox
