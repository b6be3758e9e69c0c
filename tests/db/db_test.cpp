/*
 * Opens real store files in temporary folders and checks what Db::open and Db::call make of them:
 * migration, file permissions, refused files and failures inside a callback. Old or odd files are
 * prepared outside Db, opened through it and then read back with query, while a LogCapture around
 * the opening records which migration steps ran. Scopes matter here: a store closes when its block
 * ends, and the checks on reopening and on the removed WAL file depend on that.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "support/sql_rows.hpp"
#include "support/temp_dir.hpp"

namespace nk::db {
namespace {

using Lines = std::vector<std::string>;

// Runs the SQL inside db.call and gives one string per row, its columns joined with "|". A failed
// statement is reported here and yields an empty list, so the caller's comparison still has a
// value to work on. Writing statements work too: one test passes an INSERT with RETURNING.
Lines query(Db const& db, std::string const& select) {
    auto r = db.call([&](sqlite3* c) { return test::rows_text(c, select); });
    EXPECT_TRUE(r.has_value()) << select << ": " << r.error().message();
    return r.value_or(Lines{});
}

// A file written with a bare connection, as an older program version would have left it.
void make_file(std::filesystem::path const& path, std::string const& batch) {
    // The ASSERT macros return from this helper alone, so the calling test runs on after a failure
    // here.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    auto st = sql::exec(conn, batch);
    // Closed before the batch result is checked, because a failed ASSERT returns at once and would
    // leave the connection open.
    sqlite3_close(conn);
    ASSERT_TRUE(st.has_value()) << st.error().message();
}

// The version 1 schema with one order in it. Here orders has 13 columns and order_files 12; the
// later steps bring both to 15, and the tests below count from these numbers.
constexpr char const* kVersion1 =
    "CREATE TABLE orders (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL,"
    " deleted_at TEXT, size INTEGER NOT NULL DEFAULT 0, total_photos INTEGER,"
    " status TEXT NOT NULL, downloaded_at TEXT, license_id TEXT, license_name TEXT,"
    " carts TEXT NOT NULL DEFAULT '[0]', raw_json TEXT NOT NULL, last_seen_at TEXT NOT NULL);"
    "CREATE INDEX idx_orders_created ON orders(created_at DESC);"
    "CREATE INDEX idx_orders_status ON orders(status);"
    "CREATE TABLE order_files (order_id TEXT NOT NULL, cart INTEGER NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending', zip_path TEXT, extracted_path TEXT,"
    " bytes_total INTEGER, bytes_done INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0, next_retry_at TEXT,"
    " acked INTEGER NOT NULL DEFAULT 0, error TEXT, updated_at TEXT NOT NULL,"
    " PRIMARY KEY (order_id, cart));"
    "CREATE INDEX idx_files_status ON order_files(status);"
    "CREATE TABLE sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE local_meta (order_id TEXT PRIMARY KEY, card_pdf_path TEXT,"
    " card_printed_at TEXT);"
    "INSERT INTO orders(id, name, created_at, status, raw_json, last_seen_at)"
    " VALUES('o1', 'Old', '2025-01-01 00:00:00', 'new', '{}', '2025-01-01 00:00:00');"
    "PRAGMA user_version = 1;";

// Selects migration messages by their fixed Polish text. The tests expect one line for each
// completed step and none for a step that failed.
Lines migration_lines(test::LogCapture const& logs) {
    return logs.matching("Migracja bazy");
}

std::string migration_line(int version) {
    return "[nk_downloader_lib::db::migrations][INFO] Migracja bazy do wersji " +
           std::to_string(version);
}

void expect_migrated_to(Lines const& lines, std::vector<int> const& versions) {
    // Must stop on unequal sizes, since the loop indexes lines by the positions of versions.
    ASSERT_EQ(lines.size(), versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Matched from the end, so whatever the log puts before the module name does not matter.
        EXPECT_TRUE(lines[i].ends_with(migration_line(versions[i]))) << lines[i];
    }
}

TEST(DbOpen, NewFileInAMissingFolderGetsTheWholeSchema) {
    test::TempDir tmp;
    // Neither "a" nor "b" exists yet, so opening has to create both folders.
    auto const path = tmp / "a" / "b" / "nk-downloader.db";
    {
        test::LogCapture logs;
        auto db = Db::open(path);
        ASSERT_TRUE(db.has_value()) << db.error().message();
        expect_migrated_to(migration_lines(logs), {1, 2, 3, 4});

        EXPECT_EQ(query(*db, "PRAGMA user_version"), Lines{"4"});
        // ALTER TABLE appends columns, so in cid order the two that later steps added to orders
        // stand last.
        EXPECT_EQ(query(*db, "SELECT name FROM pragma_table_info('orders') ORDER BY cid"),
                  (Lines{"id", "name", "created_at", "deleted_at", "size", "total_photos", "status",
                         "downloaded_at", "license_id", "license_name", "carts", "raw_json",
                         "last_seen_at", "auto_eligible", "print_eligible"}));
        EXPECT_EQ(query(*db, "SELECT name FROM pragma_table_info('order_files') ORDER BY cid"),
                  (Lines{"order_id", "cart", "status", "zip_path", "extracted_path", "bytes_total",
                         "bytes_done", "attempts", "next_retry_at", "acked", "error", "updated_at",
                         "extracted_dev", "extracted_ino", "placed_files"}));
        // SQLite creates sqlite_autoindex entries by itself for these primary keys; the filter
        // leaves the objects the schema names.
        EXPECT_EQ(
            query(*db,
                  "SELECT type, name FROM sqlite_master WHERE name NOT LIKE "
                  "'sqlite_autoindex%' ORDER BY name"),
            (Lines{"index|idx_files_status", "index|idx_orders_created", "index|idx_orders_status",
                   "table|local_meta", "table|order_files", "table|orders", "table|sync_state"}));
        // Defaults of a bare insert.
        EXPECT_EQ(query(*db,
                        "INSERT INTO orders(id, name, created_at, status, raw_json, "
                        "last_seen_at) VALUES('x', 'n', 'c', 's', '{}', 'l') "
                        "RETURNING size, carts, auto_eligible, print_eligible"),
                  Lines{"0|[0]|0|0"});
    }
    // A fresh capture, started after the first store has closed, so the four earlier messages
    // cannot be mistaken for a second migration.
    test::LogCapture logs;
    auto again = Db::open(path);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(migration_lines(logs).empty());
    // Row x comes from the RETURNING insert above, so that insert was committed and reopening kept
    // it.
    EXPECT_EQ(query(*again, "SELECT id FROM orders"), Lines{"x"});
}

// A store and its WAL files that an earlier run left readable by others are narrowed before
// anything is read from them.
TEST(DbOpen, AStoreLeftOpenToOthersIsNarrowedWithItsWalFiles) {
    test::TempDir tmp;
    auto const path = tmp / "nk-downloader.db";
    make_file(path, kVersion1);
    std::vector<std::filesystem::path> files = {path};
    // Created by hand, because the bare connection leaves no WAL files behind once closed.
    for (char const* suffix : {"-wal", "-shm"}) {
        files.emplace_back(path.string() + suffix);
        test::write_file(files.back(), "");
    }
    for (auto const& file : files) {
        // Set explicitly, as the umask may have narrowed the mode when the files were created.
        std::filesystem::permissions(file, std::filesystem::perms(0666));
    }
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(query(*db, "SELECT id FROM orders"), Lines{"o1"});
    // This has to run while db is open: closing the last connection would remove the WAL files and
    // fail the exists check.
    for (auto const& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600))
            << file;
    }
}

// An earlier store gets the columns it lacks; its rows keep their folders, which they then hold
// by name alone.
TEST(DbOpen, VersionOneFileGetsTheColumnsItLacks) {
    test::TempDir tmp;
    auto const path = tmp / "nk.db";
    make_file(path, std::string(kVersion1) +
                        "INSERT INTO order_files(order_id, cart, status, extracted_path, "
                        "updated_at) VALUES('o1', 0, 'done', '/d/Old', 'x');");
    test::LogCapture logs;
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Step 1 is absent because the file already states version 1.
    expect_migrated_to(migration_lines(logs), {2, 3, 4});
    // Each IS NULL gives 1: migration keeps the folder's name and leaves its device, inode and
    // file list unset.
    EXPECT_EQ(query(*db,
                    "SELECT extracted_path, extracted_dev IS NULL, extracted_ino IS NULL, "
                    "placed_files IS NULL FROM order_files"),
              Lines{"/d/Old|1|1|1"});
    EXPECT_EQ(query(*db, "PRAGMA user_version"), Lines{"4"});
    EXPECT_EQ(query(*db, "SELECT id, name, auto_eligible, print_eligible FROM orders"),
              Lines{"o1|Old|0|0"});
}

TEST(DbOpen, NewerVersionIsLeftUntouched) {
    test::TempDir tmp;
    auto const path = tmp / "nk.db";
    // Version 7 is above the 4 that migration ends at. Opening still succeeds, but no step runs,
    // the number stays and no table is added.
    make_file(path, "CREATE TABLE future(x); PRAGMA user_version = 7;");
    test::LogCapture logs;
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_TRUE(migration_lines(logs).empty());
    EXPECT_EQ(query(*db, "PRAGMA user_version"), Lines{"7"});
    EXPECT_EQ(query(*db, "SELECT name FROM sqlite_master"), Lines{"future"});
}

TEST(DbOpen, AFailingStepCommitsNothingOfItself) {
    test::TempDir tmp;
    auto const path = tmp / "nk.db";
    // A version-1 file that already has the column step 2 adds.
    make_file(path, std::string(kVersion1) +
                        "ALTER TABLE orders ADD COLUMN auto_eligible INTEGER NOT NULL DEFAULT 0;");
    {
        test::LogCapture logs;
        auto db = Db::open(path);
        ASSERT_FALSE(db.has_value());
        EXPECT_TRUE(db.error().is(AppError::Kind::Db));
        EXPECT_NE(db.error().text().find("duplicate column name"), std::string::npos)
            << db.error().text();
        EXPECT_TRUE(migration_lines(logs).empty());
    }
    // Inspected through a bare connection, since Db::open refuses this file and gives no store to
    // query.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    auto const version = test::rows_text(conn, "PRAGMA user_version");
    auto const columns = test::rows_text(conn, "SELECT COUNT(*) FROM pragma_table_info('orders')");
    sqlite3_close(conn);
    EXPECT_EQ(version.value_or(Lines{}), Lines{"1"});
    // The 13 columns of version 1 plus the one added by hand. A count of 15 would mean that
    // print_eligible had been added although the version still says 1.
    EXPECT_EQ(columns.value_or(Lines{}), Lines{"14"});
}

TEST(DbOpen, ConnectionIsInWalModeWithForeignKeys) {
    test::TempDir tmp;
    auto db = Db::open(tmp / "nk.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(query(*db, "PRAGMA journal_mode"), Lines{"wal"});
    // SQLite keeps this setting per connection and not in the file, so each opening has to turn it
    // on.
    EXPECT_EQ(query(*db, "PRAGMA foreign_keys"), Lines{"1"});
    EXPECT_TRUE(std::filesystem::exists(tmp / "nk.db-wal"));
}

// Permission bits would not stop a test run as root, so both failures come from what is on disk: a
// file where a folder is needed, and bytes that are no database.
TEST(DbOpen, FailuresRootCannotOverride) {
    test::TempDir tmp;
    test::write_file(tmp / "blocker", "a regular file where a folder must go");
    auto folder = Db::open(tmp / "blocker" / "nk.db");
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(folder.error().is(AppError::Kind::Io)) << folder.error().debug();

    // Long enough to be read as a header, but without SQLite's signature. An empty file would not
    // do, because SQLite takes it for a new database.
    test::write_file(tmp / "notes.db", std::string(4096, 'x'));
    auto not_db = Db::open(tmp / "notes.db");
    ASSERT_FALSE(not_db.has_value());
    EXPECT_TRUE(not_db.error().is(AppError::Kind::Db)) << not_db.error().debug();
    EXPECT_EQ(not_db.error().text(), "file is not a database");
}

// Each call lends the connection's kept statements, and the store still closes for real (the
// last connection's close removes the WAL file) with statements kept.
TEST(DbCall, KeepsCachedStatementsAcrossCallsAndClosesWithThem) {
    // Declared outside the block, so the folder outlives the store and the last check can still
    // look for the WAL file.
    test::TempDir tmp;
    {
        auto db = Db::open(tmp / "nk.db");
        ASSERT_TRUE(db.has_value()) << db.error().message();
        // How often the statement has run since it was prepared: a kept one counts on, a
        // freshly prepared one starts again (its address alone could be reused).
        auto const runs = [&] {
            return db->call([](sqlite3* conn) -> Result<int> {
                auto stmt = sql::Stmt::prepare_cached(conn, "SELECT value FROM sync_state");
                if (!stmt) return fail(stmt.error());
                if (auto st = stmt->run(); !st) return fail(st.error());
                // The final 0 leaves the counter running; a 1 would reset it, and the second call
                // would report 1 again.
                return sqlite3_stmt_status(stmt->raw(), SQLITE_STMTSTATUS_RUN, 0);
            });
        };
        EXPECT_EQ(runs(), 1);
        EXPECT_EQ(runs(), 2);
        EXPECT_TRUE(std::filesystem::exists(tmp / "nk.db-wal"));
    }
    // sqlite3_close refuses while statements are unfinalized, so the WAL file would remain if the
    // cached statement had not been released first.
    EXPECT_FALSE(std::filesystem::exists(tmp / "nk.db-wal"));
}

TEST(DbCall, AnEscapingFailurePoisonsTheStoreForGood) {
    test::TempDir tmp;
    auto db = Db::open(tmp / "nk.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Taken before the failure, so a refusal through this handle shows that copies share the
    // poisoned state.
    Db const copy = *db;

    // The exception does not leave call; it arrives as an error with a prefix before its text.
    auto failed = db->call([](sqlite3*) -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), AppError::other("blocking task: boom"));

    // Both later callbacks set this flag, so it shows whether a refused call ran its work anyway.
    bool ran = false;
    auto const poisoned = AppError::other("poisoned lock: another task failed inside");
    auto next = copy.call([&](sqlite3*) {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), poisoned);
    auto sync = db->call([&](sqlite3*) -> Status {
        ran = true;
        return {};
    });
    ASSERT_FALSE(sync.has_value());
    EXPECT_EQ(sync.error(), poisoned);
    EXPECT_FALSE(ran);
}

TEST(DbCall, AReturnedErrorComesBackUnchangedAndLeavesTheStoreUsable) {
    test::TempDir tmp;
    auto db = Db::open(tmp / "nk.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();

    // Returning an error is an ordinary outcome, unlike throwing: no prefix is added and the store
    // stays usable. The callback's Result<int> is not nested in another Result, while the plain 42
    // below gets wrapped in one.
    auto err = db->call([](sqlite3*) -> Result<int> { return fail(AppError::other("nope")); });
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), AppError::other("nope"));

    // A database error from a repository call travels the same way.
    auto bad = db->call([](sqlite3* c) { return sql::exec(c, "SELECT * FROM missing"); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is(AppError::Kind::Db));

    auto ok = db->call([](sqlite3*) { return 42; });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
    EXPECT_FALSE(db->poisoned());
}

}  // namespace
}  // namespace nk::db
