// The typed queries over the schema of schema.cpp.
#include "sandbox/storage/store.hpp"

#include <algorithm>

#include <sys/statvfs.h>
#include <unistd.h>

#include "json/json.hpp"

namespace sandbox {

namespace {

// A deployment's plan lives in one column as a JSON array of strings: insertDeployment writes it
// with this, due() reads it back with textLines.
std::string linesText(const std::vector<std::string>& lines) {
    qm::JsonTree::Array arr;
    for (const auto& l : lines) arr.emplace_back(l);
    return qm::writeCompact(qm::JsonTree(std::move(arr)).view());
}

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    // Text that doesn't parse gives an empty list, not an error.
    if (auto v = qm::parseJSON(text)) {
        for (const auto& e : qm::itemList(v->root())) lines.push_back(qm::fieldText(e));
    }
    return lines;
}

std::string paramsText(const Params& params) {
    qm::JsonTree::Object o;
    for (const auto& [k, v] : params) o[k] = v;
    return qm::writeCompact(qm::JsonTree(std::move(o)).view());
}

Params textParams(const std::string& text) {
    Params params;
    // Text that doesn't parse, or whose root is not an object, gives no parameters.
    if (auto v = qm::parseJSON(text); v && v->root().isObject()) {
        for (const auto& [k, e] : v->root().asObject()) params.emplace_back(k, qm::fieldText(e));
    }
    return params;
}

// The three member names written here must stay the ones textParameters looks up, or stored
// runbooks lose those values.
std::string parametersText(const std::vector<RunbookParameter>& ps) {
    qm::JsonTree::Array arr;
    for (const auto& p : ps) {
        qm::JsonTree::Object o;
        o["name"] = p.name;
        o["required"] = p.required;
        o["description"] = p.description;
        arr.emplace_back(std::move(o));
    }
    return qm::writeCompact(qm::JsonTree(std::move(arr)).view());
}

std::vector<RunbookParameter> textParameters(const std::string& text) {
    std::vector<RunbookParameter> ps;
    if (auto v = qm::parseJSON(text)) {
        for (const auto& e : qm::itemList(v->root())) {
            // Only a JSON true makes a parameter required; a value of another type reads as not
            // required.
            ps.push_back({qm::fieldText(e["name"]), e["required"].isBool() && e["required"].asBool(),
                          qm::fieldText(e["description"])});
        }
    }
    return ps;
}

// Keeps NULL apart from an empty string, which Stmt::text alone would merge.
std::optional<std::string> optText(const Stmt& s, int col) {
    if (s.isNull(col)) return std::nullopt;
    return s.text(col);
}

// Stmt::bind takes an optional integer but not an optional string, so nullable text columns are
// bound through this.
void bindOpt(Stmt& s, int i, const std::optional<std::string>& v) {
    if (v) s.bind(i, *v);
    else s.bindNull(i);
}

// The row makers read columns by position: a change to this list must be matched in projectRow,
// and likewise for the pairs below. The trailing space lets callers append a WHERE or ORDER BY
// directly.
constexpr const char* kProjectColumns = "SELECT id, slug, name, repo_url, created_at FROM projects ";

Project projectRow(const Stmt& s) { return {s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4)}; }

// Both joined tables have id, slug and name, so clauses appended to this text must use the e. or
// p. prefix.
constexpr const char* kEnvColumns =
    "SELECT e.id, e.project_id, e.slug, e.name, e.is_production, p.slug FROM environments e "
    "JOIN projects p ON p.id = e.project_id ";

Environment envRow(const Stmt& s) {
    return {s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4) != 0, s.text(5)};
}

constexpr const char* kReleaseColumns =
    "SELECT id, project_id, version, channel, commit_sha, commit_message, created_by, "
    "created_at FROM releases ";

// Columns 4 and 5, the commit's sha and message, are the nullable ones and so go through optText.
Release releaseRow(const Stmt& s) {
    return {s.integer(0), s.integer(1), s.text(2), s.text(3), optText(s, 4), optText(s, 5), s.text(6), s.integer(7)};
}

