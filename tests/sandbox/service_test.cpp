// The domain over a real (in-memory) store: deployments moving through
// their states on a fake clock, rollback, cancellation, releases, and a
// full disk; the data file of an older version.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixture.hpp"

namespace sandbox::testing {
namespace {

// Reads the whole log, since sequence numbers start at 1 and 0 asks for everything after it. Each
// entry becomes "seq text". A refusal becomes a single line in parentheses, so it shows up in a
// failed comparison.
std::vector<std::string> logLines(Service& s, int64_t id) {
    std::vector<std::string> lines;
    auto batch = s.logs(ref(id), 0);
    if (!batch) return {"(" + batch.error().message + ")"};
    for (const auto& e : *batch) lines.push_back(std::to_string(e.seq) + " " + e.line);
    return lines;
}

TEST_F(ServiceTest, DeploymentRunsThroughItsStatesOnTheClock) {
    const int64_t t0 = clock.now;
    auto d = service.createDeployment({ref(kApiStaging), ref(kApi120)}, ci);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->state, "queued");
    // Creating the deployment already writes its first log line.
    EXPECT_EQ(d->logLines, 1);

    // Queued for two steps, then one step per plan line (seven), then done.
    std::vector<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        // Two samples a step, one just before the boundary and one on it, show that a state
        // changes exactly at the boundary and not earlier.
        tick(kStepMs - 1);
        seen.push_back(state(d->id));
        tick(1);
        seen.push_back(state(d->id));
    }
    // Sampled 1 ms before and at each step: it leaves the queue at +200 ms
    // and ends at +900 ms.
    std::vector<std::string> want(3, "queued");
    // resize fills only the new places, so the arguments are running totals: 3 queued samples
    // (+99, +100, +199 ms), 14 running ones up to +899 ms, and 7 succeeded ones from +900 ms, 24
    // in all.
    want.resize(17, "running");
    want.resize(24, "succeeded");
    EXPECT_EQ(seen, want);

    auto lines = logLines(service, d->id);
    // The queued line, seven plan lines and the closing line make nine.
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "1 #" + std::to_string(d->id) + " queued by the ci key: api 1.2.0 → staging");
    EXPECT_EQ(lines[1], "2 runner sandbox-1 picked up the job");
    // The duration counts from the start at +200 ms to the end at +900 ms; the time in the queue
    // isn't part of it.
    EXPECT_EQ(lines[8], "9 deployment #" + std::to_string(d->id) + " succeeded in 0.7s");
    // The position is exclusive: after 6 come 7, 8 and 9.
    auto after = service.logs(ref(d->id), 6);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), 3u);
    EXPECT_EQ(after->front().seq, 7);

    auto done = service.deployment(ref(d->id));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->createdAt, t0);
    EXPECT_EQ(done->startedAt, t0 + 2 * kStepMs);
    EXPECT_EQ(done->finishedAt, t0 + 9 * kStepMs);
}

// Two deployments share staging and a third goes to production. The second must wait for the
// first, while the one elsewhere runs beside it.
TEST_F(ServiceTest, OneDeploymentAtATimePerEnvironment) {
    auto first = service.createDeployment({ref(kApiStaging), ref(kApi120)}, admin);
    auto second = service.createDeployment({ref(kApiStaging), ref(kApi111)}, admin);
    auto elsewhere = service.createDeployment({ref(kApiProduction), ref(kApi120)}, admin);
    ASSERT_TRUE(first && second && elsewhere);
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(state(first->id), "running");
    EXPECT_EQ(state(second->id), "queued");
    EXPECT_EQ(state(elsewhere->id), "running");
    while (state(first->id) == "running") tick();
    EXPECT_EQ(state(first->id), "succeeded");
    // One more tick is enough for the second to start once the environment is free.
    tick();
    EXPECT_EQ(state(second->id), "running");
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(state(second->id), "succeeded");

    // The second finished last, so its release runs now.
    auto deployed = service.whatsDeployed();
    ASSERT_TRUE(deployed.has_value());
    ASSERT_FALSE(deployed->empty());
    EXPECT_EQ(deployed->front().environmentId, kApiStaging);
    EXPECT_EQ(deployed->front().version, "1.1.1");
    // 1.1.1 was deployed over 1.2.0, which leaves the environment one release behind.
    EXPECT_EQ(deployed->front().behind, 1);
}

