/*
 * Keeps projects, releases, runbooks, keys and deployments in one SQLite database and answers
 * requests with JSON values or with a refusal that carries an HTTP status. Request methods that
 * touch the database take the mutex themselves, while the private helpers they share expect it to
 * be held already. A deployment, rollback or runbook run is only recorded as a queued row together
 * with its complete plan of log lines. Repeated calls of advance() then carry that row through
 * running to its end, one line per step. Times are stored as milliseconds since the Unix epoch and
 * leave as UTC text.
 */
#include "store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "keys.hpp"
#include "plans.hpp"

namespace sandbox {

// Formats the UTC day with padded numbers, so 1772323200000 gives "2026.03.01". createRelease uses
// the result as a version prefix and finds earlier releases of the day by comparing it, so a
// changed format would restart the count.
std::string utcDate(int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buf;
}


using qm::Value;

namespace {

// Must equal the user_version set at the end of createSchema; otherwise a database created by this
// program would be refused the next time it is opened.
constexpr int kSchemaVersion = 1;
// The most log lines one call of logs() returns; a reader gets the rest by asking again with the
// last seq it received.
constexpr int64_t kLogBatchLimit = 500;

// Wall-clock time rather than a steady clock, because next_at and the other stored times must
// still mean the same after a restart.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "2026-03-01T09:30:12.345Z"
std::string timestamp(int64_t ms) {
    // Whole seconds go through gmtime_r, and the remainder is printed separately as three digits:
    // 1772357412345 splits into 1772357412 and 345.
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

// JSON numbers are held as doubles, which represent integers exactly up to 2^53, far above the
// millisecond times and row ids in use here.
Value num(int64_t v) { return Value(static_cast<double>(v)); }
// An absent value becomes a default Value instead of a missing member, so the shape of the answer
// stays the same.
Value optNum(const std::optional<int64_t>& v) { return v ? num(*v) : Value(); }
Value optTime(const std::optional<int64_t>& v) { return v ? Value(timestamp(*v)) : Value(); }

// The result is not tied to one value type, so the same call can be returned from functions with
// different Outcome types.
std::unexpected<ApiError> refuse(int status, std::string message) {
    return std::unexpected(ApiError{status, std::move(message)});
}

// Writes text as a JSON string, so quotes and control characters sent by a client appear escaped
// inside error messages.
std::string quoted(std::string_view s) { return qm::writeCompact(Value(s)); }

// Ids are written one way only: decimal digits without a leading zero.
std::optional<int64_t> parseId(std::string_view s) {
    // Fifteen digits stay below both the int64 limit and 2^53, so the sum cannot overflow and the
    // id survives as a JSON number. "12" gives 12, while "0", "007" and "+5" give nothing.
    if (s.empty() || s.size() > 15 || s[0] == '0') return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The body must already be known to be an object. The pointer refers into `body` and is null only
// when the member is absent; an explicit JSON null is found and then fails the caller's type
// check.
const Value* member(const Value& body, std::string_view name) {
    const auto& obj = body.asObject();
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &it->second;
}

// An id member of a request body, sent as JSON text (as the client does) or
// as a JSON number. A value of the right kind that names no record is a 404.
Outcome<int64_t> bodyId(const Value& body, std::string_view name, std::string_view noun) {
    const Value* v = member(body, name);
    if (!v) return refuse(400, "missing member \"" + std::string(name) + "\"");
    if (v->isString()) {
        // Text that is not a well-formed id, such as "042", is treated like an unknown record and
        // gets 404, not 400.
        if (auto id = parseId(v->asString())) return *id;
        return refuse(404, "no " + std::string(noun) + " " + quoted(v->asString()));
    }
    if (v->isNumber()) {
        double d = v->asNumber();
        // The range is tested before the cast, because converting a double that does not fit is
        // undefined. 7.0 passes, while 1.5, 0 and anything above 2^53 get 404.
        if (d >= 1 && d <= 9007199254740992.0 && std::floor(d) == d) {
            return static_cast<int64_t>(d);
        }
        return refuse(404, "no " + std::string(noun) + " " + qm::writeCompact(*v));
    }
    return refuse(400, "member \"" + std::string(name) +
                           "\" must be an id (a JSON text or number)");
}

// An optional text member; nullopt when absent.
Outcome<std::optional<std::string>> bodyText(const Value& body, std::string_view name,
                                             size_t maxBytes) {
    const Value* v = member(body, name);
    // Success with an empty optional means the member was absent. Callers therefore test twice:
    // once for an error and once, inside the result, for presence.
    if (!v) return std::optional<std::string>();
    if (!v->isString()) {
        return refuse(400, "member \"" + std::string(name) + "\" must be a JSON text");
    }
    // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
    if (v->asString().size() > maxBytes) {
        return refuse(422, "member \"" + std::string(name) + "\" is longer than " +
                               std::to_string(maxBytes) + " bytes");
    }
    return std::optional<std::string>(v->asString());
}

// Has to run before member() is used on a body, since that reads the value as an object without
// asking.
Outcome<void> requireObject(const Value& body) {
    if (!body.isObject()) return refuse(400, "request body must be a JSON object");
    return {};
}

// Accepts 1 to 40 characters, and punctuation only after the first: "rc-1" passes, "-rc" and "RC"
// do not.
bool validChannel(std::string_view c) {
    if (c.empty() || c.size() > 40) return false;
    for (size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  (i > 0 && (ch == '.' || ch == '_' || ch == '-'));
        if (!ok) return false;
    }
    return true;
}

// "1.4.2" -> {1, 4, 2}
std::optional<std::array<int64_t, 3>> semver(std::string_view v) {
    std::array<int64_t, 3> parts{};
    size_t part = 0;
    bool digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            // Tested before each multiplication, so a part never exceeds 1000000009 and cannot
            // overflow.
            if (parts[part] > 100000000) return std::nullopt;
            parts[part] = parts[part] * 10 + (c - '0');
            // `digit` demands at least one digit before each dot and at the end, which rejects
            // "1..2" and "1.2.". The test part < 2 keeps the index inside the array.
            digit = true;
        } else if (c == '.' && digit && part < 2) {
            ++part;
            digit = false;
        } else {
            return std::nullopt;
        }
    }
    // "1.2" ends with part at 1 and is rejected. A dated version such as "2026.03.01-1" has
    // already been rejected at its hyphen.
    if (part != 2 || !digit) return std::nullopt;
    return parts;
}

// An environment joined with the slug of its project, which messages and rollout lines need for
// names like api/staging.
struct EnvRow {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string slug;
    std::string projectSlug;
    bool production = false;
};

std::optional<EnvRow> findEnv(Db& db, int64_t id) {
    Stmt s(db,
           "SELECT e.id, e.project_id, e.slug, p.slug, e.is_production FROM environments e "
           "JOIN projects p ON p.id = e.project_id WHERE e.id = ?");
    s.binds(id);
    if (!s.step()) return std::nullopt;
    // The column numbers follow the order of the SELECT list, so the two must be changed together.
    return EnvRow{s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4) != 0};
}

// The part of a release that is needed to check a request and to build its rollout lines.
struct ReleaseRow {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string version;
    std::string channel;
    std::string commitSha;
};

std::optional<ReleaseRow> findRelease(Db& db, int64_t id) {
    Stmt s(db, "SELECT id, project_id, version, channel, commit_sha FROM releases WHERE id = ?");
    s.binds(id);
    if (!s.step()) return std::nullopt;
    return ReleaseRow{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4)};
}