constexpr const char* kRunbookColumns = "SELECT id, project_id, slug, name, description, parameters FROM runbooks ";

Runbook runbookRow(const Stmt& s) {
    return {s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), textParameters(s.text(5))};
}

}  // namespace

std::optional<uint64_t> Store::freeBytes() const {
    struct statvfs fs {};
    // An in-memory store has no path and so no file system to ask. Block counts are in units of
    // f_frsize: 1000 blocks of 4096 bytes make 4096000 bytes.
    if (path_.empty() || statvfs(path_.c_str(), &fs) != 0) return std::nullopt;
    // Root may also write the blocks kept back for it.
    return static_cast<uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
}

// ---- keys and demo data -------------------------------------------------

bool Store::hasKey(std::string_view name) {
    // A revoked key keeps its row with a NULL digest, so the name alone doesn't show that a
    // working key exists.
    Stmt s(db_, "SELECT 1 FROM api_keys WHERE name = ? AND digest IS NOT NULL");
    s.binds(name);
    return s.step();
}

bool Store::keyHolds(std::string_view name, std::string_view digest) {
    // The aggregate gives one row whatever matches: how many keys hold the digest, and how many of
    // those have this name. If another name holds it, the result is 1 and 0, so false; if no key
    // does, the count is 0 and the sum is NULL, also false.
    Stmt s(db_, "SELECT count(*), sum(name = ?) FROM api_keys WHERE digest = ?");
    s.binds(name, digest);
    return s.step() && s.integer(0) == 1 && s.integer(1) == 1;
}

int64_t Store::installKey(int64_t accountId, const KeyRecord& k, std::string_view digest) {
    // Revoking and minting succeed or fail together: if mintKey throws, the old keys go on
    // working. SQLite doesn't nest transactions, so this must not be called inside one.
    Transaction tx(db_);
    // The same key given for both names would make one of them unusable;
    // the later setting wins. The name's working key, if any, is revoked:
    // the new key gets a row and an id of its own, so a revoke of the old
    // id, retried, can never reach it.
    Stmt(db_, "UPDATE api_keys SET digest = NULL WHERE digest = ? OR name = ?").binds(digest, k.name).run();
    // Must follow the UPDATE: digests are unique and a name is unique among working keys, so the
    // old rows would otherwise block the new one.
    int64_t id = mintKey(accountId, k, digest);
    tx.commit();
    return id;
}

