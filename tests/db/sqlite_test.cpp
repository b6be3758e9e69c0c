#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A kept statement is the same prepared statement in every scope of its connection, comes back
// clean (rewound, no bindings) however its user left it, and is never shared by two users at
// once; without a scope for the connection nothing is kept.
TEST(StmtCache, KeepsStatementsPerConnectionAndLendsThemOutClean) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    ASSERT_TRUE(exec(raw, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b');"));
    char const* const text = "SELECT v FROM t WHERE ?1 IS NULL OR v = ?1 ORDER BY v";
    StmtCache cache;
    sqlite3_stmt* kept = nullptr;
    {
        CacheScope const scope(cache, raw);
        auto stmt = Stmt::prepare_cached(raw, text);
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
        kept = stmt->raw();
        ASSERT_TRUE(stmt->bind(1, "b"));
        ASSERT_EQ(stmt->step(), true);  // left in the middle of a read, with a binding
    }
    {
        CacheScope const scope(cache, raw);
        auto stmt = Stmt::prepare_cached(raw, text);
        ASSERT_TRUE(stmt.has_value());
        EXPECT_EQ(stmt->raw(), kept);
        ASSERT_EQ(stmt->step(), true);  // ?1 unbound: every row, from the first
        EXPECT_EQ(stmt->text(0), "a");

        auto second = Stmt::prepare_cached(raw, text);  // the same text while in use
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(second->raw(), kept);
        ASSERT_EQ(second->step(), true);
        EXPECT_EQ(second->text(0), "a");
        ASSERT_EQ(stmt->step(), true);
        EXPECT_EQ(stmt->text(0), "b");

        sqlite3* other = nullptr;  // another connection is not the scope's
        ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
        {
            auto plain = Stmt::prepare_cached(other, "SELECT 1");
            ASSERT_TRUE(plain.has_value());
        }
        EXPECT_EQ(sqlite3_close(other), SQLITE_OK);  // fails while a statement is left
    }
    {
        auto plain = Stmt::prepare_cached(raw, text);  // no scope
        ASSERT_TRUE(plain.has_value());
        EXPECT_NE(plain->raw(), kept);
    }
    EXPECT_EQ(cache.size(), 1U);
    {
        CacheScope const scope(cache, raw);
        EXPECT_FALSE(Stmt::prepare_cached(raw, "SELECT nothing FROM nowhere").has_value());
    }
    EXPECT_EQ(cache.size(), 1U);
    cache.clear();
    EXPECT_EQ(sqlite3_close(conn.release()), SQLITE_OK);
}

// The row reader hands every row to the reader in order and ends at the first failure, of a
// read (a value of another type) or of a step (an error SQLite raises on a later row), without
// reading on.
TEST(StmtRows, ReadsEveryRowInOrderAndEndsAtTheFirstFailure) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    ASSERT_TRUE(exec(raw,
                     "CREATE TABLE t (k INTEGER, v); "
                     "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 7), (4, 'd');"));

    struct Case {
        char const* name;
        char const* select;
        std::vector<std::string> rows;  // all rows, or those read before the failure
        std::string error;              // empty: no failure
        std::optional<std::string> first;
    };
    std::vector<Case> const cases = {
        {"SomeRows", "SELECT v FROM t WHERE k <= 2 ORDER BY k", {"a", "b"}, "", "a"},
        {"NoRow", "SELECT v FROM t WHERE k > 9", {}, "", std::nullopt},
        {"ReadFails",
         "SELECT v FROM t ORDER BY k",
         {"a", "b"},
         "Invalid column type INTEGER at index: 0, name: v (expected TEXT)",
         "a"},
        // abs() of the smallest integer fails on the third row (unsorted: a sort would compute
        // every row before the first step returns).
        {"StepFails",
         "SELECT CASE WHEN k < 3 THEN v ELSE abs(-9223372036854775805 - k) END FROM t",
         {"a", "b"},
         "integer overflow",
         "a"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stmt = Stmt::prepare(raw, c.select);
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
        std::vector<std::string> seen;
        auto rows = stmt->rows([&](Stmt const& row) -> Result<std::string> {
            auto v = row.text(0);
            if (v) seen.push_back(*v);
            return v;
        });
        EXPECT_EQ(seen, c.rows);
        if (c.error.empty()) {
            ASSERT_TRUE(rows.has_value()) << rows.error().message();
            EXPECT_EQ(*rows, c.rows);
        } else {
            ASSERT_FALSE(rows.has_value());
            EXPECT_EQ(rows.error().text(), c.error);
        }

        stmt->reset();
        auto first = stmt->first_row(read_text);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(*first, c.first);
    }
}

}  // namespace
}  // namespace nk::db::sql