// The answer is simply whether the query yields a row; the caller must hold the mutex.
bool projectExists(Db& db, int64_t id) {
    Stmt s(db, "SELECT 1 FROM projects WHERE id = ?");
    s.binds(id);
    return s.step();
}

// Stores the lines as a JSON array in one column; planLines reads the same form back.
std::string planText(const std::vector<std::string>& lines) {
    Value::Array arr;
    for (const auto& l : lines) arr.emplace_back(l);
    return qm::writeCompact(Value(std::move(arr)));
}

std::vector<std::string> planLines(const std::string& text) {
    std::vector<std::string> lines;
    // Text that does not parse yields an empty list. advance() copes with that by logging
    // "started" and closing the run at its next step.
    if (auto v = qm::parseJSON(text)) {
        for (const auto& e : qm::itemList(*v)) lines.push_back(qm::fieldText(e));
    }
    return lines;
}

}  // namespace

// What a caller prepares for insertDeployment. Deploys and rollbacks set releaseId, runbook runs
// set runbookId, and the other stays empty. `params` defaults to an empty JSON object because its
// column may not be null, and `queuedLine` lacks the "#id" prefix, which is not known yet.
struct Store::Plan {
    std::string kind;  // "deploy", "rollback" or "runbook"
    int64_t projectId = 0;
    int64_t environmentId = 0;
    std::optional<int64_t> releaseId;
    std::optional<int64_t> runbookId;
    std::string params = "{}";
    std::vector<std::string> lines;
    bool failing = false;
    std::string createdBy;
    std::string queuedLine;
};

// Opens the database and sorts it into one of three cases: empty, which is created and seeded; of
// the known schema version, which is used as it is; or anything else, which throws.
Store::Store(const std::string& path, int64_t stepMs) : db_(path), stepMs_(stepMs) {
    // Reading the schema version is the first real read: it tells a file
    // that is not a database apart from one that is.
    int version = 0;
    {
        // The inner scope ends this read before the journal mode is changed, which SQLite does not
        // allow in the middle of a transaction.
        Stmt s(db_, "PRAGMA user_version");
        if (s.step()) version = static_cast<int>(s.integer(0));
    }
    if (!path.empty()) {
        db_.exec("PRAGMA journal_mode = WAL");
        // In WAL mode this syncs the log at each commit, so a deployment that was acknowledged is
        // still there after a power loss.
        db_.exec("PRAGMA synchronous = FULL");
    }
    // SQLite keeps this setting per connection, so it has to be repeated at each opening for the
    // REFERENCES clauses to be enforced.
    db_.exec("PRAGMA foreign_keys = ON");
    if (version == 0) {
        // Version 0 is reported by a new file but also by other programs' databases that never set
        // it. Any existing table or index therefore means the file belongs to something else and
        // must not be written to.
        Stmt s(db_, "SELECT count(*) FROM sqlite_master");
        s.step();
        if (s.integer(0) != 0) {
            throw SqlError("the file holds a database that is not the sandbox's");
        }
        // The order matters: seeding inserts into the tables created just before it.
        createSchema();
        seedDemo();
        seeded_ = true;
    } else if (version != kSchemaVersion) {
        throw SqlError("the database has schema version " + std::to_string(version) +
                       ", this sandbox knows version " + std::to_string(kSchemaVersion));
    }
}

// The version number is set inside the same transaction as the tables, so a file cannot end up
// marked as version 1 with only some of them.
void Store::createSchema() {
    Transaction tx(db_);
    // A UNIQUE digest still admits several nulls, so keys without one can coexist. The first index
    // on deployments serves the search for due rows in advance(), the second the lookups per
    // environment. log_lines is stored in the order of its primary key, which suits reading one
    // deployment's lines by seq.
    db_.exec(R"sql(
CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE api_keys(
  id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, role TEXT NOT NULL, env_scope TEXT NOT NULL,
  digest TEXT UNIQUE, created_at INTEGER NOT NULL);
CREATE TABLE projects(
  id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  repo_url TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE environments(
  id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id),
  slug TEXT NOT NULL, name TEXT NOT NULL, is_production INTEGER NOT NULL,
  position INTEGER NOT NULL, UNIQUE(project_id, slug));
CREATE TABLE releases(
  id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id),
  version TEXT NOT NULL, channel TEXT NOT NULL, commit_sha TEXT, commit_message TEXT,
  created_by TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE(project_id, version));
CREATE TABLE runbooks(
  id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id),
  slug TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL,
  parameters TEXT NOT NULL, UNIQUE(project_id, slug));
