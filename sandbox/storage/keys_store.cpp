// The key list: the keys that work, minting and revoking.
#include "sandbox/storage/store.hpp"

namespace sandbox {

namespace {

constexpr const char* kKeyColumns =
    "SELECT id, name, kind, role, env_scope, created_at FROM api_keys WHERE digest IS NOT NULL ";

KeyRecord keyRow(const Stmt& s) { return {s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)}; }

}  // namespace

// The readers take the shape of store.cpp's list and by-id readers, on
// purpose: one typed query per need.
std::vector<KeyRecord> Store::activeKeys() {
    Stmt s(db_, std::string(kKeyColumns) + "ORDER BY created_at, id");
    return s.all(keyRow);
}

std::optional<KeyRecord> Store::activeKey(int64_t id) {
    Stmt s(db_, std::string(kKeyColumns) + "AND id = ?");
    return s.binds(id).first(keyRow);
}

int64_t Store::mintKey(int64_t accountId, const KeyRecord& k, std::string_view digest) {
    Stmt(db_,
         "INSERT INTO api_keys(account_id, name, kind, role, env_scope, digest, created_at) "
         "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .binds(accountId, k.name, k.kind, k.role, k.scope, digest, k.createdAt)
        .run();
    return db_.lastInsertId();
}

void Store::revokeKey(int64_t id) { Stmt(db_, "UPDATE api_keys SET digest = NULL WHERE id = ?").binds(id).run(); }

}  // namespace sandbox
