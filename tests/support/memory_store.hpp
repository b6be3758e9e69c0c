#pragma once
// A fixture with one in-memory store at the current schema, for repository tests.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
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

    // An order row: size 1, created 2026-02-01, everything else at its default, then `set`
    // (an SQL assignment list such as "size = 0, status = 'canceled'") when given.
    void add_order(std::string const& id, std::string const& set = "") {
        exec(
            fmt::format("INSERT INTO orders(id, name, created_at, status, size, raw_json, "
                        "last_seen_at) VALUES('{0}', 'Order {0}', '2026-02-01 00:00:00', 'new', "
                        "1, '{{}}', '2026-02-01 00:00:00')",
                        id));
        if (!set.empty()) exec(fmt::format("UPDATE orders SET {} WHERE id = '{}'", set, id));
    }

    // A file row changed long ago, so that a write shows in its updated_at; then `set` as in
    // add_order.
    void add_file(std::string const& order, std::int64_t cart, std::string const& status,
                  std::string const& set = "") {
        exec(
            fmt::format("INSERT INTO order_files(order_id, cart, status, updated_at) "
                        "VALUES('{}', {}, '{}', '{}')",
                        order, cart, status, kLongAgo));
        if (!set.empty()) {
            exec(fmt::format("UPDATE order_files SET {} WHERE order_id = '{}' AND cart = {}", set,
                             order, cart));
        }
    }

    static constexpr char const* kLongAgo = "2000-01-01 00:00:00";

    sqlite3* conn = nullptr;
};

}  // namespace nk::test
