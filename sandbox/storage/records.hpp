#pragma once
// What the sandbox holds: plain records, as storage reads and writes them,
// the domain passes them on and the routes shape them into JSON. Times are
// milliseconds since the epoch. The records look alike (an id, a project,
// a slug, a name, who made it and when) on purpose: each mirrors its own
// table, as do the rows in store.hpp that the domain writes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// The key a request was made with, and what it may do.
struct Caller {
    int64_t keyId = 0;
    int64_t accountId = 0;
    std::string accountName;
    std::string keyName;
    std::string kind;
    std::string role;
    std::string scope;  // "all" or "non-production"
};

// An API key as the key list shows it; the key itself is never stored.
struct KeyRecord {
    int64_t id = 0;
    std::string name;
    std::string kind;
    std::string role;
    std::string scope;
    int64_t createdAt = 0;
};

struct Project {
    int64_t id = 0;
    std::string slug;
    std::string name;
    std::string repoUrl;
    int64_t createdAt = 0;
};

struct Environment {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string slug;
    std::string name;
    bool production = false;
    std::string projectSlug;
};

struct Release {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string version;
    std::string channel;
    std::optional<std::string> commitSha;
    std::optional<std::string> commitMessage;
    std::string createdBy;
    int64_t createdAt = 0;
};

struct ProjectDetail {
    Project project;
    std::vector<Environment> environments;
    std::vector<Release> releases;  // newest first
};

struct RunbookParameter {
    std::string name;
    bool required = false;
    std::string description;
};

struct Runbook {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string slug;
    std::string name;
    std::string description;
    std::vector<RunbookParameter> parameters;
};

// Runbook parameters as given, in ascending order of their names.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Deployment {
    int64_t id = 0;
    std::string kind;   // "deploy", "rollback" or "runbook"
    std::string state;  // "queued", "running", "succeeded", "failed" or "cancelled"
    int64_t projectId = 0;
    std::string projectSlug;
    int64_t environmentId = 0;
    std::string environmentSlug;
    std::optional<int64_t> releaseId;
    std::optional<std::string> version;
    std::optional<int64_t> runbookId;
    std::string runbookSlug;
    Params params;
    std::string createdBy;
    std::optional<int64_t> createdByKey;  // the key's id; none for the demo's history
    int64_t createdAt = 0;
    std::optional<int64_t> startedAt;
    std::optional<int64_t> finishedAt;
    int64_t logLines = 0;
};

// Which deployments a history page lists: every given condition holds.
// `before` and `after` are id cursors; the newest `limit` are listed, or,
// with `after` alone, the oldest `limit` past it (still newest first).
struct DeploymentFilter {
    std::optional<int64_t> project;
    std::optional<int64_t> environment;
    std::optional<int64_t> release;
    std::string state;
    std::string createdBy;
    std::optional<int64_t> before;
    std::optional<int64_t> after;
    int64_t limit = 50;
};

struct LogEntry {
    int64_t seq = 0;
    std::string line;
    int64_t ts = 0;
};

// One environment's running release, as "what is deployed" lists it.
struct DeployedEntry {
    int64_t projectId = 0;
    std::string projectSlug;
    int64_t environmentId = 0;
    std::string environmentSlug;
    int64_t deploymentId = 0;
    int64_t releaseId = 0;
    std::string version;
    int64_t deployedAt = 0;
    int64_t behind = 0;  // releases of the project cut after the running one
};

}  // namespace sandbox
