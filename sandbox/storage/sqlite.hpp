#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with typed binds and columns. Failures throw SqlError, which
// never leaves the storage and domain layers: the domain's entry points
// turn it into a fault (a full disk is told apart from other failures).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct SqlError : std::runtime_error {
    explicit SqlError(const std::string& what, int resultCode = SQLITE_ERROR)
        : std::runtime_error(what), code(resultCode) {}
    // SQLite's extended result code.
    int code;
    // The disk (or the database's size limit) has no room for the write.
    bool full() const { return (code & 0xff) == SQLITE_FULL; }
};

class Db {
public:
    // An empty path opens a private in-memory database.
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql);
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Stmt {
public:
    Stmt(Db& db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Binds are 1-based like SQLite's.
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bindNull(int i);
    Stmt& bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bindNull(i); }
    template <class... Args>
    Stmt& binds(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row; false when there is none.
    bool step();
    // Runs a statement that returns no rows.
    void run() {
        while (step()) {
        }
    }
    // Every row, each made by `row(*this)`.
    template <class Row>
    auto all(Row row) {
        std::vector<decltype(row(*this))> out;
        while (step()) out.push_back(row(*this));
        return out;
    }
    // The first row made by `row(*this)`; nothing when there is none.
    template <class Row>
    auto first(Row row) -> std::optional<decltype(row(*this))> {
        if (!step()) return std::nullopt;
        return row(*this);
    }

    // Columns are 0-based like SQLite's.
    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::optional<int64_t> optInteger(int col) const;
    std::string text(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Commits on commit(); rolls back when left without it (an error thrown).
class Transaction {
public:
    explicit Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Db& db_;
    bool done_ = false;
};

}  // namespace sandbox