TEST_F(ServiceTest, ARestartResumesFromTheStore) {
    auto d = service.createDeployment({ref(kApiStaging), ref(kApi120)}, admin);
    ASSERT_TRUE(d.has_value());
    for (int i = 0; i < 5; ++i) tick();
    ASSERT_EQ(state(d->id), "running");
    // A second service on the same store and clock takes the place of a restarted process. It can
    // know of the half-run deployment only through what the store holds.
    Service again(store, clock, kStepMs);
    for (int i = 0; i < 10; ++i) {
        // The clock is moved and advance called by hand, so that the new service does the
        // remaining steps and the old one stays idle.
        clock.now += kStepMs;
        ASSERT_TRUE(again.advance().has_value());
    }
    EXPECT_EQ(again.deployment(ref(d->id))->state, "succeeded");
    // Nine lines, as in an uninterrupted run: none was lost or written twice at the handover.
    EXPECT_EQ(logLines(again, d->id).size(), 9u);
}

TEST_F(ServiceTest, FailuresOnPurposeAndCancellation) {
    // The channel is what makes this release fail when deployed. The runbook run below fails
    // through its parameter instead.
    auto doomed = service.createRelease(ref(kApi), {"doomed", std::nullopt, std::nullopt}, admin);
    ASSERT_TRUE(doomed.has_value());
    auto failing = service.createDeployment({ref(kApiStaging), ref(doomed->id)}, admin);
    auto run = service.runRunbook(ref(kRestartRunbook), {ref(kApiProduction), {{"fail", "1"}, {"service", "api"}}},
                                  admin);
    // Goes to the same environment as the restart run created just before, so it has to wait
    // behind it.
    auto cancelled = service.runRunbook(ref(kFlushCacheRunbook), {ref(kApiProduction), {}}, admin);
    ASSERT_TRUE(failing && run && cancelled);
    EXPECT_EQ(run->kind, "runbook");

    tick(3 * kStepMs);
    // The run is still in the queue and never started, which is why its closing line says 0.0s
    // although three steps have passed.
    auto c = service.cancel(ref(cancelled->id), admin);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->state, "cancelled");
    // Cancelling twice is a conflict and not a quiet success. The message names the state it ended
    // in.
    auto again = service.cancel(ref(cancelled->id), admin);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().fault, Fault::conflict);
    EXPECT_EQ(again.error().message, "deployment #" + std::to_string(cancelled->id) + " has already ended (cancelled)");

    // Long enough for the other two to end. The cancelled one must not be picked up again
    // meanwhile.
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(state(failing->id), "failed");
    EXPECT_EQ(state(run->id), "failed");
    EXPECT_EQ(state(cancelled->id), "cancelled");
    auto lines = logLines(service, cancelled->id);
    // Sequence numbers start at 1 without gaps, so the last one equals the number of lines. The
    // line before it names the key that cancelled.
    EXPECT_EQ(lines.back(), std::to_string(lines.size()) + " runbook run #" + std::to_string(cancelled->id) +
                                " cancelled after 0.0s");
    EXPECT_EQ(lines[lines.size() - 2], std::to_string(lines.size() - 1) + " cancelled by the personal key");
}

