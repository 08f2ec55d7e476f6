// The demo data a new sandbox starts with: one account with two keys, three
// projects with environments, releases and runbooks, and a short history of
// finished deployments so that "what is deployed" and rollback have
// something to show.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "plans.hpp"
#include "store.hpp"

namespace sandbox {

namespace {

// Durations are in milliseconds, the unit of the time columns filled below: a minute is 60000 and
// a day is 86400000.
constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kDay = 24 * 60 * kMinute;

// Insert helpers over one open database. They return the new row's id where later rows must refer
// to it, and open no transaction themselves, so the caller has to hold one.
struct Seeder {
    Db& db;
    int64_t base;  // two weeks ago

    // Prepares the statement anew for each call and binds the arguments to its question marks from
    // left to right. The returned id means something only after an INSERT into a table with row
    // ids; for the UPDATE and the log_lines inserts it is ignored.
    int64_t insert(std::string_view sql, auto&&... args) {
        Stmt s(db, sql);
        s.binds(args...);
        s.run();
        return db.lastInsertId();
    }

    int64_t project(std::string_view slug, std::string_view name, std::string_view repo) {
        return insert("INSERT INTO projects(slug, name, repo_url, created_at) VALUES(?, ?, ?, ?)",
                      slug, name, repo, base);
    }

    // `position` sets the order in which a project's environments are listed; `prod` is stored as
    // 0 or 1.
    int64_t environment(int64_t project, std::string_view slug, std::string_view name, bool prod,
                        int64_t position) {
        return insert(
            "INSERT INTO environments(project_id, slug, name, is_production, position) "
            "VALUES(?, ?, ?, ?, ?)",
            project, slug, name, static_cast<int64_t>(prod), position);
    }

    // Releases must be inserted oldest first: the store takes the highest id as the newest release
    // and counts higher ids to tell how far an environment is behind.
    int64_t release(int64_t project, std::string_view version, std::string_view channel,
                    std::string_view sha, std::string_view message, int64_t at) {
        return insert(
            "INSERT INTO releases(project_id, version, channel, commit_sha, commit_message, "
            "created_by, created_at) VALUES(?, ?, ?, ?, ?, 'personal', ?)",
            project, version, channel, sha, message, at);
    }

    // `parameters` is JSON text, an array of objects with name, required and description, which
    // runRunbook parses when a run is requested; "[]" declares no parameters.
    void runbook(int64_t project, std::string_view slug, std::string_view name,
                 std::string_view description, std::string_view parameters) {
        insert(
            "INSERT INTO runbooks(project_id, slug, name, description, parameters) "
            "VALUES(?, ?, ?, ?, ?)",
            project, slug, name, description, parameters);
    }