CREATE TABLE deployments(
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  environment_id INTEGER NOT NULL REFERENCES environments(id),
  release_id INTEGER REFERENCES releases(id), runbook_id INTEGER REFERENCES runbooks(id),
  params TEXT NOT NULL, state TEXT NOT NULL, plan TEXT NOT NULL, failing INTEGER NOT NULL,
  step INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL, log_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL, created_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER);
CREATE INDEX deployments_pending ON deployments(state, next_at);
CREATE INDEX deployments_env ON deployments(environment_id, state);
CREATE TABLE log_lines(
  deployment_id INTEGER NOT NULL REFERENCES deployments(id), seq INTEGER NOT NULL,
  line TEXT NOT NULL, ts INTEGER NOT NULL, PRIMARY KEY(deployment_id, seq)) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql");
    tx.commit();
}

// ---- keys -------------------------------------------------------------

bool Store::hasKey(std::string_view name) {
    // The seeded keys exist as rows without a digest, so the row alone does not count as having a
    // key.
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT 1 FROM api_keys WHERE name = ? AND digest IS NOT NULL");
    s.binds(name);
    return s.step();
}

// Replaces the digest of a key that already exists. A name without a row changes nothing and
// raises no error.
void Store::setKeyDigest(std::string_view name, std::string_view digest) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    // The same key given for both names would make one of them unusable;
    // the later setting wins.
    Stmt clear(db_, "UPDATE api_keys SET digest = NULL WHERE digest = ? AND name <> ?");
    clear.binds(digest, name).run();
    // Runs after the clearing update because digest is UNIQUE; in the reverse order, a digest
    // still held by another name would violate the constraint.
    Stmt s(db_, "UPDATE api_keys SET digest = ? WHERE name = ?");
    s.binds(digest, name).run();
    tx.commit();
}