std::optional<Caller> Store::callerByDigest(std::string_view digest) {
    // A revoked key has a NULL digest, which equals nothing in SQL, so it can't match here.
    Stmt s(db_,
           "SELECT k.id, k.account_id, a.name, k.name, k.kind, k.role, k.env_scope "
           "FROM api_keys k JOIN accounts a ON a.id = k.account_id WHERE k.digest = ?");
    s.binds(digest);
    if (!s.step()) return std::nullopt;
    return Caller{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

// The caller picks the account's id, unlike the inserts below, which return the id SQLite
// assigned.
void Store::insertAccount(int64_t id, std::string_view name) {
    Stmt(db_, "INSERT INTO accounts(id, name) VALUES(?, ?)").binds(id, name).run();
}

int64_t Store::insertProject(const Project& p) {
    Stmt(db_, "INSERT INTO projects(slug, name, repo_url, created_at) VALUES(?, ?, ?, ?)")
        .binds(p.slug, p.name, p.repoUrl, p.createdAt)
        .run();
    // The last insert id belongs to the connection, so it has to be read before another insert
    // runs on it.
    return db_.lastInsertId();
}

// `position` sets the order in which environments() lists a project's environments; equal
// positions fall back to id.
int64_t Store::insertEnvironment(const Environment& e, int64_t position) {
    Stmt(db_,
         "INSERT INTO environments(project_id, slug, name, is_production, position) "
         "VALUES(?, ?, ?, ?, ?)")
        .binds(e.projectId, e.slug, e.name, static_cast<int64_t>(e.production), position)
        .run();
    return db_.lastInsertId();
}

int64_t Store::insertRunbook(const Runbook& r) {
    Stmt(db_,
         "INSERT INTO runbooks(project_id, slug, name, description, parameters) "
         "VALUES(?, ?, ?, ?, ?)")
        .binds(r.projectId, r.slug, r.name, r.description, parametersText(r.parameters))
        .run();
    return db_.lastInsertId();
}

// ---- projects, environments, releases, runbooks --------------------------
// One typed query per need: the list and by-id readers here and the key
// readers in keys_store.cpp look alike on purpose. What they share is in the
// row makers above and Stmt::all/first; what is left is each one's SQL.

std::vector<Project> Store::projects() {
    Stmt s(db_, std::string(kProjectColumns) + "ORDER BY id");
    return s.all(projectRow);
}

std::optional<Project> Store::project(int64_t id) {
    Stmt s(db_, std::string(kProjectColumns) + "WHERE id = ?");
    return s.binds(id).first(projectRow);
}

std::vector<Environment> Store::environments(int64_t projectId) {
    Stmt s(db_, std::string(kEnvColumns) + "WHERE e.project_id = ? ORDER BY e.position, e.id");
    return s.binds(projectId).all(envRow);
}

std::vector<Environment> Store::allEnvironments() {
    Stmt s(db_, std::string(kEnvColumns) + "ORDER BY e.project_id, e.position, e.id");
    return s.all(envRow);
}

std::optional<Environment> Store::environment(int64_t id) {
    Stmt s(db_, std::string(kEnvColumns) + "WHERE e.id = ?");
    return s.binds(id).first(envRow);
}

std::vector<Release> Store::releases(int64_t projectId) {
    // Newest first goes by id, the order of insertion, not by created_at.
    Stmt s(db_, std::string(kReleaseColumns) + "WHERE project_id = ? ORDER BY id DESC");
    return s.binds(projectId).all(releaseRow);
}

std::optional<Release> Store::release(int64_t id) {
    Stmt s(db_, std::string(kReleaseColumns) + "WHERE id = ?");
    return s.binds(id).first(releaseRow);
}

// The table's UNIQUE(project_id, version) enforces the same rule; asking first lets a caller learn
// of a duplicate without an SqlError.
bool Store::releaseExists(int64_t projectId, std::string_view version) {
    Stmt s(db_, "SELECT 1 FROM releases WHERE project_id = ? AND version = ?");
    s.binds(projectId, version);
    return s.step();
}

int64_t Store::insertRelease(const Release& r) {
    Stmt s(db_,
           "INSERT INTO releases(project_id, version, channel, commit_sha, commit_message, "
           "created_by, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
    // Bound by explicit index because the two optional texts in the middle need bindOpt; the
    // indexes must follow the column list.
    s.bind(1, r.projectId).bind(2, r.version).bind(3, r.channel);
    bindOpt(s, 4, r.commitSha);
    bindOpt(s, 5, r.commitMessage);
    s.bind(6, r.createdBy).bind(7, r.createdAt);
    s.run();
    return db_.lastInsertId();
}

// Later means a higher id within the same project: with releases 3, 5 and 8, asking about 5 gives
// 1. A count query yields a row even when nothing matches, so step() needs no check.
int64_t Store::releasesAfter(int64_t projectId, int64_t releaseId) {
    Stmt s(db_, "SELECT count(*) FROM releases WHERE project_id = ? AND id > ?");
    s.binds(projectId, releaseId);
    s.step();
    return s.integer(0);
}

std::vector<Runbook> Store::runbooks(int64_t projectId) {
    Stmt s(db_, std::string(kRunbookColumns) + "WHERE project_id = ? ORDER BY id");
    return s.binds(projectId).all(runbookRow);
}

std::optional<Runbook> Store::runbook(int64_t id) {
    Stmt s(db_, std::string(kRunbookColumns) + "WHERE id = ?");
    return s.binds(id).first(runbookRow);
}

// ---- deployments and their logs ------------------------------------------

int64_t Store::insertDeployment(const NewDeploymentRow& d) {
    // A new row starts as 'queued', written into the SQL and so not among the bound values. step
    // and log_count take their default of 0, and the start and finish times stay NULL.
    Stmt s(db_,
           "INSERT INTO deployments(kind, project_id, environment_id, release_id, runbook_id, "
           "params, state, plan, failing, next_at, created_by, created_by_key, created_at) "
           "VALUES(?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?)");
    s.binds(d.kind, d.projectId, d.environmentId, d.releaseId, d.runbookId, paramsText(d.params), linesText(d.plan),
            static_cast<int64_t>(d.failing), d.nextAt, d.createdBy, d.createdByKey, d.createdAt);
    s.run();
    return db_.lastInsertId();
}

std::optional<Deployment> Store::deployment(int64_t id) {
    // A deployment may lack a release or a runbook; the LEFT JOINs keep its row, where plain joins
    // would drop it.
    Stmt s(db_,
           "SELECT d.id, d.kind, d.state, d.project_id, p.slug, d.environment_id, e.slug, "
           "d.release_id, r.version, d.runbook_id, rb.slug, d.params, d.created_by, "
           "d.created_by_key, d.created_at, d.started_at, d.finished_at, d.log_count "
           "FROM deployments d JOIN projects p ON p.id = d.project_id "
           "JOIN environments e ON e.id = d.environment_id "
           "LEFT JOIN releases r ON r.id = d.release_id "
           "LEFT JOIN runbooks rb ON rb.id = d.runbook_id WHERE d.id = ?");
    s.binds(id);
    if (!s.step()) return std::nullopt;
    // The values follow the SELECT's order. Without a release the version is nullopt, while
    // without a runbook its slug is an empty string.
    return Deployment{
        s.integer(0), s.text(1),        s.text(2),     s.integer(3),     s.text(4),        s.integer(5),
        s.text(6),    s.optInteger(7),  optText(s, 8), s.optInteger(9),  s.text(10),       textParams(s.text(11)),
        s.text(12),   s.optInteger(13), s.integer(14), s.optInteger(15), s.optInteger(16), s.integer(17)};
}

std::vector<int64_t> Store::deploymentIds(const DeploymentFilter& f) {
    // The constant condition lets each filter be appended with AND. Values are bound, never pasted
    // into the SQL, and the binds below must test the same filters in the same order.
    std::string sql = "SELECT id FROM deployments WHERE 1";
    if (f.project) sql += " AND project_id = ?";
    if (f.environment) sql += " AND environment_id = ?";
    if (f.release) sql += " AND release_id = ?";
    if (!f.state.empty()) sql += " AND state = ?";
    if (!f.createdBy.empty()) sql += " AND created_by = ?";
    if (f.before) sql += " AND id < ?";
    if (f.after) sql += " AND id > ?";
    // Paging forward has to take the rows next to the cursor, so it reads upwards and reverses
    // afterwards. With ids 1 to 10, `after` 3 and limit 2, it picks 4 and 5 and returns 5, 4; a
    // descending query would return 10, 9 and skip the rows between.
    const bool oldestFirst = f.after && !f.before;
    sql += oldestFirst ? " ORDER BY id LIMIT ?" : " ORDER BY id DESC LIMIT ?";
    Stmt s(db_, sql);
    int i = 0;
    // Indexes count only the filters that are set: with just project and state given, they take 1
    // and 2 and the limit takes 3.
    for (const auto* id : {&f.project, &f.environment, &f.release}) {
        if (*id) s.bind(++i, **id);
    }
    if (!f.state.empty()) s.bind(++i, f.state);
    if (!f.createdBy.empty()) s.bind(++i, f.createdBy);
    if (f.before) s.bind(++i, *f.before);
    if (f.after) s.bind(++i, *f.after);
    s.bind(++i, f.limit);
    std::vector<int64_t> ids;
    while (s.step()) ids.push_back(s.integer(0));
    if (oldestFirst) std::reverse(ids.begin(), ids.end());
    return ids;
}

// `after` is exclusive. appendLog numbers lines from 1, so 0 reads from the start, and the last
// seq received continues from there.
std::vector<LogEntry> Store::logs(int64_t deploymentId, int64_t after, int64_t limit) {
    std::vector<LogEntry> list;
    Stmt s(db_,
           "SELECT seq, line, ts FROM log_lines WHERE deployment_id = ? AND seq > ? "
           "ORDER BY seq LIMIT ?");
    s.binds(deploymentId, after, limit);
    while (s.step()) list.push_back({s.integer(0), s.text(1), s.integer(2)});
    return list;
}

int64_t Store::appendLog(int64_t deploymentId, std::string_view line, int64_t ts) {
    // The deployment's log_count doubles as the sequence: a count of 4 becomes 5, and the new line
    // gets seq 5. No transaction is opened here, so a caller that needs the count and the line to
    // land together must hold one.
    Stmt s(db_, "UPDATE deployments SET log_count = log_count + 1 WHERE id = ? RETURNING log_count");
    s.binds(deploymentId);
    if (!s.step()) throw SqlError("deployment vanished while logging");
    int64_t seq = s.integer(0);
    // RETURNING leaves the UPDATE open after handing over its row; stepping to the end finishes it
    // before the INSERT.
    s.run();
    Stmt(db_, "INSERT INTO log_lines(deployment_id, seq, line, ts) VALUES(?, ?, ?, ?)")
        .binds(deploymentId, seq, line, ts)
        .run();
    return seq;
}

std::vector<SuccessRow> Store::successes(int64_t environmentId, int64_t limit) {
    std::vector<SuccessRow> list;
    // Equal finishing times are ordered by id, higher first. The default limit of -1 means no
    // limit to SQLite.
    Stmt s(db_,
           "SELECT id, release_id, finished_at FROM deployments WHERE environment_id = ? "
           "AND state = 'succeeded' AND kind IN ('deploy', 'rollback') "
           "ORDER BY finished_at DESC, id DESC LIMIT ?");
    s.binds(environmentId, limit);
    while (s.step()) list.push_back({s.integer(0), s.integer(1), s.integer(2)});
    return list;
}

// ---- the scheduler's queries ----------------------------------------------

std::vector<ActiveRow> Store::due(int64_t now) {
    // Ended deployments drop out through their state, not through next_at, which markEnded leaves
    // as it was.
    std::vector<ActiveRow> list;
    Stmt s(db_,
           "SELECT id, environment_id, kind, state, step, started_at, plan, failing "
           "FROM deployments WHERE state IN ('queued', 'running') AND next_at <= ? ORDER BY id");
    s.binds(now);
    while (s.step()) {
        list.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4), s.optInteger(5),
                        textLines(s.text(6)), s.integer(7) != 0});
    }
    return list;
}

