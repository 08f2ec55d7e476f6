// The demo data a new sandbox starts with: one account with two keys, three
// projects with environments, releases and runbooks, and a short history of
// finished deployments so that "what is deployed" and rollback have
// something to show.
#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "sandbox/domain/plans.hpp"
#include "sandbox/domain/rules.hpp"
#include "sandbox/domain/service.hpp"

namespace sandbox {

namespace {

// Both constants are in milliseconds, the unit of every time here: a minute is 60,000 and a day
// 86,400,000.
constexpr int64_t kMinute = int64_t{60} * 1000;
constexpr int64_t kDay = int64_t{24} * 60 * kMinute;

// Writes demo rows straight into the store with times of its own choosing. Projects, environments,
// releases and runbooks go in at once; deployments are only noted by deployed and reach the store
// when writeHistory runs.
struct Seeder {
    Store& store;
    int64_t base;  // two weeks ago

    int64_t project(std::string slug, std::string name, std::string repo) {
        // The leading 0 stands in the id field; the id to use afterwards is the one the store
        // returns. The other inserts do the same.
        return store.insertProject({0, std::move(slug), std::move(name), std::move(repo), base});
    }

    // The position is passed beside the record, not in it. The calls below number each project's
    // environments from 1.
    int64_t environment(int64_t project, std::string slug, std::string name, bool prod, int64_t position) {
        return store.insertEnvironment({0, project, std::move(slug), std::move(name), prod, ""}, position);
    }

    // Every demo release is recorded as created by "personal", the same name write gives its
    // deployments.
    int64_t release(int64_t project, std::string version, std::string channel, std::string sha, std::string message,
                    int64_t at) {
        return store.insertRelease(
            {0, project, std::move(version), std::move(channel), std::move(sha), std::move(message), "personal", at});
    }

    // Returns no id, since nothing later in the seeding refers to a runbook.
    void runbook(int64_t project, std::string slug, std::string name, std::string description,
                 std::vector<RunbookParameter> parameters) {
        store.insertRunbook(
            {0, project, std::move(slug), std::move(name), std::move(description), std::move(parameters)});
    }

    // Holds copies of all that write needs, so the whole history can be sorted before the first
    // row is stored.
    struct Past {
        int64_t project;
        std::string projectSlug;
        int64_t env;
        std::string envSlug;
        bool prod;
        int64_t release;
        std::string version;
        std::string sha;
        int64_t at;
    };
    std::vector<Past> history;

    // A deployment that ran to success at `at`; written by writeHistory.
    void deployed(int64_t project, const std::string& projectSlug, int64_t env, const std::string& envSlug, bool prod,
                  int64_t release, const std::string& version, const std::string& sha, int64_t at) {
        // Calls may come in any order of time, which lets seedDemo go project by project.
        history.push_back({project, projectSlug, env, envSlug, prod, release, version, sha, at});
    }

    // Ids follow time, as they would have had the deployments really run.
    void writeHistory() {
        // The web preview deployment of day 3 is noted after all of api's, yet is written third,
        // behind those of days 1 and 2. A stable sort keeps equal times in the order they were
        // noted.
        std::stable_sort(history.begin(), history.end(), [](const Past& a, const Past& b) { return a.at < b.at; });
        for (const auto& p : history)
            write(p.project, p.projectSlug, p.env, p.envSlug, p.prod, p.release, p.version, p.sha, p.at);
    }

