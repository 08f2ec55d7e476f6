#pragma once
// The sandbox's state in SQLite (in memory, or in a file that survives
// restarts): the schema, and one typed query per thing the domain asks.
// Not thread-safe; the domain serialises every use. Failures throw
// SqlError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/storage/records.hpp"
#include "sandbox/storage/sqlite.hpp"

namespace sandbox {

// A deployment as the domain creates it. This row and ActiveRow look like
// the records of records.hpp on purpose: each holds what one query needs.
struct NewDeploymentRow {
    std::string kind;
    int64_t projectId = 0;
    int64_t environmentId = 0;
    std::optional<int64_t> releaseId;
    std::optional<int64_t> runbookId;
    Params params;
    std::vector<std::string> plan;  // log lines, one per step
    bool failing = false;
    int64_t nextAt = 0;
    std::string createdBy;
    std::optional<int64_t> createdByKey;
    int64_t createdAt = 0;
};

// A deployment that is queued or running, with what moving it needs.
struct ActiveRow {
    int64_t id = 0;
    int64_t environmentId = 0;
    std::string kind;
    std::string state;
    int64_t step = 0;
    std::optional<int64_t> startedAt;
    std::vector<std::string> plan;
    bool failing = false;
};

// A successful release deployment of an environment (runbook runs excluded).
struct SuccessRow {
    int64_t deploymentId = 0;
    int64_t releaseId = 0;
    int64_t finishedAt = 0;
};

class Store {
public:
    // `path` empty: in memory. Throws SqlError when the file cannot be used
    // (not a database, another program's database, a newer schema).
    explicit Store(const std::string& path);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // True when the database was empty and needs createSchema and data.
    bool empty() const { return empty_; }
    // Within a transaction of the caller's.
    void createSchema();

    Db& db() { return db_; }
    // Bytes this user may still write on the data file's file system;
    // nothing in memory or when the file system cannot say.
    std::optional<uint64_t> freeBytes() const;

    // Keys: names are "personal" and "ci".
    bool hasKey(std::string_view name);
    // Whether `name` holds `digest` and no other key does.
    bool keyHolds(std::string_view name, std::string_view digest);
    // A key given or generated at start-up, as a new row under its name
    // (the name's working key, and any holding the same digest, revoked).
    int64_t installKey(int64_t accountId, const KeyRecord& k, std::string_view digest);
    std::optional<Caller> callerByDigest(std::string_view digest);
    // Keys that work (a revoked key keeps its row without a digest), oldest
    // first; one by id; minting and revoking (keys_store.cpp).
    std::vector<KeyRecord> activeKeys();
    std::optional<KeyRecord> activeKey(int64_t id);
    // A new key in a row of its own, whatever rows its name had before.
    int64_t mintKey(int64_t accountId, const KeyRecord& k, std::string_view digest);
    void revokeKey(int64_t id);

    // Inserts for the demo data a new sandbox starts with.
    void insertAccount(int64_t id, std::string_view name);
    int64_t insertProject(const Project& p);
    int64_t insertEnvironment(const Environment& e, int64_t position);
    int64_t insertRunbook(const Runbook& r);

    std::vector<Project> projects();
    std::optional<Project> project(int64_t id);
    std::vector<Environment> environments(int64_t projectId);
    std::vector<Environment> allEnvironments();
    std::optional<Environment> environment(int64_t id);
    std::vector<Release> releases(int64_t projectId);  // newest first
    std::optional<Release> release(int64_t id);
    bool releaseExists(int64_t projectId, std::string_view version);
    int64_t insertRelease(const Release& r);
    // Releases of the project cut after this one.
    int64_t releasesAfter(int64_t projectId, int64_t releaseId);

    std::vector<Runbook> runbooks(int64_t projectId);
    std::optional<Runbook> runbook(int64_t id);

    int64_t insertDeployment(const NewDeploymentRow& d);
    std::optional<Deployment> deployment(int64_t id);
    std::vector<int64_t> deploymentIds(const DeploymentFilter& f);
    std::vector<LogEntry> logs(int64_t deploymentId, int64_t after, int64_t limit);
    // Adds the next line to a deployment's log; returns its sequence number.
    int64_t appendLog(int64_t deploymentId, std::string_view line, int64_t ts);
    // Newest first, by finishing time.
    std::vector<SuccessRow> successes(int64_t environmentId, int64_t limit = -1);

    // The scheduler's view: queued and running deployments due at `now`,
    // oldest first.
    std::vector<ActiveRow> due(int64_t now);
    // Whether another deployment holds the environment: one running, or
    // one queued before `id`.
    bool environmentBusy(int64_t environmentId, int64_t id);
    void markRunning(int64_t id, int64_t now, int64_t nextAt);
    void markStep(int64_t id, int64_t nextAt);
    void markEnded(int64_t id, std::string_view state, int64_t now);

private:
    // A version 1 database to the current schema, in place.
    void upgradeFrom1();
    void upgradeFrom2();

    Db db_;
    std::string path_;
    bool empty_ = false;
};

}  // namespace sandbox
