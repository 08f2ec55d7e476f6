/*
 * Turns failing SQLite calls into SqlError carrying the extended result code. A Stmt is prepared
 * on the raw handle of a Db, bound, stepped and then read column by column. A Transaction sends
 * its statements through Db::exec on a Db it holds by reference, so that Db has to outlive it.
 */
#include "sandbox/storage/sqlite.hpp"

namespace sandbox {

namespace {

std::string message(sqlite3* db, std::string_view what) {
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Db::Db(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const char* name = path.empty() ? ":memory:" : path.c_str();
    // A failed open usually still yields a handle that holds the error text, so the text is copied
    // before closing. The destructor doesn't run when a constructor throws, hence the close here.
    if (sqlite3_open_v2(name, &db_, flags, nullptr) != SQLITE_OK) {
        std::string text = message(db_, "cannot open " + path);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqlError(text, SQLITE_CANTOPEN);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process holding the file (a second sandbox on the same
    // --data) makes writes wait a little instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() { sqlite3_close_v2(db_); }

void Db::exec(const char* sql) {
    char* err = nullptr;
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw SqlError(text, rc);
    }
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(db.handle()) {
    // With no tail pointer passed, just the first statement in `sql` is compiled; scripts of
    // several go through Db::exec.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        throw SqlError(message(db_, "prepare"), sqlite3_extended_errcode(db_));
    }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int i, int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) {
        throw SqlError(message(db_, "bind"), sqlite3_extended_errcode(db_));
    }
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may die before step().
    if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        throw SqlError(message(db_, "bind"), sqlite3_extended_errcode(db_));
    }
    return *this;
}

Stmt& Stmt::bindNull(int i) {
    if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) {
        throw SqlError(message(db_, "bind"), sqlite3_extended_errcode(db_));
    }
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError(message(db_, "step"), sqlite3_extended_errcode(db_));
}

std::optional<int64_t> Stmt::optInteger(int col) const {
    if (isNull(col)) return std::nullopt;
    return integer(col);
}

std::string Stmt::text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // The text call comes before the byte count, which then measures the UTF-8 form. NULL reads as
    // an empty string.
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const SqlError&) {
            // A failed rollback leaves SQLite to undo the transaction itself.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set after COMMIT succeeds, so a commit that throws is still rolled back by the destructor.
    done_ = true;
}

}  // namespace sandbox
