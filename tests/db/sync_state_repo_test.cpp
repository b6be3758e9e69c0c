/*
 * Checks the key/value state functions and the wipe by calling them on an SQLite connection and
 * reading the tables back with plain SQL. The fixture can seed one row into each of four tables
 * and count them as a single joined row, so one string compares the state of all four. The wipe
 * test blocks one table with a trigger, then removes it and wipes again.
 */
#include "db/sync_state_repo.hpp"

#include <gtest/gtest.h>

#include "support/memory_store.hpp"

#include <string>
#include <vector>

namespace nk::db {
namespace {

using Rows = std::vector<std::string>;

class SyncStateRepo : public test::MemoryStore {
  protected:
    void seed() {
        exec(
            "INSERT INTO orders(id, name, created_at, status, raw_json, last_seen_at) "
            "VALUES('o1', 'n', '2026-01-01 00:00:00', 'new', '{}', 'x');"
            "INSERT INTO order_files(order_id, cart, updated_at) VALUES('o1', 0, 'x');"
            "INSERT INTO local_meta(order_id) VALUES('o1');"
            "INSERT INTO sync_state(key, value) VALUES('initial_sync_done', '1');");
    }

    Rows counts() {
        return rows(
            "SELECT (SELECT COUNT(*) FROM orders), (SELECT COUNT(*) FROM order_files), "
            "(SELECT COUNT(*) FROM local_meta), (SELECT COUNT(*) FROM sync_state)");
    }
};

TEST_F(SyncStateRepo, WritesReplaceTheStoredValueAndAMissingKeyReadsAsNothing) {
    // `value()` unwraps the result, so `nullopt` here means a read that succeeded and found no
    // key, unlike the stored empty string below.
    EXPECT_EQ(sync_state_repo::get_state(conn, "last_delta_ts").value(), std::nullopt);
    ASSERT_TRUE(sync_state_repo::set_state(conn, "last_delta_ts", "1700000000"));
    ASSERT_TRUE(sync_state_repo::set_state(conn, "last_delta_ts", "1700000060"));
    ASSERT_TRUE(sync_state_repo::set_session_licenses(conn, "12,3"));
    ASSERT_TRUE(sync_state_repo::set_session_licenses(conn, ""));
    EXPECT_EQ(sync_state_repo::get_state(conn, "last_delta_ts").value(), "1700000060");
    EXPECT_EQ(sync_state_repo::get_state(conn, "session_licenses").value(), "");
    EXPECT_EQ(rows("SELECT key, value FROM sync_state ORDER BY key"),
              (Rows{"last_delta_ts|1700000060", "session_licenses|"}));
}

// The wipe empties the four tables together, or none of them.
TEST_F(SyncStateRepo, TheWipeEmptiesOrdersAndStateOrNothing) {
    seed();
    // `RAISE(ABORT)` undoes only the statement that fired it, so unchanged counts in the other
    // tables show that the wipe rolled back as a whole.
    exec(
        "CREATE TRIGGER keep_state BEFORE DELETE ON sync_state "
        "BEGIN SELECT RAISE(ABORT, 'locked'); END");
    auto failed = sync_state_repo::wipe(conn);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "locked");
    EXPECT_EQ(counts(), (Rows{"1|1|1|1"}));
    // Nonzero means autocommit is on: the failed wipe left no transaction open.
    EXPECT_NE(sqlite3_get_autocommit(conn), 0);

    exec("DROP TRIGGER keep_state");
    ASSERT_TRUE(sync_state_repo::wipe(conn));
    EXPECT_EQ(counts(), (Rows{"0|0|0|0"}));
}

}  // namespace
}  // namespace nk::db
