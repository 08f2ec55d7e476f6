#pragma once
// The sandbox's state and rules: accounts and keys, projects with their
// environments, releases and runbooks, and deployments that move through
// their states over time. Kept in SQLite (in memory, or in a file that
// survives restarts); one mutex serialises every use of the connection.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "sqlite.hpp"

namespace sandbox {

// "YYYY.MM.DD" of a time in milliseconds since the epoch, in UTC; the stem of
// the per-day release versions.
std::string utcDate(int64_t ms);

// A refusal with its HTTP status and the text of the reply's "error".
struct ApiError {
    int status;
    std::string message;
};
template <class T>
using Outcome = std::expected<T, ApiError>;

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

class Store {
public:
    // `path` empty: in memory. `stepMs`: the time one deployment step takes.
    Store(const std::string& path, int64_t stepMs);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // True when the database was empty at start and got the demo data.
    bool seeded() const { return seeded_; }

    // Key management at start-up. Names are "personal" and "ci".
    bool hasKey(std::string_view name);
    void setKeyDigest(std::string_view name, std::string_view digest);
    std::optional<Caller> authenticate(std::string_view key);

    Outcome<qm::Value> whoami(const Caller& who);
    Outcome<qm::Value> projects();
    Outcome<qm::Value> project(std::string_view id);
    Outcome<qm::Value> createRelease(std::string_view projectId, const qm::Value& body,
                                     const Caller& who);
    Outcome<qm::Value> createDeployment(const qm::Value& body, const Caller& who);
    Outcome<qm::Value> recentDeployments();
    Outcome<qm::Value> deployment(std::string_view id);
    Outcome<qm::Value> logs(std::string_view id, std::string_view after, bool hasAfter);
    Outcome<qm::Value> cancel(std::string_view id, const Caller& who);
    Outcome<qm::Value> rollback(const qm::Value& body, const Caller& who);
    Outcome<qm::Value> runbooks(std::string_view projectId, bool hasProjectId);
    Outcome<qm::Value> runRunbook(std::string_view runbookId, const qm::Value& body,
                                  const Caller& who);
    Outcome<qm::Value> whatsDeployed();

    // Moves every deployment whose next step is due; called by the ticker.
    void advance();

    // Ends all use of the database: later calls wait forever. Used right
    // before the process exits so no write is cut in half.
    void lockForExit() { mu_.lock(); }

private:
    struct Plan;
    void createSchema();
    void seedDemo();
    int64_t insertDeployment(const Plan& plan);
    void appendLog(int64_t deploymentId, std::string_view line, int64_t ts);
    std::optional<int64_t> currentDeployment(int64_t environmentId);
    Outcome<qm::Value> deploymentLocked(int64_t id);
    Outcome<int64_t> checkScope(const Caller& who, int64_t environmentId);

    std::mutex mu_;
    Db db_;
    int64_t stepMs_;
    bool seeded_ = false;
};

}  // namespace sandbox