    // A deployment that ran to success at `at`, with its whole log.
    void write(int64_t project, const std::string& projectSlug, int64_t env, const std::string& envSlug, bool prod,
               int64_t release, const std::string& version, const std::string& sha, int64_t at) {
        NewDeploymentRow row;
        row.kind = "deploy";
        row.projectId = project;
        row.environmentId = env;
        row.releaseId = release;
        // Neither failing nor a rollback: the false and the empty last text are what rollback and
        // a doomed release would fill differently.
        row.plan = rolloutLines({projectSlug, version, sha, envSlug, prod, false, ""});
        row.createdBy = "personal";
        row.createdAt = at;
        // One step is 5 seconds. With a plan of 6 lines the run starts 5 s after at, its lines
        // fall 0 to 25 s after the start, and it finishes 35 s after the start.
        const int64_t step = 5000;
        int64_t started = at + step;
        int64_t finished = started + step * static_cast<int64_t>(row.plan.size() + 1);
        row.nextAt = finished;
        // Inserted before any log line, because the lines are stored under this id and the first
        // and last also take it for their text.
        int64_t id = store.insertDeployment(row);
        store.appendLog(id,
                        qm::concat({"#", std::to_string(id), " queued by the personal key: ", projectSlug, " ", version,
                                    " → ", envSlug}),
                        at);
        // Line i gets the time started + i steps, so log times rise from the queued line to the
        // closing one.
        for (size_t i = 0; i < row.plan.size(); ++i) {
            store.appendLog(id, row.plan[i], started + step * static_cast<int64_t>(i));
        }
        // The start time is handed over only here; markEnded takes just the state and the finish
        // time.
        store.markRunning(id, started, finished);
        store.markEnded(id, "succeeded", finished);
        // Uses the same closingLine as a live cancel. The duration is finished minus started,
        // 35,000 ms for a plan of 6 lines, and leaves out the wait in the queue.
        store.appendLog(id, closingLine("deploy", id, "succeeded", finished - started), finished);
    }
};

}  // namespace

// Within the caller's transaction.
void Service::seedDemo(int64_t now) {
    // The latest offset used below is 12 days, so with a base 14 days back every seeded time lies
    // in the past.
    Seeder s{store_, now - 14 * kDay, {}};

    store_.insertAccount(1, "acme");
    // Its two keys, personal and ci, are made at each start that lacks them
    // (Service::installKey).

    // api: the busiest project, with a release history in two channels.
    int64_t api = s.project("api", "Billing API", "https://git.example.test/acme/billing-api.git");
    // The production flag given here must agree with the one passed to deployed for the same
    // environment, as the rollout plan is built from the latter.
    int64_t apiStaging = s.environment(api, "staging", "Staging", false, 1);
    int64_t apiProd = s.environment(api, "production", "Production", true, 2);
    // Each hash is named once because it is needed twice: in the release and in the plan of every
    // deployment of it.
    const std::string sha1 = "4f1c2a9e0b7d6c5a3e2f1d0c9b8a7f6e5d4c3b2a";
    const std::string sha2 = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b";
    const std::string sha3 = "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c";
    const std::string sha4 = "7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";
    // Releases go in oldest first, and each must exist before a deployment can refer to its id.
    int64_t r100 = s.release(api, "1.0.0", "default", sha1, "Invoice totals in cents", s.base + kDay);
    int64_t r110 = s.release(api, "1.1.0", "default", sha2, "Add refunds endpoint", s.base + 4 * kDay);
    int64_t r111 = s.release(api, "1.1.1", "hotfix", sha3, "Fix rounding of refunds", s.base + 6 * kDay);
    int64_t r120 = s.release(api, "1.2.0", "default", sha4, "Paginate invoice list", s.base + 10 * kDay);
    s.deployed(api, "api", apiStaging, "staging", false, r100, "1.0.0", sha1, s.base + kDay + 30 * kMinute);
    // Production gets 1.0.0 and later 1.1.1 but skips 1.1.0, so the demo has an earlier release
    // there to roll back to.
    s.deployed(api, "api", apiProd, "production", true, r100, "1.0.0", sha1, s.base + 2 * kDay);
    s.deployed(api, "api", apiStaging, "staging", false, r110, "1.1.0", sha2, s.base + 4 * kDay + kMinute);
    s.deployed(api, "api", apiStaging, "staging", false, r111, "1.1.1", sha3, s.base + 6 * kDay + kMinute);
    s.deployed(api, "api", apiProd, "production", true, r111, "1.1.1", sha3, s.base + 7 * kDay);
    // Staging ends on 1.2.0 while production stays on 1.1.1, so the two environments differ in
    // what is deployed.
    s.deployed(api, "api", apiStaging, "staging", false, r120, "1.2.0", sha4, s.base + 10 * kDay + kMinute);
    // Each parameter is its name, whether it is required, and a description.
    s.runbook(api, "migrate-db", "Run database migrations", "Applies pending schema migrations.",
              {{"target", false, "migration to stop at"}, {"dry_run", false, "1 to only print the plan"}});
    s.runbook(api, "flush-cache", "Flush the response cache", "Drops every cached response.", {});
    s.runbook(api, "restart", "Restart a service", "Restarts one service's instances.",
              {{"service", true, "api, worker or scheduler"}});

    // web: a storefront with a preview environment and a nightly channel.
    int64_t web = s.project("web", "Storefront", "https://git.example.test/acme/storefront.git");
    // Only the ids of preview and production are kept. Web's staging gets no deployment, so
    // whatsDeployed leaves it out.
    int64_t webPreview = s.environment(web, "preview", "Preview", false, 1);
    s.environment(web, "staging", "Staging", false, 2);
    int64_t webProd = s.environment(web, "production", "Production", true, 3);
    const std::string sha5 = "c0ffee0123456789abcdef0123456789abcdef01";
    const std::string sha6 = "deadbeef0123456789abcdef0123456789abcdef";
    int64_t w300 = s.release(web, "3.0.0", "default", sha5, "New checkout page", s.base + 3 * kDay);
    // The version the nightly channel gives its first release of a day.
    s.release(web, utcDate(s.base + 12 * kDay) + "-1", "nightly", sha6, "Nightly build", s.base + 12 * kDay);
    // Both web deployments use 3.0.0; the nightly release is stored but never deployed.
    s.deployed(web, "web", webPreview, "preview", false, w300, "3.0.0", sha5, s.base + 3 * kDay + kMinute);
    // The only release production has had, so a rollback here shows the refusal for lack of an
    // earlier one.
    s.deployed(web, "web", webProd, "production", true, w300, "3.0.0", sha5, s.base + 5 * kDay);
    s.runbook(web, "purge-cdn", "Purge the CDN", "Invalidates cached pages at the edge.",
              {{"path", false, "path prefix, default /"}});
    s.runbook(web, "warm-cache", "Warm the page cache", "Requests the top pages once.", {});

    // worker: a young project without releases yet.
    int64_t worker = s.project("worker", "Mail Worker", "https://git.example.test/acme/mail-worker.git");
    // With no releases there are no deployments either, so a rollback in these environments shows
    // the other refusal, that nothing has been deployed yet.
    s.environment(worker, "staging", "Staging", false, 1);
    s.environment(worker, "production", "Production", true, 2);
    s.runbook(worker, "drain-queue", "Drain a queue", "Stops intake and waits for a queue to empty.",
              {{"queue", true, "queue name"}, {"timeout", false, "seconds to wait"}});
    // Must come after the last call of deployed: until now the history exists only in memory, and
    // anything noted later would not be stored.
    s.writeHistory();
}

}  // namespace sandbox
