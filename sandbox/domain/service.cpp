// The service's set-up, keys, projects and releases.
#include <utility>

#include "base/text.hpp"
#include "json/json.hpp"
#include "sandbox/domain/guarded.hpp"
#include "sandbox/domain/keys.hpp"
#include "sandbox/domain/rules.hpp"

namespace sandbox {

namespace {

// Longest texts a release keeps.
constexpr size_t kMaxChannel = 100;
// Both limits count bytes, not characters, and a text of exactly that size is kept.
constexpr size_t kMaxCommitSha = 100;
constexpr size_t kMaxCommitMessage = 10000;

// An absent text passes; `member` is the name the client sees in the refusal.
Outcome<void> checkLength(const std::optional<std::string>& text, std::string_view member, size_t maxBytes) {
    if (text && text->size() > maxBytes) {
        return refuse(Fault::unacceptable,
                      "member \"" + std::string(member) + "\" is longer than " + std::to_string(maxBytes) + " bytes");
    }
    return {};
}

}  // namespace

// `note` may be empty and is tested before each call. It is called while guarded holds the lock,
// so it should return quickly and not call an entry point.
Service::Service(Store& store, Clock& clock, int64_t stepMs, std::function<void(const std::string&)> note)
    : store_(store), clock_(clock), stepMs_(stepMs), note_(std::move(note)) {}

namespace {

// Free space below which a disk that was full still counts as full. While
// it fills, SQLite still manages small writes in pages it already has, so
// one commit that works does not end the episode; room on the disk does.
constexpr uint64_t kRoomAgain = uint64_t{256} * 1024;

}  // namespace

// Writers commit through here and not on the transaction directly, because this is where a storage
// failure that guarded recorded is declared over. If the commit throws, the rest is skipped and
// the failure stands.
void Service::commit(Transaction& tx) {
    tx.commit();
    if (failure_.empty()) return;
    if (failureFull_) {
        // With 200 KiB free the failure stays on record, with 300 KiB it is cleared. When the free
        // space cannot be told, the successful commit is enough.
        auto room = store_.freeBytes();
        if (room && *room < kRoomAgain) return;
    }
    // Forgetting the message lets guarded report the same failure again if it comes back.
    failure_.clear();
    failureFull_ = false;
    if (note_) note_("storage works again");
}

// True means the data file was empty and has just been filled; false means it already held data
// and was left alone.
Outcome<bool> Service::prepare() {
    return guarded<bool>([&] {
        if (!store_.empty()) return false;
        // One transaction: a new file gets the schema and its data, or
        // neither.
        Transaction tx(store_.db());
        // The tables have to exist before the demo data goes in.
        store_.createSchema();
        seedDemo(clock_.nowMs());
        commit(tx);
        return true;
    });
}

Outcome<bool> Service::hasKey(std::string_view name) {
    return guarded<bool>([&] { return store_.hasKey(name); });
}

Outcome<void> Service::installKey(std::string_view name, std::string_view digest) {
    // The demo account's two keys: personal deploys anywhere and manages
    // keys, ci deploys outside production.
    const bool personal = name == "personal";
    // Any name other than "personal" gets the ci key's kind, role and scope.
    KeyRecord k{0,
                std::string(name),
                personal ? "personal" : "ci",
                personal ? "admin" : "deployer",
                personal ? "all" : "non-production",
                0};
    // Only a change is written: a restart with the same keys must work on
    // a full disk too.
    return guarded<void>([&] {
        if (store_.keyHolds(name, digest)) return;
        k.createdAt = clock_.nowMs();
        store_.installKey(1, k, digest);
    });
}

// An empty result means that no caller was found; a fault means that storage failed. The digest is
// computed before the lock is taken, and a failed one ends as an unknown caller without a query.
Outcome<std::optional<Caller>> Service::authenticate(std::string_view key) {
    std::string digest = keyDigest(key);
    if (digest.empty()) return std::optional<Caller>();
    return guarded<std::optional<Caller>>([&] { return store_.callerByDigest(digest); });
}

Outcome<std::vector<Project>> Service::projects() {
    return guarded<std::vector<Project>>([&] { return store_.projects(); });
}

// The three reads share one hold of the lock, so no other entry point changes the project between
// them.
Outcome<ProjectDetail> Service::project(const Ref& id) {
    return guarded<ProjectDetail>([&]() -> Outcome<ProjectDetail> {
        auto p = id.id ? store_.project(*id.id) : std::nullopt;
        if (!p) return refuse(Fault::notFound, "no project " + id.shown);
        return ProjectDetail{*p, store_.environments(p->id), store_.releases(p->id)};
    });
}

Outcome<Release> Service::createRelease(const Ref& projectRef, const NewRelease& req, const Caller& who) {
    return guarded<Release>([&]() -> Outcome<Release> {
        auto project = projectRef.id ? store_.project(*projectRef.id) : std::nullopt;
        if (!project) return refuse(Fault::notFound, "no project " + projectRef.shown);
        // The limit here is wider than the 40 that validChannel allows. A channel of 41 to 100
        // bytes is refused below and quoted back; a longer one is refused here without being
        // echoed.
        QM_TRY(checkLength(req.channel, "channel", kMaxChannel));
        if (!validChannel(req.channel)) {
            return refuse(Fault::unacceptable, "channel " + qm::quotedJSON(req.channel) +
                                                   " is not a channel name: use 1-40 of a-z, 0-9, \".\", \"_\", "
                                                   "\"-\", starting with a letter or digit");
        }
        QM_TRY(checkLength(req.commitSha, "commit_sha", kMaxCommitSha));
        QM_TRY(checkLength(req.commitMessage, "commit_message", kMaxCommitMessage));
        // Read once, so the date in a per-day version and the creation time agree even around
        // midnight.
        int64_t now = clock_.nowMs();
        std::vector<std::string> versions;
        // nextVersion takes the first semantic version it meets as the newest, so it relies on the
        // store listing releases newest first.
        for (const auto& r : store_.releases(project->id)) versions.push_back(r.version);
        Release r{0,
                  project->id,
                  nextVersion(req.channel, versions, utcDate(now)),
                  req.channel,
                  req.commitSha,
                  req.commitMessage,
                  who.keyName,
                  now};
        Transaction tx(store_.db());
        // A version already taken ends as a conflict the client can read, before the insert is
        // tried.
        if (store_.releaseExists(r.projectId, r.version)) {
            return refuse(Fault::conflict, "version " + r.version + " already exists in this project");
        }
        r.id = store_.insertRelease(r);
        commit(tx);
        return r;
    });
}

// ---- pieces the deployment entry points share ------------------------------

Outcome<Environment> Service::environmentFor(const Ref& ref) {
    auto env = ref.id ? store_.environment(*ref.id) : std::nullopt;
    if (!env) return refuse(Fault::notFound, "no environment " + ref.shown);
    return *env;
}

// Scope matters only for production, and only the exact value "all" opens it; every other scope is
// refused there.
Outcome<void> Service::checkScope(const Caller& who, const Environment& env) {
    if (env.production && who.scope != "all") {
        return refuse(Fault::forbidden, "the " + who.keyName +
                                            " key may deploy only to non-production "
                                            "environments, and " +
                                            env.projectSlug + "/" + env.slug + " is production");
    }
    return {};
}

// A missing row is thrown, not refused, so that guarded logs it and answers storageFailed. Call
// this only from inside guarded.
Outcome<Deployment> Service::reread(int64_t id) {
    auto d = store_.deployment(id);
    if (!d) throw SqlError("deployment #" + std::to_string(id) + " vanished");
    return *d;
}

// The shared end of accepting a deployment. The caller must hold the lock through guarded and have
// finished its checks, scope included, since none are made here. Row and first log line are
// committed together, so no deployment is stored without its "queued" line.
Outcome<Deployment> Service::startDeployment(const char* kind, const Environment& env, const Caller& who,
                                             NewDeploymentRow row, const std::string& queuedLine) {
    row.kind = kind;
    row.projectId = env.projectId;
    row.environmentId = env.id;
    row.createdBy = who.keyName;
    row.createdByKey = who.keyId;
    Transaction tx(store_.db());
    int64_t now = clock_.nowMs();
    row.createdAt = now;
    // Leaves the deployment queued for two steps: accepted at 1000 ms with a step of 500, it is
    // first due at 2000.
    row.nextAt = now + 2 * stepMs_;
    // Inserted before the log line, which needs the new id both as its key and in its text, as in
    // "#12 runbook ...".
    int64_t id = store_.insertDeployment(row);
    store_.appendLog(id, qm::concat({"#", std::to_string(id), " ", queuedLine}), now);
    commit(tx);
    // Read back after the commit, so the client gets the deployment as stored.
    return reread(id);
}

}  // namespace sandbox
