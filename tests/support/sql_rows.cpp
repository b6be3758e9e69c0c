/*
 * Turns SQLite rows into plain strings, one for each row.
 */
#include "support/sql_rows.hpp"

namespace nk::test {

// The row (1, NULL, 'a') gives "1|NULL|a". SQLite returns a null pointer for NULL, which must not
// reach the string append.
std::string row_text(db::sql::Stmt const& stmt) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt.raw()); ++i) {
        if (i > 0) line += "|";
        auto const* t = sqlite3_column_text(stmt.raw(), i);
        line += t != nullptr ? reinterpret_cast<char const*>(t) : "NULL";
    }
    return line;
}

Result<std::vector<std::string>> rows_text(sqlite3* conn, std::string const& select) {
    auto stmt = db::sql::Stmt::prepare(conn, select);
    if (!stmt) return fail(stmt.error());
    return stmt->rows(
        [](db::sql::Stmt const& row) -> Result<std::string> { return row_text(row); });
}

}  // namespace nk::test
