#pragma once
// Rows of a query as text, for comparing what a store holds with one EXPECT_EQ.

#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "platform/error.hpp"

namespace nk::test {

// The columns of the row `stmt` stands on as text ("NULL" for NULL), joined with "|".
[[nodiscard]] std::string row_text(db::sql::Stmt const& stmt);

// Every row of `select` as row_text gives it.
[[nodiscard]] Result<std::vector<std::string>> rows_text(sqlite3* conn, std::string const& select);

}  // namespace nk::test