// A running deployment blocks whatever its id, a queued one only if its id is lower. With 7 and 9
// both queued, 7 blocks 9 but 9 doesn't block 7, so the environment's queue moves in order of id.
bool Store::environmentBusy(int64_t environmentId, int64_t id) {
    Stmt s(db_,
           "SELECT 1 FROM deployments WHERE environment_id = ? AND id <> ? AND "
           "(state = 'running' OR (state = 'queued' AND id < ?)) LIMIT 1");
    s.binds(environmentId, id, id);
    return s.step();
}

// Starting counts as the first step, so step goes from its default 0 to 1. The current state isn't
// checked: the caller decides when a deployment may start, for instance by environmentBusy.
void Store::markRunning(int64_t id, int64_t now, int64_t nextAt) {
    Stmt(db_,
         "UPDATE deployments SET state = 'running', started_at = ?, step = 1, next_at = ? "
         "WHERE id = ?")
        .binds(now, nextAt, id)
        .run();
}

// The step is raised in SQL from the stored value, so a copy read earlier through due() is one
// behind after this.
void Store::markStep(int64_t id, int64_t nextAt) {
    Stmt(db_, "UPDATE deployments SET step = step + 1, next_at = ? WHERE id = ?").binds(nextAt, id).run();
}

// `state` is stored as given: due() goes on returning the row if it is 'queued' or 'running', and
// successes() counts exactly 'succeeded'.
void Store::markEnded(int64_t id, std::string_view state, int64_t now) {
    Stmt(db_, "UPDATE deployments SET state = ?, finished_at = ? WHERE id = ?").binds(state, now, id).run();
}

}  // namespace sandbox
