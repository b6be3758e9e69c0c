#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

namespace nk::db::sql {
namespace {

TEST(SqlPlaceholders, GivesOneAnonymousParameterPerValue) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);

    struct Case {
        std::size_t n;
        std::string text;
    };
    for (auto const& c : {Case{0, ""}, Case{1, "?"}, Case{2, "?,?"}, Case{5, "?,?,?,?,?"}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(placeholders(c.n), c.text);
        if (c.n == 0) continue;
        // SQLite reads the list as exactly n parameters.
        auto stmt = Stmt::prepare(conn.get(), "SELECT 1 WHERE 1 IN (" + placeholders(c.n) + ")");
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
        EXPECT_EQ(sqlite3_bind_parameter_count(stmt->raw()), static_cast<int>(c.n));
    }
}

}  // namespace
}  // namespace nk::db::sql
