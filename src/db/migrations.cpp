/*
 * Brings a store's tables up to the current schema, using SQLite's user_version as the record of
 * what has been applied. Step n sits at index n - 1, and its batch sets user_version to n in the
 * same transaction as its table changes, so the number and the schema move together. A new
 * database starts at 0 and gets all the steps.
 */
#include "db/migrations.hpp"

#include <array>
#include <string>

#include "db/sqlite.hpp"
#include "platform/log.hpp"

namespace nk::db::migrations {
namespace {

// Stores at version 1 or later do not run this text again, so a later schema change belongs in a
// new step, not here. The last statement has no closing semicolon because run adds one after each
// step.
constexpr char const* kStep1 =
    "CREATE TABLE orders ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " deleted_at TEXT,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " total_photos INTEGER,"
    " status TEXT NOT NULL,"
    " downloaded_at TEXT,"
    " license_id TEXT,"
    " license_name TEXT,"
    " carts TEXT NOT NULL DEFAULT '[0]',"
    " raw_json TEXT NOT NULL,"
    " last_seen_at TEXT NOT NULL"
    ");"
    " CREATE INDEX idx_orders_created ON orders(created_at DESC);"
    " CREATE INDEX idx_orders_status ON orders(status);"
    " CREATE TABLE order_files ("
    " order_id TEXT NOT NULL,"
    " cart INTEGER NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending',"
    " zip_path TEXT,"
    " extracted_path TEXT,"
    " bytes_total INTEGER,"
    " bytes_done INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_retry_at TEXT,"
    " acked INTEGER NOT NULL DEFAULT 0,"
    " error TEXT,"
    " updated_at TEXT NOT NULL,"
    " PRIMARY KEY (order_id, cart)"
    ");"
    " CREATE INDEX idx_files_status ON order_files(status);"
    " CREATE TABLE sync_state ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL"
    ");"
    " CREATE TABLE local_meta ("
    " order_id TEXT PRIMARY KEY,"
    " card_pdf_path TEXT,"
    " card_printed_at TEXT"
    ")";

// The array's size is kCurrentVersion, so a new step and a higher version go together: an extra
// step alone does not compile, and a higher version alone leaves a null entry. SQLite adds a NOT
// NULL column only with a non-null default, hence the DEFAULT 0.
constexpr std::array<char const*, kCurrentVersion> kSteps = {
    kStep1,
    "ALTER TABLE orders ADD COLUMN auto_eligible INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE orders ADD COLUMN print_eligible INTEGER NOT NULL DEFAULT 0",
    // The folder a row placed its files in (device and inode) and those files: a row replaces
    // only its own files in that very folder. Rows of an earlier store keep their folder's name.
    "ALTER TABLE order_files ADD COLUMN extracted_dev INTEGER;"
    " ALTER TABLE order_files ADD COLUMN extracted_ino INTEGER;"
    " ALTER TABLE order_files ADD COLUMN placed_files TEXT",
};

}  // namespace

Status run(sqlite3* conn) {
    auto stmt = sql::Stmt::prepare(conn, "PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    auto version = stmt->int64(0);
    if (!version) return fail(version.error());
    stmt = sql::Stmt::prepare(conn, "SELECT 1");  // release the pragma statement
    auto const log = platform::log::get("nk_downloader_lib::db::migrations");
    for (int n = 1; n <= kCurrentVersion; ++n) {
        // A store at version 2 skips steps 1 and 2 and runs 3 and 4. One already at or above
        // kCurrentVersion runs nothing and still succeeds.
        if (n <= *version) continue;
        std::string const batch = std::string("BEGIN; ") + kSteps[static_cast<std::size_t>(n - 1)] +
                                  "; PRAGMA user_version = " + std::to_string(n) + "; COMMIT;";
        // An error ends the run at once, since later steps build on the tables this one leaves.
        if (auto st = sql::exec(conn, batch); !st) return st;
        log->info("Migracja bazy do wersji {}", n);
    }
    return {};
}

}  // namespace nk::db::migrations
