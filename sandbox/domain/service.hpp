#pragma once
// The sandbox's domain: releases, deployments and their scheduler,
// runbooks and keys, over the store. Every entry point serialises on one
// mutex (the ticker thread and the HTTP thread share it), reads the time
// from the injected clock, and answers with a record or a fault; storage
// failures become faults here and go no further.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/domain/clock.hpp"
#include "sandbox/domain/fault.hpp"
#include "sandbox/domain/requests.hpp"
#include "sandbox/storage/records.hpp"
#include "sandbox/storage/store.hpp"

namespace sandbox {

// Longest log batch one request returns.
inline constexpr int64_t kLogBatchLimit = 500;

class Service {
public:
    // `stepMs`: the time one deployment step takes. `note` receives the
    // service's own log lines (a full disk, and its end).
    Service(Store& store, Clock& clock, int64_t stepMs, std::function<void(const std::string&)> note = {});
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // A new database gets the schema and the demo data; true when it did.
    Outcome<bool> prepare();

    Outcome<bool> hasKey(std::string_view name);
    // Makes the key of that digest the working key of `name` ("personal" or
    // "ci"), with an id of its own, unless it already is.
    Outcome<void> installKey(std::string_view name, std::string_view digest);
    // The caller a key belongs to; nothing for an unknown key.
    Outcome<std::optional<Caller>> authenticate(std::string_view key);

    // The key list of the web pages (keyring.cpp): anyone may read it, only
    // an admin key may mint or revoke.
    Outcome<std::vector<KeyRecord>> keys();
    Outcome<MintedKey> mintKey(const NewKey& req, const Caller& who);
    Outcome<KeyRecord> revokeKey(const Ref& id, const Caller& who);

    Outcome<std::vector<Project>> projects();
    Outcome<ProjectDetail> project(const Ref& id);
    Outcome<Release> createRelease(const Ref& project, const NewRelease& req, const Caller& who);

    Outcome<Deployment> createDeployment(const NewDeployment& req, const Caller& who);
    Outcome<Deployment> rollback(const RollbackRequest& req, const Caller& who);
    Outcome<Deployment> cancel(const Ref& ref, const Caller& who);
    Outcome<Deployment> deployment(const Ref& ref);
    // The deployments the filter lists, newest first.
    Outcome<std::vector<Deployment>> deployments(const DeploymentFilter& filter);
    Outcome<std::vector<LogEntry>> logs(const Ref& ref, int64_t after);
    Outcome<std::vector<DeployedEntry>> whatsDeployed();

    Outcome<std::vector<Runbook>> runbooks(const Ref& project);
    Outcome<Deployment> runRunbook(const Ref& runbook, const RunbookRunRequest& req, const Caller& who);

    // Moves every deployment whose next step is due; the ticker calls it.
    Outcome<void> advance();

    // Ends all use of the store: later calls wait forever. Used right
    // before the process exits so no write is cut in half.
    void lockForExit() { mu_.lock(); }

private:
    // Runs `f` under the mutex and turns a storage failure into a fault.
    template <class T, class F>
    Outcome<T> guarded(F&& f);

    // Queues a deployment of `kind` to `env` for `who`, in a transaction of
    // its own, with its first log line (after "#<id> ") saying who queued
    // what. `row` carries the rest: the release or runbook, and the plan.
    Outcome<Deployment> startDeployment(const char* kind, const Environment& env, const Caller& who,
                                        NewDeploymentRow row, const std::string& queuedLine);
    Outcome<Environment> environmentFor(const Ref& ref);
    Outcome<void> checkScope(const Caller& who, const Environment& env);
    Outcome<Deployment> reread(int64_t id);
    void seedDemo(int64_t now);
    // Commits, and says so once when writes work again after a failure.
    void commit(Transaction& tx);

    std::mutex mu_;
    Store& store_;
    Clock& clock_;
    int64_t stepMs_;
    std::function<void(const std::string&)> note_;
    std::string failure_;  // the storage failure last reported, until a commit works
    bool failureFull_ = false;  // that failure is a full disk: it ends when there is room
};

}  // namespace sandbox
