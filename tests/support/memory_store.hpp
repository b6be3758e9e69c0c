#pragma once
// A fixture with one in-memory store at the current schema, for repository tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "support/sql_rows.hpp"

namespace nk::test {

class MemoryStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &conn), SQLITE_OK);
        ASSERT_TRUE(db::migrations::run(conn).has_value());
    }
    void TearDown() override { sqlite3_close(conn); }

    void exec(std::string const& sql) {
        auto st = db::sql::exec(conn, sql);
        ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
    }

    // Every row of `select` as test::rows_text gives it.
    std::vector<std::string> rows(std::string const& select) {
        auto r = rows_text(conn, select);
        EXPECT_TRUE(r.has_value()) << select << ": " << r.error().message();
        return r.value_or(std::vector<std::string>{});
    }

    sqlite3* conn = nullptr;
};

}  // namespace nk::test