TEST_F(ServiceTest, RollbacksSwapBetweenTwoReleases) {
    // Rolls back and ticks until the new deployment has succeeded, because only then does it count
    // as the current one for the next rollback. A refusal returns its message in place of the
    // version.
    auto run = [&](const RollbackRequest& req) {
        auto d = service.rollback(req, admin);
        if (!d) return d.error().message;
        while (state(d->id) != "succeeded") tick();
        return *d->version;
    };
    // The target is the newest earlier success of another release. Once 1.1.1 runs again, that is
    // 1.2.0, and after that 1.1.1 once more, so repeated rollbacks swap between two releases and
    // never reach further back.
    EXPECT_EQ(run({ref(kApiStaging), ref(kApi)}), "1.1.1");
    EXPECT_EQ(run({ref(kApiStaging), ref(kApi)}), "1.2.0");
    EXPECT_EQ(run({ref(kApiStaging), ref(kApi)}), "1.1.1");
    EXPECT_EQ(run({ref(kApiProduction), ref(kApi)}), "1.0.0");

    struct Refused {
        RollbackRequest req;
        Fault fault;
        const char* message;
    };
    // clang-format off
    const Refused refused[] = {
        {{ref(kWorkerStaging), ref(kWorker)}, Fault::conflict,
         "nothing has been deployed to worker/staging yet, so there is nothing to roll back"},
        {{ref(kWebPreview), ref(kWeb)}, Fault::conflict, "no earlier release of web/preview to roll back to"},
        {{ref(kWebPreview), ref(kApi)}, Fault::unacceptable, "environment web/preview does not belong to project #1"},
        {{ref(kApiStaging), Ref{std::nullopt, "\"x\""}}, Fault::notFound, "no project \"x\""},
        {{ref(99), ref(kApi)}, Fault::notFound, "no environment 99"},
    };
    // clang-format on
    for (const auto& r : refused) {
        auto d = service.rollback(r.req, admin);
        ASSERT_FALSE(d.has_value()) << r.message;
        EXPECT_EQ(d.error().fault, r.fault) << r.message;
        EXPECT_EQ(d.error().message, r.message);
    }
    // The admin key rolled back this same environment above, so the refusal comes from the key and
    // not from a lack of earlier releases.
    auto scoped = service.rollback({ref(kApiProduction), ref(kApi)}, ci);
    ASSERT_FALSE(scoped.has_value());
    EXPECT_EQ(scoped.error().fault, Fault::forbidden);
}

TEST_F(ServiceTest, ReleasesGetServerChosenVersions) {
    // Returns the version, or the error message, so that both can be compared as text.
    auto cut = [&](const char* channel) {
        auto r = service.createRelease(ref(kApi), {channel, "abc123", "msg"}, ci);
        return r ? r->version : r.error().message;
    };
    // The order of these calls matters, as each builds on the releases before it: 1.2.0 leads to
    // 1.3.0, the hotfix to 1.3.1, and the last default passes over both nightlies and goes from
    // 1.3.1 to 1.4.0.
    EXPECT_EQ(cut("default"), "1.3.0");
    EXPECT_EQ(cut("hotfix"), "1.3.1");
    // The day comes from the fake clock, so it is the same on every run.
    EXPECT_EQ(cut("nightly"), "2027.01.15-1");
    EXPECT_EQ(cut("nightly"), "2027.01.15-2");
    EXPECT_EQ(cut("default"), "1.4.0");
    EXPECT_EQ(cut("Bad"),
              "channel \"Bad\" is not a channel name: use 1-40 of a-z, 0-9, \".\", \"_\", \"-\", starting with a "
              "letter or digit");
    auto detail = service.project(ref(kApi));
    ASSERT_TRUE(detail.has_value());
    // The list is newest first, so the front is the release cut last.
    EXPECT_EQ(detail->releases.front().version, "1.4.0");
    EXPECT_EQ(detail->releases.front().createdBy, "ci");
    EXPECT_EQ(detail->releases.front().commitSha, "abc123");

    // 101 bytes, one more than the limit.
    auto longSha = service.createRelease(ref(kApi), {"default", std::string(101, 'a'), std::nullopt}, admin);
    ASSERT_FALSE(longSha.has_value());
    EXPECT_EQ(longSha.error().message, "member \"commit_sha\" is longer than 100 bytes");
}

