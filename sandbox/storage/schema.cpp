// Opening the database: telling a sandbox database from anything else, and
// the schema a new one gets.
#include "sandbox/storage/store.hpp"

namespace sandbox {

namespace {

constexpr int kSchemaVersion = 3;

// A key's row keeps its id for good, revoked or not: a retried revoke of an
// id must never reach a key minted later under the same name. So a name is
// unique among working keys only.
constexpr const char* kKeysTable = R"sql(
CREATE TABLE api_keys(
  id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL, kind TEXT NOT NULL, role TEXT NOT NULL, env_scope TEXT NOT NULL,
  digest TEXT UNIQUE, created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX api_keys_working_name ON api_keys(name) WHERE digest IS NOT NULL;
)sql";

}  // namespace

Store::Store(const std::string& path) : db_(path), path_(path) {
    // Reading the schema version is the first real read: it tells a file
    // that is not a database apart from one that is.
    int version = 0;
    {
        Stmt s(db_, "PRAGMA user_version");
        if (s.step()) version = static_cast<int>(s.integer(0));
    }
    if (!path.empty()) {
        db_.exec("PRAGMA journal_mode = WAL");
        db_.exec("PRAGMA synchronous = FULL");
    }
    db_.exec("PRAGMA foreign_keys = ON");
    if (version == 0) {
        Stmt s(db_, "SELECT count(*) FROM sqlite_master");
        s.step();
        if (s.integer(0) != 0) {
            throw SqlError("the file holds a database that is not the sandbox's");
        }
        empty_ = true;
    } else if (version == 1 || version == 2) {
        if (version == 1) upgradeFrom1();
        upgradeFrom2();
    } else if (version != kSchemaVersion) {
        throw SqlError("the database has schema version " + std::to_string(version) + ", this sandbox knows version " +
                       std::to_string(kSchemaVersion));
    }
}

void Store::createSchema() {
    db_.exec("CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    db_.exec(kKeysTable);
    db_.exec(R"sql(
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
  created_by TEXT NOT NULL, created_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER,
  created_by_key INTEGER);
CREATE INDEX deployments_pending ON deployments(state, next_at);
CREATE INDEX deployments_env ON deployments(environment_id, state);
CREATE TABLE log_lines(
  deployment_id INTEGER NOT NULL REFERENCES deployments(id), seq INTEGER NOT NULL,
  line TEXT NOT NULL, ts INTEGER NOT NULL, PRIMARY KEY(deployment_id, seq)) WITHOUT ROWID;
PRAGMA user_version = 3;
)sql");
    empty_ = false;
}

void Store::upgradeFrom1() {
    // Version 1 kept a name unique among all keys, revoked ones included.
    // Nothing refers to a key's row, so it is copied into the new table.
    Transaction tx(db_);
    db_.exec("ALTER TABLE api_keys RENAME TO api_keys_1");
    db_.exec(kKeysTable);
    db_.exec("INSERT INTO api_keys SELECT * FROM api_keys_1; DROP TABLE api_keys_1; PRAGMA user_version = 2;");
    tx.commit();
}

void Store::upgradeFrom2() {
    // Version 2 kept only the name of the key that queued a deployment, and
    // two keys may have had the same name; earlier rows keep no key id.
    Transaction tx(db_);
    db_.exec("ALTER TABLE deployments ADD COLUMN created_by_key INTEGER; PRAGMA user_version = 3;");
    tx.commit();
}

}  // namespace sandbox