    // A deployment that ran to success at `at`, with its whole log.
    void deployed(int64_t project, std::string_view projectSlug, int64_t env,
                  std::string_view envSlug, bool prod, int64_t release, std::string_view version,
                  std::string_view sha, int64_t at) {
        // The lines come from the same function as those of a live rollout. The last two values
        // say that the run does not fail and that no earlier version is being rolled back.
        auto lines = rolloutLines({std::string(projectSlug), std::string(version),
                                   std::string(sha), std::string(envSlug), prod, false, ""});
        qm::Value::Array plan;
        for (const auto& l : lines) plan.emplace_back(l);
        const int64_t step = 5000;
        int64_t started = at + step;
        int64_t finished = started + step * static_cast<int64_t>(lines.size() + 1);
        // The row is written as already succeeded, so advance() never picks it up; next_at is
        // filled only because the column may not be null.
        int64_t id = insert(
            "INSERT INTO deployments(kind, project_id, environment_id, release_id, params, "
            "state, plan, failing, step, next_at, created_by, created_at, started_at, "
            "finished_at) VALUES('deploy', ?, ?, ?, '{}', 'succeeded', ?, 0, ?, ?, 'personal', "
            "?, ?, ?)",
            project, env, release, qm::writeCompact(qm::Value(std::move(plan))),
            static_cast<int64_t>(lines.size()), finished, at, started, finished);
        std::vector<std::pair<std::string, int64_t>> log;
        // The first log line carries the deployment's number, so it can be built only after the
        // row exists.
        std::string queued = "#";
        queued += std::to_string(id);
        queued += " queued by the personal key: ";
        queued += std::string(projectSlug) + " " + std::string(version) + " → " + std::string(envSlug);
        log.emplace_back(queued, at);
        for (size_t i = 0; i < lines.size(); ++i) {
            log.emplace_back(lines[i], started + step * static_cast<int64_t>(i));
        }
        log.emplace_back(closingLine("deploy", id, "succeeded", finished - started), finished);
        // Numbering starts at 1, so after the loop `seq` equals the number of lines written: 6
        // plan lines plus the queued and closing lines give 8.
        int64_t seq = 0;
        for (const auto& [line, ts] : log) {
            insert("INSERT INTO log_lines(deployment_id, seq, line, ts) VALUES(?, ?, ?, ?)", id,
                   ++seq, line, ts);
        }
        // appendLog derives the next number from log_count, so the count must match the lines
        // inserted directly here.
        insert("UPDATE deployments SET log_count = ? WHERE id = ?", seq, id);
    }
};

// The version the nightly channel gives its first release of a day.
std::string nightlyVersion(int64_t ms) { return utcDate(ms) + "-1"; }

}  // namespace

// Needs the tables of createSchema and no rows in them, since account id 1 and the unique slugs
// would collide on a second run. Everything is written in one transaction that commits at the end.
void Store::seedDemo() {
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    Transaction tx(db_);
    Seeder s{db_, now - 14 * kDay};

    s.insert("INSERT INTO accounts(id, name) VALUES(1, 'acme')");
    // Both keys start with a null digest, so neither can authenticate until setKeyDigest gives it
    // one. The scope of "ci" is not "all", which makes checkScope refuse it for production.
    s.insert(
        "INSERT INTO api_keys(account_id, name, kind, role, env_scope, created_at) "
        "VALUES(1, 'personal', 'personal', 'admin', 'all', ?), "
        "(1, 'ci', 'ci', 'deployer', 'non-production', ?)",
        s.base, s.base);

    // api: the busiest project, with a release history in two channels.
    int64_t api = s.project("api", "Billing API", "https://git.example.test/acme/billing-api.git");
    int64_t apiStaging = s.environment(api, "staging", "Staging", false, 1);
    int64_t apiProd = s.environment(api, "production", "Production", true, 2);
    const char* sha1 = "4f1c2a9e0b7d6c5a3e2f1d0c9b8a7f6e5d4c3b2a";
    const char* sha2 = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b";
    const char* sha3 = "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c";
    const char* sha4 = "7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";
    // The last of these is 1.2.0, so the next default release of this project becomes 1.3.0 and
    // the next hotfix 1.2.1.
    int64_t r100 = s.release(api, "1.0.0", "default", sha1, "Invoice totals in cents", s.base + kDay);
    int64_t r110 = s.release(api, "1.1.0", "default", sha2, "Add refunds endpoint", s.base + 4 * kDay);
    int64_t r111 = s.release(api, "1.1.1", "hotfix", sha3, "Fix rounding of refunds", s.base + 6 * kDay);
    int64_t r120 = s.release(api, "1.2.0", "default", sha4, "Paginate invoice list", s.base + 10 * kDay);
    // After these six, staging runs 1.2.0 and production runs 1.1.1. A rollback of production
    // finds 1.0.0, and production counts as one release behind.
    s.deployed(api, "api", apiStaging, "staging", false, r100, "1.0.0", sha1, s.base + kDay + 30 * kMinute);
    s.deployed(api, "api", apiProd, "production", true, r100, "1.0.0", sha1, s.base + 2 * kDay);
    s.deployed(api, "api", apiStaging, "staging", false, r110, "1.1.0", sha2, s.base + 4 * kDay + kMinute);
    s.deployed(api, "api", apiStaging, "staging", false, r111, "1.1.1", sha3, s.base + 6 * kDay + kMinute);
    s.deployed(api, "api", apiProd, "production", true, r111, "1.1.1", sha3, s.base + 7 * kDay);
    s.deployed(api, "api", apiStaging, "staging", false, r120, "1.2.0", sha4, s.base + 10 * kDay + kMinute);
    // The two adjacent raw strings join into one JSON array, so the comma at the end of the first
    // is needed.
    s.runbook(api, "migrate-db", "Run database migrations", "Applies pending schema migrations.",
              R"([{"name":"target","required":false,"description":"migration to stop at"},)"
              R"({"name":"dry_run","required":false,"description":"1 to only print the plan"}])");
    s.runbook(api, "flush-cache", "Flush the response cache", "Drops every cached response.", "[]");
    // `service` is required, so a run that leaves it out is refused with 422.
    s.runbook(api, "restart", "Restart a service", "Restarts one service's instances.",
              R"([{"name":"service","required":true,"description":"api, worker or scheduler"}])");

    // web: a storefront with a preview environment and a nightly channel.
    int64_t web = s.project("web", "Storefront", "https://git.example.test/acme/storefront.git");
    int64_t webPreview = s.environment(web, "preview", "Preview", false, 1);
    // Nothing is deployed here, so this environment is absent from whatsDeployed and a rollback
    // answers 409.
    s.environment(web, "staging", "Staging", false, 2);
    int64_t webProd = s.environment(web, "production", "Production", true, 3);
    const char* sha5 = "c0ffee0123456789abcdef0123456789abcdef01";
    const char* sha6 = "deadbeef0123456789abcdef0123456789abcdef";
    int64_t w300 = s.release(web, "3.0.0", "default", sha5, "New checkout page", s.base + 3 * kDay);
    s.release(web, nightlyVersion(s.base + 12 * kDay), "nightly", sha6, "Nightly build",
              s.base + 12 * kDay);
    s.deployed(web, "web", webPreview, "preview", false, w300, "3.0.0", sha5, s.base + 3 * kDay + kMinute);
    // Only one release has ever reached this environment, so a rollback finds a current deployment
    // but no earlier release to return to.
    s.deployed(web, "web", webProd, "production", true, w300, "3.0.0", sha5, s.base + 5 * kDay);
    s.runbook(web, "purge-cdn", "Purge the CDN", "Invalidates cached pages at the edge.",
              R"([{"name":"path","required":false,"description":"path prefix, default /"}])");
    s.runbook(web, "warm-cache", "Warm the page cache", "Requests the top pages once.", "[]");

    // worker: a young project without releases yet.
    int64_t worker = s.project("worker", "Mail Worker", "https://git.example.test/acme/mail-worker.git");
    // With no releases in the project, its first default release will be 1.0.0 and a first hotfix
    // would be 1.0.1.
    s.environment(worker, "staging", "Staging", false, 1);
    s.environment(worker, "production", "Production", true, 2);
    s.runbook(worker, "drain-queue", "Drain a queue", "Stops intake and waits for a queue to empty.",
              R"([{"name":"queue","required":true,"description":"queue name"},)"
              R"({"name":"timeout","required":false,"description":"seconds to wait"}])");
    tx.commit();
}

}  // namespace sandbox
