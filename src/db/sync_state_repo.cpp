/*
 * Reads and writes single values of the sync_state table by key, and empties the store in one
 * transaction. Both setters are upserts that pass their freshly prepared statement through
 * write().
 */
#include "db/sync_state_repo.hpp"

#include "db/sqlite.hpp"

namespace nk::db::sync_state_repo {
namespace {

// Takes the outcome of the prepare as it is, so the callers needn't check it: a failed prepare is
// returned here before anything is bound.
Status write(Result<sql::Stmt> stmt, std::string_view key, std::string_view value) {
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, key); !st) return st;
    if (auto st = stmt->bind(2, value); !st) return st;
    return stmt->run();
}

}  // namespace

Result<std::optional<std::string>> get_state(sqlite3* conn, std::string_view key) {
    auto stmt = sql::Stmt::prepare_cached(conn, "SELECT value FROM sync_state WHERE key = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, key); !st) return fail(st.error());
    // No row gives an empty optional, while a NULL or non-text value is an error from text().
    return stmt->first_row(sql::read_text);
}

Status set_state(sqlite3* conn, std::string_view key, std::string_view value) {
    // Kept prepared: the sync writes its cursor and time on every pass.
    return write(sql::Stmt::prepare_cached(
                     conn,
                     "INSERT INTO sync_state(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE "
                     "SET value = ?2"),
                 key, value);
}

Status set_session_licenses(sqlite3* conn, std::string_view licenses) {
    return write(sql::Stmt::prepare(conn,
                                    "INSERT INTO sync_state(key, value) VALUES(?1, ?2)\n"
                                    "         ON CONFLICT(key) DO UPDATE SET value = ?2"),
                 "session_licenses", licenses);
}

Status wipe(sqlite3* conn) {
    // IMMEDIATE takes the write lock at the start, so a busy database fails before any row is
    // deleted.
    return sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Status {
        // The batch stops at its first failing statement, and that failure makes in_transaction()
        // roll back the deletes before it.
        return sql::exec(conn,
                         "DELETE FROM order_files; DELETE FROM local_meta; DELETE "
                         "FROM orders;\n         DELETE FROM sync_state;");
    });
}

}  // namespace nk::db::sync_state_repo