TEST_F(ServiceTest, AFullDiskIsAFaultOfItsOwnAndSaidOnce) {
    // SQLite's page limit stands in for a full disk: writes that need a
    // new page fail with SQLITE_FULL, as on a disk without room.
    store.db().exec("PRAGMA max_page_count = 1");  // never below the current count
    std::optional<DomainError> refusal;
    // The first writes may still fit into pages already in use, so it takes a number of rounds to
    // meet the first refusal.
    for (int i = 0; i < 500 && !refusal; ++i) {
        auto d = service.createDeployment({ref(kApiStaging), ref(kApi120)}, admin);
        if (!d) refusal = d.error();
        clock.now += kStepMs;
        // Advancing writes as well and can fail while the disk is full. Its result is left unread,
        // as the refusal above is what ends the loop.
        [[maybe_unused]] auto ticked = service.advance();
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->fault, Fault::storageFull);
    EXPECT_EQ(refusal->message,
              "the sandbox cannot save this: the disk of its data file is full (free some space, then try again)");
    // Five more rounds of failing writes must not add to the notes: the condition is reported when
    // it begins, not at each failure.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(service.createDeployment({ref(kApiStaging), ref(kApi120)}, admin).has_value());
        clock.now += kStepMs;
        [[maybe_unused]] auto ticked = service.advance();
    }
    // Reads still work.
    EXPECT_TRUE(service.projects().has_value());
    ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    EXPECT_EQ(notes[0], "the disk of the data file is full; writes get 507 until there is room again");

    // Raising the limit gives the database room to grow. The next write succeeds without a restart
    // and brings the second note.
    store.db().exec("PRAGMA max_page_count = 1000000");
    EXPECT_TRUE(service.createDeployment({ref(kApiStaging), ref(kApi120)}, admin).has_value());
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1], "storage works again");
}

// Builds a version 1 file by hand, opens it through Store, and checks that the keys survive and
// that the name of a revoked key can be used again.
TEST(StoreUpgrade, AVersion1FileKeepsItsKeysAndLetsARevokedNameBeMintedAfresh) {
    char dir[] = "/tmp/qm-store-XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sandbox.db";
    {
        // The inner scope ends this connection before Store opens the same file.
        Db old(path);
        // The schema makes key names unique, which would refuse a second "bot". That row has no
        // digest, the mark of a revoked key here, and user_version tells Store which version it is
        // opening.
        old.exec(R"sql(
CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE api_keys(
  id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, role TEXT NOT NULL, env_scope TEXT NOT NULL,
  digest TEXT UNIQUE, created_at INTEGER NOT NULL);
INSERT INTO accounts VALUES(1, 'acme');
INSERT INTO api_keys VALUES(1, 1, 'personal', 'personal', 'admin', 'all', 'd1', 5);
INSERT INTO api_keys VALUES(3, 1, 'bot', 'ci', 'deployer', 'all', NULL, 6);
CREATE TABLE deployments(id INTEGER PRIMARY KEY, created_by TEXT NOT NULL);
INSERT INTO deployments VALUES(1, 'bot');
PRAGMA user_version = 1;
)sql");
    }
    {
        Store store(path);
        EXPECT_FALSE(store.empty());
        // Only "personal" counts as active; the row without a digest does not.
        ASSERT_EQ(store.activeKeys().size(), 1u);
        EXPECT_EQ(store.callerByDigest("d1")->keyName, "personal");
        KeyRecord bot{0, "bot", "ci", "deployer", "all", 7};
        // The new key gets id 4, the next after 3, and not the 0 in the record. The revoked row
        // keeps its id, so the two keys named "bot" stay apart.
        EXPECT_EQ(store.mintKey(1, bot, "d2"), 4);
        EXPECT_FALSE(store.activeKey(3).has_value());
        // Deployments keep the key's id from now on; older ones have none.
        Stmt s(store.db(), "SELECT created_by, created_by_key IS NULL FROM deployments");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "bot");
        // The old deployment has only the name "bot" to go by. Its key id stays NULL, so it isn't
        // credited to the new key of that name.
        EXPECT_EQ(s.integer(1), 1);
    }
    // Opened again, the file is at the current version and stays as it was.
    EXPECT_EQ(Store(path).activeKeys().size(), 2u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sandbox::testing