std::optional<Caller> Store::authenticate(std::string_view key) {
    // The digest is computed before the mutex is taken, so this work does not hold up other
    // requests.
    std::string digest = keyDigest(key);
    if (digest.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    // In SQL, equality never holds for null, so keys that were given no digest cannot be matched
    // here.
    Stmt s(db_,
           "SELECT k.id, k.account_id, a.name, k.name, k.kind, k.role, k.env_scope "
           "FROM api_keys k JOIN accounts a ON a.id = k.account_id WHERE k.digest = ?");
    s.binds(digest);
    if (!s.step()) return std::nullopt;
    return Caller{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

// Takes no lock, since the answer is built from the Caller that authenticate() returned and the
// database is not read.
Outcome<qm::Value> Store::whoami(const Caller& who) {
    Value::Object o;
    o["account_id"] = num(who.accountId);
    o["account_name"] = who.accountName;
    o["key_id"] = num(who.keyId);
    o["kind"] = who.kind;
    o["role"] = who.role;
    o["deploy_env_scope"] = who.scope;
    return Value(std::move(o));
}

// ---- projects and releases --------------------------------------------

Outcome<qm::Value> Store::projects() {
    // Held until the last row has been read, because the statement steps through the shared
    // connection.
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT id, slug, name, repo_url, created_at FROM projects ORDER BY id");
    Value::Array list;
    while (s.step()) {
        Value::Object o;
        o["id"] = num(s.integer(0));
        o["slug"] = s.text(1);
        o["name"] = s.text(2);
        o["repo_url"] = s.text(3);
        o["created_at"] = timestamp(s.integer(4));
        list.emplace_back(std::move(o));
    }
    return Value(std::move(list));
}

Outcome<qm::Value> Store::project(std::string_view idText) {
    auto id = parseId(idText);
    std::lock_guard lock(mu_);
    Stmt p(db_, "SELECT id, slug, name, repo_url, created_at FROM projects WHERE id = ?");
    // Binds 0 when the text was no id. The next line tests `id` first, so in that case the query
    // is never stepped and both cases share one 404.
    p.binds(id.value_or(0));
    if (!id || !p.step()) return refuse(404, "no project " + quoted(idText));
    Value::Object o;
    o["id"] = num(p.integer(0));
    o["slug"] = p.text(1);
    o["name"] = p.text(2);
    o["repo_url"] = p.text(3);
    o["created_at"] = timestamp(p.integer(4));

    Value::Array envs;
    Stmt e(db_,
           "SELECT id, slug, name, is_production FROM environments WHERE project_id = ? "
           "ORDER BY position, id");
    // Dereferencing is fine from here on, as the missing id has returned above.
    e.binds(*id);
    while (e.step()) {
        Value::Object env;
        env["id"] = num(e.integer(0));
        env["slug"] = e.text(1);
        env["name"] = e.text(2);
        env["is_production"] = e.integer(3) != 0;
        env["project_id"] = num(*id);
        envs.emplace_back(std::move(env));
    }
    o["environments"] = std::move(envs);

    Value::Array releases;
    Stmt r(db_,
           "SELECT id, version, channel, commit_sha, commit_message, created_by, created_at "
           "FROM releases WHERE project_id = ? ORDER BY id DESC");
    r.binds(*id);
    while (r.step()) {
        Value::Object rel;
        rel["id"] = num(r.integer(0));
        rel["version"] = r.text(1);
        rel["channel"] = r.text(2);
        // A commit that was never given is reported as null, which keeps it apart from one given
        // as empty text.
        rel["commit_sha"] = r.isNull(3) ? Value() : Value(r.text(3));
        rel["commit_message"] = r.isNull(4) ? Value() : Value(r.text(4));
        rel["created_by"] = r.text(5);
        rel["created_at"] = timestamp(r.integer(6));
        releases.emplace_back(std::move(rel));
    }
    o["releases"] = std::move(releases);
    return Value(std::move(o));
}

// Picks the version itself from the channel and the project's existing releases. The mutex is
// taken twice: briefly to check the project, then again for choosing the version and inserting.
Outcome<qm::Value> Store::createRelease(std::string_view projectIdText, const qm::Value& body,
                                        const Caller& who) {
    auto projectId = parseId(projectIdText);
    {
        // The project is checked before the body, so an unknown project answers 404 even when the
        // body is wrong too. The scope releases the mutex while the body is checked.
        std::lock_guard lock(mu_);
        if (!projectId || !projectExists(db_, *projectId)) {
            return refuse(404, "no project " + quoted(projectIdText));
        }
    }
    if (auto ok = requireObject(body); !ok) return std::unexpected(ok.error());
    auto channel = bodyText(body, "channel", 100);
    if (!channel) return std::unexpected(channel.error());
    // The outer test caught a wrong type or length; this one catches a member that is absent,
    // which only `channel` may not be.
    if (!*channel) return refuse(400, "missing member \"channel\"");
    if (!validChannel(**channel)) {
        return refuse(422, "channel " + quoted(**channel) +
                               " is not a channel name: use 1-40 of a-z, 0-9, \".\", \"_\", "
                               "\"-\", starting with a letter or digit");
    }
    auto sha = bodyText(body, "commit_sha", 100);
    if (!sha) return std::unexpected(sha.error());
    auto message = bodyText(body, "commit_message", 10000);
    if (!message) return std::unexpected(message.error());

    // Stays held from reading the newest version to the insert, so two simultaneous requests
    // cannot arrive at the same number.
    std::lock_guard lock(mu_);
    int64_t now = nowMs();
    std::string version;
    const std::string& ch = **channel;
    if (ch == "default" || ch == "hotfix") {
        // Semantic versions: a default release bumps the minor number of the
        // newest one, a hotfix its patch number.
        std::array<int64_t, 3> last{1, 0, 0};
        bool found = false;
        Stmt s(db_, "SELECT version FROM releases WHERE project_id = ? ORDER BY id DESC");
        s.binds(*projectId);
        // Walks from the newest release back to the first one with a three-part version, skipping
        // dated ones. Newest means highest id, not highest number.
        while (s.step()) {
            if (auto v = semver(s.text(0))) {
                last = *v;
                found = true;
                break;
            }
        }
        // Without any three-part version, the defaults in `last` are not used and the first number
        // is fixed by channel.
        if (!found) {
            version = ch == "hotfix" ? "1.0.1" : "1.0.0";
        } else if (ch == "hotfix") {
            version = std::to_string(last[0]) + "." + std::to_string(last[1]) + "." +
                      std::to_string(last[2] + 1);
        } else {
            // The patch number starts again at 0: after 1.1.1 a default release is 1.2.0, while a
            // hotfix would be 1.1.2.
            version = std::to_string(last[0]) + "." + std::to_string(last[1] + 1) + ".0";
        }
    } else {
        // Every other channel counts its releases per day: 2026.03.01-2.
        std::string prefix = utcDate(now) + "-";
        // Counts by version prefix and not by channel, so all dated channels share one sequence.
        // If nightly already took 2026.03.01-1, a release in another such channel that day becomes
        // 2026.03.01-2.
        Stmt s(db_, "SELECT count(*) FROM releases WHERE project_id = ? AND substr(version, 1, ?) = ?");
        s.binds(*projectId, static_cast<int64_t>(prefix.size()), prefix);
        s.step();
        version = prefix + std::to_string(s.integer(0) + 1);
    }

    Transaction tx(db_);
    Stmt dup(db_, "SELECT 1 FROM releases WHERE project_id = ? AND version = ?");
    dup.binds(*projectId, version);
    // Answers a clash with a readable 409 before the table's uniqueness rule would turn it into an
    // SQL error.
    if (dup.step()) return refuse(409, "version " + version + " already exists in this project");
    Stmt ins(db_,
             "INSERT INTO releases(project_id, version, channel, commit_sha, commit_message, "
             "created_by, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, *projectId).bind(2, version).bind(3, ch);
    // The first star opens the checked result, the second the optional inside it. An absent member
    // is stored as null, not as empty text.
    if (*sha) ins.bind(4, **sha); else ins.bindNull(4);
    if (*message) ins.bind(5, **message); else ins.bindNull(5);
    ins.bind(6, who.keyName).bind(7, now);
    ins.run();
    // Read straight after the insert, as a later insert on the same connection could replace it.
    int64_t id = db_.lastInsertId();
    tx.commit();

    Value::Object o;
    o["id"] = num(id);
    o["project_id"] = num(*projectId);
    o["version"] = version;
    o["channel"] = ch;
    o["commit_sha"] = *sha ? Value(**sha) : Value();
    o["commit_message"] = *message ? Value(**message) : Value();
    o["created_by"] = who.keyName;
    o["created_at"] = timestamp(now);
    return Value(std::move(o));
}

// ---- deployments ------------------------------------------------------

void Store::appendLog(int64_t deploymentId, std::string_view line, int64_t ts) {
    // Raises the count and reads it back in one statement: a log_count of 7 becomes 8, and the new
    // line gets seq 8.
    Stmt s(db_, "UPDATE deployments SET log_count = log_count + 1 WHERE id = ? RETURNING log_count");
    s.binds(deploymentId);
    // No returned row means that no deployment has this id, which a correct caller cannot cause.
    if (!s.step()) throw SqlError("deployment vanished while logging");
    int64_t seq = s.integer(0);
    s.run();
    Stmt ins(db_, "INSERT INTO log_lines(deployment_id, seq, line, ts) VALUES(?, ?, ?, ?)");
    ins.binds(deploymentId, seq, line, ts).run();
}

// Writes the queued row and its first log line and returns the new id. It neither locks nor
// commits; callers do both.
int64_t Store::insertDeployment(const Plan& plan) {
    int64_t now = nowMs();
    Stmt s(db_,
           "INSERT INTO deployments(kind, project_id, environment_id, release_id, runbook_id, "
           "params, state, plan, failing, next_at, created_by, created_at) "
           "VALUES(?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?)");
    // The run may start two steps from now at the earliest: with a step of 1000 ms, next_at is now
    // + 2000. Step and log_count start at their default of 0, and started_at stays null.
    s.binds(plan.kind, plan.projectId, plan.environmentId, plan.releaseId, plan.runbookId,
            plan.params, planText(plan.lines), static_cast<int64_t>(plan.failing),
            now + 2 * stepMs_, plan.createdBy, now);
    s.run();
    int64_t id = db_.lastInsertId();
    std::string queued = "#";
    queued += std::to_string(id);
    queued += " " + plan.queuedLine;
    // The text needs the new id, so it can only follow the insert. It becomes seq 1 of the log.
    appendLog(id, queued, now);
    return id;
}

// The deployment whose release runs in the environment now: the one that
// finished successfully last. Runbook runs change no release.
std::optional<int64_t> Store::currentDeployment(int64_t environmentId) {
    // Failed and cancelled runs are passed over, so the release before them still counts as
    // running. When two finished in the same millisecond, the higher id wins.
    Stmt s(db_,
           "SELECT id FROM deployments WHERE environment_id = ? AND state = 'succeeded' "
           "AND kind IN ('deploy', 'rollback') ORDER BY finished_at DESC, id DESC LIMIT 1");
    s.binds(environmentId);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

// Returns the environment id if this key may deploy there. Any scope other than "all" excludes
// production; other environments are open to every scope. The mutex must be held.
Outcome<int64_t> Store::checkScope(const Caller& who, int64_t environmentId) {
    auto env = findEnv(db_, environmentId);
    if (!env) return refuse(404, "no environment " + std::to_string(environmentId));
    if (env->production && who.scope != "all") {
        return refuse(403, "the " + who.keyName + " key may deploy only to non-production "
                           "environments, and " + env->projectSlug + "/" + env->slug +
                           " is production");
    }
    return env->id;
}

// Builds the JSON form of one deployment for the methods that already hold the mutex, which is why
// it takes none itself.
Outcome<qm::Value> Store::deploymentLocked(int64_t id) {
    Stmt s(db_,
           "SELECT d.id, d.kind, d.state, d.project_id, p.slug, d.environment_id, e.slug, "
           "d.release_id, r.version, d.runbook_id, rb.slug, d.params, d.created_by, "
           "d.created_at, d.started_at, d.finished_at, d.log_count "
           "FROM deployments d JOIN projects p ON p.id = d.project_id "
           "JOIN environments e ON e.id = d.environment_id "
           "LEFT JOIN releases r ON r.id = d.release_id "
           "LEFT JOIN runbooks rb ON rb.id = d.runbook_id WHERE d.id = ?");
    // Release and runbook are joined with LEFT JOIN because each deployment has only one of them;
    // with an inner join, every row would drop out.
    s.binds(id);
    if (!s.step()) return refuse(404, "no deployment " + quoted(std::to_string(id)));
    Value::Object o;
    o["id"] = num(s.integer(0));
    o["kind"] = s.text(1);
    o["state"] = s.text(2);
    o["project_id"] = num(s.integer(3));
    o["project_slug"] = s.text(4);
    o["environment_id"] = num(s.integer(5));
    o["environment_slug"] = s.text(6);
    o["release_id"] = optNum(s.optInteger(7));
    o["version"] = s.isNull(8) ? Value() : Value(s.text(8));
    // These three members exist only for runbook runs, while release_id and version are present
    // for all kinds and null here.
    if (s.text(1) == "runbook") {
        o["runbook_id"] = optNum(s.optInteger(9));
        o["runbook_slug"] = s.text(10);
        // Stored parameters that do not parse are shown as an empty object instead of failing the
        // whole request.
        o["params"] = qm::parseJSON(s.text(11)).value_or(Value(Value::Object{}));
    }
    o["created_by"] = s.text(12);
    o["created_at"] = timestamp(s.integer(13));
    o["started_at"] = optTime(s.optInteger(14));
    o["finished_at"] = optTime(s.optInteger(15));
    o["log_lines"] = num(s.integer(16));
    return Value(std::move(o));
}

// Checks run from form to permission: body shape, then existence of both records, then that they
// belong together, then the key's scope. Only after that is anything written.
Outcome<qm::Value> Store::createDeployment(const qm::Value& body, const Caller& who) {
    if (auto ok = requireObject(body); !ok) return std::unexpected(ok.error());
    auto envId = bodyId(body, "environment_id", "environment");
    if (!envId) return std::unexpected(envId.error());
    auto releaseId = bodyId(body, "release_id", "release");
    if (!releaseId) return std::unexpected(releaseId.error());

    std::lock_guard lock(mu_);
    auto env = findEnv(db_, *envId);
    if (!env) return refuse(404, "no environment " + std::to_string(*envId));
    auto rel = findRelease(db_, *releaseId);
    if (!rel) return refuse(404, "no release " + std::to_string(*releaseId));
    // Both ids can be valid and still belong to different projects. The foreign keys check each id
    // by itself, so this has to be tested here.
    if (rel->projectId != env->projectId) {
        return refuse(422, "release " + rel->version + " (#" + std::to_string(rel->id) +
                               ") does not belong to the project of environment " +
                               env->projectSlug + "/" + env->slug);
    }
    if (auto scope = checkScope(who, env->id); !scope) return std::unexpected(scope.error());

    Plan plan;
    plan.kind = "deploy";
    plan.projectId = env->projectId;
    plan.environmentId = env->id;
    plan.releaseId = rel->id;
    // The outcome is fixed when the run is queued: a release in the channel "doomed" will fail,
    // whatever happens until then.
    plan.failing = rel->channel == "doomed";
    plan.createdBy = who.keyName;
    plan.queuedLine = "queued by the " + who.keyName + " key: " + env->projectSlug + " " +
                      rel->version + " → " + env->slug;
    // The full text of the run is produced now and stored with it, so advance() only has to replay
    // it.
    plan.lines = rolloutLines({env->projectSlug, rel->version, rel->commitSha, env->slug,
                               env->production, plan.failing, ""});
    Transaction tx(db_);
    int64_t id = insertDeployment(plan);
    tx.commit();
    // The row is read back while the mutex is still held, so advance() cannot have moved it and
    // the answer shows it as queued.
    return deploymentLocked(id);
}

Outcome<qm::Value> Store::recentDeployments() {
    std::lock_guard lock(mu_);
    // The ids are gathered first, newest first and at most 50, and each is then expanded by its
    // own query.
    std::vector<int64_t> ids;
    Stmt s(db_, "SELECT id FROM deployments ORDER BY id DESC LIMIT 50");
    while (s.step()) ids.push_back(s.integer(0));
    Value::Array list;
    for (int64_t id : ids) {
        auto d = deploymentLocked(id);
        if (d) list.push_back(std::move(*d));
    }
    return Value(std::move(list));
}

Outcome<qm::Value> Store::deployment(std::string_view idText) {
    auto id = parseId(idText);
    if (!id) return refuse(404, "no deployment " + quoted(idText));
    std::lock_guard lock(mu_);
    auto d = deploymentLocked(*id);
    if (!d) return refuse(404, "no deployment " + quoted(idText));
    return d;
}

// Returns the lines with a seq above `after`, oldest first. A reader follows a run by passing the
// last seq it saw: after 8, the answer starts at 9.
Outcome<qm::Value> Store::logs(std::string_view idText, std::string_view afterText,
                               bool hasAfter) {
    auto id = parseId(idText);
    if (!id) return refuse(404, "no deployment " + quoted(idText));
    int64_t after = 0;
    // An empty `after` counts like a missing one and starts from the first line.
    if (hasAfter && !afterText.empty()) {
        // Fifteen digits cannot overflow the sum below. Unlike ids, this number may have leading
        // zeros, so "007" means 7.
        if (afterText.size() > 15) return refuse(400, "after must be a whole number, 0 or more");
        for (char c : afterText) {
            if (c < '0' || c > '9') return refuse(400, "after must be a whole number, 0 or more");
            after = after * 10 + (c - '0');
        }
    }
    std::lock_guard lock(mu_);
    // Without this check, an unknown deployment would look like one that has no new lines; it gets
    // 404, whereas the other gets an empty list.
    Stmt d(db_, "SELECT 1 FROM deployments WHERE id = ?");
    d.binds(*id);
    if (!d.step()) return refuse(404, "no deployment " + quoted(idText));
    Stmt s(db_,
           "SELECT seq, line, ts FROM log_lines WHERE deployment_id = ? AND seq > ? "
           "ORDER BY seq LIMIT ?");
    s.binds(*id, after, kLogBatchLimit);
    Value::Array list;
    while (s.step()) {
        Value::Object o;
        o["seq"] = num(s.integer(0));
        o["line"] = s.text(1);
        o["ts"] = timestamp(s.integer(2));
        list.emplace_back(std::move(o));
    }
    return Value(std::move(list));
}

// Ends a queued or running deployment at once. Because the state leaves both of those values,
// advance() will not select the row again.
Outcome<qm::Value> Store::cancel(std::string_view idText, const Caller& who) {
    auto id = parseId(idText);
    if (!id) return refuse(404, "no deployment " + quoted(idText));
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT state, environment_id, kind, started_at FROM deployments WHERE id = ?");
    s.binds(*id);
    if (!s.step()) return refuse(404, "no deployment " + quoted(idText));
    std::string state = s.text(0);
    int64_t envId = s.integer(1);
    std::string kind = s.text(2);
    // Zero stands for a run that never started; its closing line then reports a duration of 0.
    int64_t started = s.optInteger(3).value_or(0);
    if (state != "queued" && state != "running") {
        return refuse(409, "deployment #" + std::to_string(*id) + " has already ended (" +
                               state + ")");
    }
    if (auto scope = checkScope(who, envId); !scope) return std::unexpected(scope.error());
    // The mutex has been held since the state was read, so advance() cannot finish the run between
    // the check above and the update below.
    int64_t now = nowMs();
    Transaction tx(db_);
    Stmt u(db_, "UPDATE deployments SET state = 'cancelled', finished_at = ? WHERE id = ?");
    u.binds(now, *id).run();
    // Two lines are added: who cancelled, then the usual closing line. They commit together with
    // the new state, so a reader never sees one without the other.
    appendLog(*id, "cancelled by the " + who.keyName + " key", now);
    appendLog(*id, closingLine(kind, *id, "cancelled", started ? now - started : 0), now);
    tx.commit();
    return deploymentLocked(*id);
}

// Queues a new deployment of an earlier release; no past row is changed. The environment's current
// release stays the same until that run succeeds.
Outcome<qm::Value> Store::rollback(const qm::Value& body, const Caller& who) {
    if (auto ok = requireObject(body); !ok) return std::unexpected(ok.error());
    auto envId = bodyId(body, "environment_id", "environment");
    if (!envId) return std::unexpected(envId.error());
    auto projectId = bodyId(body, "project_id", "project");
    if (!projectId) return std::unexpected(projectId.error());

    std::lock_guard lock(mu_);
    if (!projectExists(db_, *projectId)) {
        return refuse(404, "no project " + std::to_string(*projectId));
    }
    auto env = findEnv(db_, *envId);
    if (!env) return refuse(404, "no environment " + std::to_string(*envId));
    // The caller names both project and environment, and a pair that does not match is refused
    // instead of trusting either one.
    if (env->projectId != *projectId) {
        return refuse(422, "environment " + env->projectSlug + "/" + env->slug +
                               " does not belong to project #" + std::to_string(*projectId));
    }
    if (auto scope = checkScope(who, env->id); !scope) return std::unexpected(scope.error());

    auto current = currentDeployment(env->id);
    if (!current) {
        return refuse(409, "nothing has been deployed to " + env->projectSlug + "/" + env->slug +
                               " yet, so there is nothing to roll back");
    }
    // The release of the newest earlier successful deployment that differs
    // from the running one.
    Stmt cur(db_, "SELECT release_id, finished_at FROM deployments WHERE id = ?");
    cur.binds(*current);
    cur.step();
    // Deploys and rollbacks are queued with a release, so this column is filled for any row that
    // currentDeployment returns.
    int64_t currentRelease = cur.integer(0);
    int64_t currentFinished = cur.integer(1);
    Stmt prev(db_,
              "SELECT release_id FROM deployments WHERE environment_id = ? AND state = 'succeeded' "
              "AND kind IN ('deploy', 'rollback') AND release_id <> ? "
              "AND (finished_at < ? OR (finished_at = ? AND id < ?)) "
              "ORDER BY finished_at DESC, id DESC LIMIT 1");
    // With 1.0.0 and then 1.1.1 deployed, this finds 1.0.0. Once that rollback has succeeded it is
    // itself the current deployment, so another rollback finds 1.1.1 again: repeated rollbacks
    // alternate and do not go further back.
    prev.binds(env->id, currentRelease, currentFinished, currentFinished, *current);
    if (!prev.step()) {
        return refuse(409, "no earlier release of " + env->projectSlug + "/" + env->slug +
                               " to roll back to");
    }
    auto target = findRelease(db_, prev.integer(0));
    auto from = findRelease(db_, currentRelease);
    // The foreign keys rule this out for an intact database, so it is raised as an internal error
    // and not as a refusal.
    if (!target || !from) throw SqlError("release of a deployment is missing");

    Plan plan;
    plan.kind = "rollback";
    plan.projectId = env->projectId;
    plan.environmentId = env->id;
    plan.releaseId = target->id;
    plan.createdBy = who.keyName;
    plan.queuedLine = "rollback queued by the " + who.keyName + " key: " + env->projectSlug +
                      " " + from->version + " → " + target->version + " on " + env->slug;
    // The last value passes the version being left, which an ordinary deploy leaves empty.
    plan.lines = rolloutLines({env->projectSlug, target->version, target->commitSha, env->slug,
                               env->production, false, from->version});
    Transaction tx(db_);
    int64_t id = insertDeployment(plan);
    tx.commit();
    return deploymentLocked(id);
}

// ---- runbooks ---------------------------------------------------------

Outcome<qm::Value> Store::runbooks(std::string_view projectIdText, bool hasProjectId) {
    // A missing query parameter is a malformed request and gets 400, whereas one that names no
    // project gets 404 below.
    if (!hasProjectId) return refuse(400, "query parameter project_id is required");
    auto projectId = parseId(projectIdText);
    std::lock_guard lock(mu_);
    if (!projectId || !projectExists(db_, *projectId)) {
        return refuse(404, "no project " + quoted(projectIdText));
    }
    Stmt s(db_,
           "SELECT id, slug, name, description, parameters FROM runbooks WHERE project_id = ? "
           "ORDER BY id");
    s.binds(*projectId);
    Value::Array list;
    while (s.step()) {
        Value::Object o;
        o["id"] = num(s.integer(0));
        o["slug"] = s.text(1);
        o["name"] = s.text(2);
        o["description"] = s.text(3);
        // A declaration that does not parse is listed as having no parameters, the same fallback
        // that runRunbook uses.
        o["parameters"] = qm::parseJSON(s.text(4)).value_or(Value(Value::Array{}));
        o["project_id"] = num(*projectId);
        list.emplace_back(std::move(o));
    }
    return Value(std::move(list));
}

// Checks the given parameters against the runbook's declaration and queues the run. Like
// createRelease, it locks once to look up the record and again to write.
Outcome<qm::Value> Store::runRunbook(std::string_view runbookIdText, const qm::Value& body,
                                     const Caller& who) {
    auto runbookId = parseId(runbookIdText);
    std::string slug, name, declared;
    int64_t projectId = 0;
    {
        // The needed columns are copied out so that the mutex can be released while the body is
        // checked. An unknown runbook is thereby reported before any fault in the body.
        std::lock_guard lock(mu_);
        Stmt s(db_, "SELECT slug, name, parameters, project_id FROM runbooks WHERE id = ?");
        s.binds(runbookId.value_or(0));
        if (!runbookId || !s.step()) return refuse(404, "no runbook " + quoted(runbookIdText));
        slug = s.text(0);
        name = s.text(1);
        declared = s.text(2);
        projectId = s.integer(3);
    }
    if (auto ok = requireObject(body); !ok) return std::unexpected(ok.error());
    auto envId = bodyId(body, "environment_id", "environment");
    if (!envId) return std::unexpected(envId.error());
    const Value* params = member(body, "params");
    if (!params) return refuse(400, "missing member \"params\"");
    if (!params->isObject()) return refuse(400, "member \"params\" must be a JSON object");
    std::vector<std::pair<std::string, std::string>> given;
    for (const auto& [k, v] : params->asObject()) {
        // Numbers and booleans are refused too: 1 must be sent as "1". The comparison with "fail"
        // further down relies on every value being text.
        if (!v.isString()) {
            return refuse(400, "parameter " + quoted(k) + " must be a JSON text");
        }
        given.emplace_back(k, v.asString());
    }

    // Declared parameters: required ones must be given; undeclared ones are
    // refused, except "fail", which every run takes (fail=1 makes it fail).
    Value decl = qm::parseJSON(declared).value_or(Value(Value::Array{}));
    // "fail" has to stay at index 0, because the message below lists the declared names from index
    // 1.
    std::vector<std::string> known{"fail"};
    for (const auto& p : qm::itemList(decl)) {
        std::string pname = qm::fieldText(p["name"]);
        known.push_back(pname);
        // Only a JSON true makes a parameter required; a missing or differently typed member
        // counts as optional. A required parameter given as empty text is accepted.
        bool required = p["required"].isBool() && p["required"].asBool();
        if (required && !params->asObject().contains(pname)) {
            return refuse(422, "runbook " + slug + " needs the parameter " + pname +
                                   " (-p " + pname + "=...)");
        }
    }
    for (const auto& [k, v] : given) {
        if (std::find(known.begin(), known.end(), k) == known.end()) {
            std::string list;
            // With `known` holding fail, target and dry_run, the list reads "target, dry_run";
            // with only fail in it, the list stays empty and the message says that the runbook
            // takes none.
            for (size_t i = 1; i < known.size(); ++i) list += (i > 1 ? ", " : "") + known[i];
            return refuse(422, "runbook " + slug + " has no parameter " + quoted(k) +
                                   (list.empty() ? " (it takes none)" : " (it takes: " + list + ")"));
        }
    }

    // Taken again for the environment checks and the insert, which must see the same state of the
    // database.
    std::lock_guard lock(mu_);
    auto env = findEnv(db_, *envId);
    if (!env) return refuse(404, "no environment " + std::to_string(*envId));
    // A runbook may run only in environments of its own project, compared by the project id copied
    // earlier.
    if (env->projectId != projectId) {
        return refuse(422, "runbook " + slug + " belongs to another project than environment " +
                               env->projectSlug + "/" + env->slug);
    }
    if (auto scope = checkScope(who, env->id); !scope) return std::unexpected(scope.error());

    Plan plan;
    plan.kind = "runbook";
    plan.projectId = projectId;
    plan.environmentId = env->id;
    plan.runbookId = *runbookId;
    // The parameters are kept as they were sent, including "fail", and reappear in the
    // deployment's JSON.
    plan.params = qm::writeCompact(*params);
    // Only the exact text "1" makes the run fail; "true" or "0" leaves it to succeed.
    plan.failing = params->asObject().contains("fail") && (*params)["fail"].asString() == "1";
    plan.createdBy = who.keyName;
    plan.queuedLine = "runbook " + slug + " queued by the " + who.keyName + " key on " +
                      env->projectSlug + "/" + env->slug;
    plan.lines = runbookLines({slug, name, env->slug, given, plan.failing});
    Transaction tx(db_);
    int64_t id = insertDeployment(plan);
    tx.commit();
    return deploymentLocked(id);
}

// ---- what is deployed -------------------------------------------------

Outcome<qm::Value> Store::whatsDeployed() {
    std::lock_guard lock(mu_);
    struct Env {
        int64_t id, projectId;
        std::string slug, projectSlug;
    };
    std::vector<Env> envs;
    {
        Stmt s(db_,
               "SELECT e.id, e.project_id, e.slug, p.slug FROM environments e "
               "JOIN projects p ON p.id = e.project_id ORDER BY e.project_id, e.position, e.id");
        while (s.step()) envs.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3)});
    }
    Value::Array list;
    for (const auto& e : envs) {
        auto current = currentDeployment(e.id);
        // An environment where no deploy or rollback has succeeded is left out and not shown with
        // empty values.
        if (!current) continue;
        Stmt s(db_,
               "SELECT d.release_id, r.version, d.finished_at, "
               "(SELECT count(*) FROM releases n WHERE n.project_id = r.project_id AND n.id > r.id) "
               "FROM deployments d JOIN releases r ON r.id = d.release_id WHERE d.id = ?");
        // "behind" is the number of the project's releases with a higher id, whatever their
        // channel. Of 1.0.0, 1.1.0, 1.1.1 and 1.2.0 created in that order, an environment on 1.1.1
        // is 1 behind.
        s.binds(*current);
        if (!s.step()) continue;
        Value::Object o;
        o["project_id"] = num(e.projectId);
        o["project_slug"] = e.projectSlug;
        o["environment_id"] = num(e.id);
        o["environment_slug"] = e.slug;
        o["deployment_id"] = num(*current);
        o["release_id"] = num(s.integer(0));
        o["version"] = s.text(1);
        o["deployed_at"] = timestamp(s.integer(2));
        o["behind"] = num(s.integer(3));
        list.emplace_back(std::move(o));
    }
    return Value(std::move(list));
}

// ---- progress ---------------------------------------------------------

void Store::advance() {
    std::lock_guard lock(mu_);
    int64_t now = nowMs();
    struct Due {
        int64_t id, envId, step, startedAt;
        std::string state, plan, kind;
        bool failing;
    };
    // The due rows are copied before anything is updated, so the query does not step through a
    // table that the loop is changing.
    std::vector<Due> due;
    {
        Stmt s(db_,
               "SELECT id, environment_id, step, started_at, state, plan, kind, failing "
               "FROM deployments WHERE state IN ('queued', 'running') AND next_at <= ? ORDER BY id");
        s.binds(now);
        while (s.step()) {
            // A queued row has no start time yet, so `now` takes its place; the value is used only
            // when a run closes.
            due.push_back({s.integer(0), s.integer(1), s.integer(2), s.optInteger(3).value_or(now),
                           s.text(4), s.text(5), s.text(6), s.integer(7) != 0});
        }
    }
    // The usual idle call ends here without opening a write transaction.
    if (due.empty()) return;
    Transaction tx(db_);
    for (const auto& d : due) {
        auto lines = planLines(d.plan);
        if (d.state == "queued") {
            // One deployment at a time per environment, in the order accepted.
            Stmt busy(db_,
                      "SELECT 1 FROM deployments WHERE environment_id = ? AND id <> ? AND "
                      "(state = 'running' OR (state = 'queued' AND id < ?)) LIMIT 1");
            // With #7 and #8 queued for one environment, #8 waits because #7 has the lower id. The
            // query sees updates made earlier in this loop, so if #7 closes in this pass, #8 may
            // start in the same one.
            busy.binds(d.envId, d.id, d.id);
            // A waiting run keeps its old next_at, so it stays due and is tried again at the next
            // call.
            if (busy.step()) continue;
            Stmt u(db_,
                   "UPDATE deployments SET state = 'running', started_at = ?, step = 1, "
                   "next_at = ? WHERE id = ?");
            u.binds(now, now + stepMs_, d.id).run();
            appendLog(d.id, lines.empty() ? "started" : lines[0], now);
        } else if (d.step < static_cast<int64_t>(lines.size())) {
            Stmt u(db_, "UPDATE deployments SET step = step + 1, next_at = ? WHERE id = ?");
            u.binds(now + stepMs_, d.id).run();
            appendLog(d.id, lines[static_cast<size_t>(d.step)], now);
        } else {
            // All lines are written before the outcome is applied, so a failing run goes through
            // its whole plan too.
            std::string state = d.failing ? "failed" : "succeeded";
            Stmt u(db_, "UPDATE deployments SET state = ?, finished_at = ? WHERE id = ?");
            u.binds(state, now, d.id).run();
            appendLog(d.id, closingLine(d.kind, d.id, state, now - d.startedAt), now);
        }
    }
    // One commit covers the whole pass, so each new state becomes visible together with its log
    // line.
    tx.commit();
}

}  // namespace sandbox
