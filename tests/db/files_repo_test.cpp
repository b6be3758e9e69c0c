/*
 * Runs the order_files repository functions on an in-memory store and reads the rows back to see
 * what was written and what was left alone. A typical test inserts rows with add_row, calls one
 * function on the fixture's connection and compares columns as text through row. A row is
 * identified by order and cart, and its status guards some writes: transition, finish_unpacking
 * and claim_folder refuse with false, while set_error writes whatever the state is. Neighbouring
 * rows and old updated_at stamps reveal writes that reach too far. Tests that insert the same keys
 * again empty the table before each case.
 */
#include "db/files_repo.hpp"

#include <gtest/gtest.h>

#include "support/memory_store.hpp"
#include "support/sql_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace nk::db {
namespace {

// Far in the past, so a stamp of the current time differs from it. A recent value could fall in
// the same second as the write and hide it.
constexpr char const* kOld = "2000-01-01 00:00:00";

// One in-memory store at the current schema.
class FilesRepo : public test::MemoryStore {
  protected:
    // A row with an old updated_at, so that a write shows in it.
    void add_row(std::string const& order, std::int64_t cart, std::string const& status,
                 std::string const& extra_cols = "", std::string const& extra_vals = "") {
        // The extra texts are pasted in as SQL, so each must begin with a comma and text values
        // need their own quotes. For example, ", zip_path" with ", '/d/a.zip'" adds one more
        // column after updated_at and its value after the old stamp. Both lists must have the same
        // length.
        exec(fmt::format(
            "INSERT INTO order_files(order_id, cart, status, updated_at{}) VALUES('{}', {}, '{}', "
            "'{}'{})",
            extra_cols, order, cart, status, kOld, extra_vals));
    }

    // Columns of one row as text ("NULL" for NULL), joined with "|".
    std::string row(std::string const& order, std::int64_t cart, std::string const& cols) {
        // Column names cannot be bound as parameters, so cols is pasted into the statement, while
        // the key is bound. That also lets cols hold several names, such as "status, error".
        auto stmt = sql::Stmt::prepare(
            conn,
            fmt::format("SELECT {} FROM order_files WHERE order_id = ?1 AND cart = ?2", cols));
        EXPECT_TRUE(stmt.has_value());
        EXPECT_TRUE(stmt->bind(1, std::string_view(order)).has_value());
        EXPECT_TRUE(stmt->bind(2, cart).has_value());
        auto r = stmt->step();
        // A failed step and a missing row both give this marker, which matches no expected text
        // and so fails the comparison.
        if (!r || !*r) return "<no row>";
        return test::row_text(*stmt);
    }

    std::string updated_at(std::string const& order, std::int64_t cart) {
        return row(order, cart, "updated_at");
    }
};

// One attempted move: the row starts in stored, from lists the states it may leave, and changed is
// the answer transition should give. The views point at string literals, which outlive the cases.
struct TransitionCase {
    char const* name;
    std::string stored;
    std::vector<std::string_view> from;
    std::string_view to;
    bool changed;
};

TEST_F(FilesRepo, TransitionChangesOnlyFromAllowedStatesAndKeepsTheRestOfTheRow) {
    std::vector<TransitionCase> const cases = {
        {"single allowed source", "queued", {"queued"}, "downloading", true},
        {"one of several sources",
         "failed_retryable",
         {"pending", "failed_retryable"},
         "queued",
         true},
        {"state not in the list", "done", {"queued", "downloading"}, "downloading", false},
        {"empty list", "queued", {}, "downloading", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Order and cart form the primary key, so the rows of the previous case must go before the
        // same keys are inserted again.
        exec("DELETE FROM order_files");
        // These columns are filled so that a transition which cleared or reset one of them would
        // show in the comparison below.
        add_row("o1", 0, c.stored, ", error, next_retry_at, attempts, bytes_done, bytes_total",
                ", 'boom', '2030-01-01 00:00:00', 2, 10, 20");
        add_row("o1", 1, c.stored);

        auto r = files_repo::transition(conn, "o1", 0, c.from, c.to);
        // A refused move is a successful call with the value false; an error is kept for a failing
        // database. The empty source list is such a refusal too and must not turn into an SQL
        // error.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.changed);
        auto const expected_state = c.changed ? std::string(c.to) : c.stored;
        EXPECT_EQ(row("o1", 0, "status, error, next_retry_at, attempts, bytes_done, bytes_total"),
                  expected_state + "|boom|2030-01-01 00:00:00|2|10|20");
        // The stamp moves exactly when the state does, so a refused transition leaves no trace in
        // the row.
        EXPECT_EQ(updated_at("o1", 0) != kOld, c.changed);
        // The other cart of the same order is not touched.
        EXPECT_EQ(row("o1", 1, "status, updated_at"), c.stored + "|" + kOld);
    }
}

TEST_F(FilesRepo, TransitionOfAMissingRowIsFalse) {
    auto r = files_repo::transition(conn, "nope", 0, {"queued"}, "downloading");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
}

// The first call moves the row from queued to downloading. The second finds downloading, which is
// not in its source list, and gets false, so a caller can take true as having won the job.
TEST_F(FilesRepo, OnlyTheFirstOfTwoClaimsWins) {
    add_row("o1", 0, "queued");
    auto first =
        files_repo::transition(conn, "o1", 0, {files_repo::kQueued}, files_repo::kDownloading);
    auto second =
        files_repo::transition(conn, "o1", 0, {files_repo::kQueued}, files_repo::kDownloading);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
}

// Here nullopt stands for an absent text, which set_error writes as NULL.
struct SetErrorCase {
    char const* name;
    bool counts;
    std::optional<std::string> error;
    std::optional<std::string> retry;
    std::string expected;  // status|error|next_retry_at|attempts
};

// Each row starts with 3 attempts, an old error and an old retry time. With counts set the
// expected number is 4, without it 3; in both cases the old texts are replaced, and an absent one
// becomes NULL instead of keeping the old value.
TEST_F(FilesRepo, SetErrorChangesStateUnconditionallyAndCountsAttemptsOnlyWhenAsked) {
    std::vector<SetErrorCase> const cases = {
        {"counted", true, "Timeout", "2030-01-01 10:00:00",
         "failed_retryable|Timeout|2030-01-01 10:00:00|4"},
        {"not counted", false, "Sesja", std::nullopt, "failed_retryable|Sesja|NULL|3"},
        {"absent texts clear the columns", true, std::nullopt, std::nullopt,
         "failed_retryable|NULL|NULL|4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM order_files");
        // "done" is not a source any guard would allow: set_error does not look.
        add_row("o1", 0, "done", ", error, next_retry_at, attempts",
                ", 'old', '2029-01-01 00:00:00', 3");
        add_row("o1", 1, "done");
        ASSERT_TRUE(files_repo::set_error(conn, "o1", 0, files_repo::kFailedRetryable, c.error,
                                          c.retry, c.counts)
                        .has_value());
        EXPECT_EQ(row("o1", 0, "status, error, next_retry_at, attempts"), c.expected);
        EXPECT_NE(updated_at("o1", 0), kOld);
        // Cart 1 has the same order and state, so a write that matched on the order alone would
        // show here.
        EXPECT_EQ(row("o1", 1, "status, updated_at"), std::string("done|") + kOld);
    }
}

// Absent means "keep" here, the opposite of set_error, where an absent text clears its column.
struct SetPathsCase {
    char const* name;
    std::optional<std::string> zip;
    std::optional<std::string> extracted;
    std::string expected;  // zip_path|extracted_path
};

TEST_F(FilesRepo, SetPathsReplacesGivenPathsAndKeepsAbsentOnes) {
    std::vector<SetPathsCase> const cases = {
        {"both absent", std::nullopt, std::nullopt, "/d/a.zip|/d/a"},
        {"only extracted", std::nullopt, "/d/new", "/d/a.zip|/d/new"},
        {"both given", "/e/b.zip", "/e/b", "/e/b.zip|/e/b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM order_files");
        add_row("o1", 0, "extracting", ", zip_path, extracted_path", ", '/d/a.zip', '/d/a'");
        ASSERT_TRUE(files_repo::set_paths(conn, "o1", 0, c.zip, c.extracted).has_value());
        EXPECT_EQ(row("o1", 0, "zip_path, extracted_path, status"), c.expected + "|extracting");
        // The stamp moves even when both paths are absent, so the call writes the row although no
        // path changes.
        EXPECT_NE(updated_at("o1", 0), kOld);
    }
}

// After a claim one row alone holds the archive path. Both rows of order a lose it although their
// states differ, so the state of the earlier holder plays no part. Row c holds another path and
// keeps its value and its stamp.
TEST_F(FilesRepo, ClaimingAnArchivePathMakesEveryOtherRowForgetIt) {
    add_row("a", 0, "failed", ", zip_path", ", '/d/shared.zip'");
    add_row("a", 1, "done", ", zip_path", ", '/d/shared.zip'");
    add_row("c", 0, "done", ", zip_path", ", '/d/other.zip'");
    add_row("b", 0, "downloading");
    ASSERT_TRUE(files_repo::claim_zip_path(conn, "b", 0, "/d/shared.zip").has_value());
    EXPECT_EQ(row("b", 0, "zip_path"), "/d/shared.zip");
    EXPECT_EQ(row("a", 0, "zip_path"), "NULL");
    EXPECT_EQ(row("a", 1, "zip_path"), "NULL");
    EXPECT_NE(updated_at("a", 0), kOld);
    EXPECT_EQ(row("c", 0, "zip_path"), "/d/other.zip");
    EXPECT_EQ(updated_at("c", 0), kOld);
    // Claimed again by its owner: nothing else changes.
    ASSERT_TRUE(files_repo::claim_zip_path(conn, "b", 0, "/d/shared.zip").has_value());
    EXPECT_EQ(row("b", 0, "zip_path"), "/d/shared.zip");
}

// The "done" write of an unpacking: only from "extracting", with the folder, and without the
// error an earlier attempt left.
TEST_F(FilesRepo, FinishingAnUnpackingStoresItsFolderAndClearsTheError) {
    // With queued and canceled the row has left the unpacking state, so a late finish must not
    // write "done" over it. The call then returns false, and the old folder and error stay.
    for (std::string const state : {"extracting", "queued", "canceled"}) {
        SCOPED_TRACE(state);
        exec("DELETE FROM order_files");
        add_row("o1", 0, state, ", extracted_path, error",
                ", '/d/stary', 'Błąd pliku: pełny dysk'");
        auto const changed = files_repo::finish_unpacking(conn, "o1", 0, "/d/nowy");
        ASSERT_TRUE(changed.has_value());
        EXPECT_EQ(*changed, state == "extracting");
        EXPECT_EQ(row("o1", 0, "status, extracted_path, error"),
                  state == "extracting" ? "done|/d/nowy|NULL"
                                        : state + "|/d/stary|Błąd pliku: pełny dysk");
    }
}

// Rows holding a folder, with the folder they placed their files in once they did (rows of
// an earlier store hold the name alone). A device or inode above the signed range comes back
// whole.
TEST_F(FilesRepo, FolderHoldersAreTheRowsWithAnExtractedPath) {
    // SQLite integers are signed 64-bit, so a large inode is stored as a negative number. The
    // stored -2 has to come back as 2^64 - 2, which is 18446744073709551614.
    add_row("a", 0, "done", ", extracted_path, extracted_dev, extracted_ino",
            ", '/d/wspolny', 2049, -2");
    // The same folder as a/0 but without device and inode: both rows are listed, and this one has
    // an empty id, printed as "-".
    add_row("a", 1, "extract_failed", ", extracted_path", ", '/d/wspolny'");
    add_row("b", 0, "done", ", extracted_path, extracted_dev, extracted_ino",
            ", '/d/wspolny (2)', 2049, 77");
    // Has no extracted path, so it must be missing from the result.
    add_row("c", 0, "queued");
    auto const holders = files_repo::folder_holders(conn);
    ASSERT_TRUE(holders.has_value());
    std::vector<std::string> got;
    for (auto const& h : *holders) {
        got.push_back(fmt::format("{}/{} {} {}", h.key.order_id, h.key.cart, h.path,
                                  h.id ? fmt::format("{}:{}", h.id->dev, h.id->ino) : "-"));
    }
    // Sorted here so that the check does not depend on the order in which the rows are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a/0 /d/wspolny 2049:18446744073709551614",
                                             "a/1 /d/wspolny -", "b/0 /d/wspolny (2) 2049:77"}));
}

// A row claims a folder and its files only while it unpacks; the files come back as stored,
// bytes that are not UTF-8 included.
TEST_F(FilesRepo, AFolderIsClaimedOnlyByAnUnpackingRow) {
    // Each name ends with a NUL byte. These are appended as single characters, because a literal
    // with a NUL inside would be cut there when turned into a string.
    std::string const placed = std::string("IMG_1.jpg") + '\0' + "sub/z\xff.jpg" + '\0';
    for (std::string const state : {"extracting", "done"}) {
        SCOPED_TRACE(state);
        exec("DELETE FROM order_files");
        add_row("o1", 0, state, ", extracted_path", ", '/d/stary'");
        // The inode is the largest unsigned 64-bit value, 2^64 - 1, which the row check below
        // expects to be stored as -1.
        auto const claimed = files_repo::claim_folder(conn, "o1", 0, "/d/nowy",
                                                      {2049, 18446744073709551615u}, placed);
        ASSERT_TRUE(claimed.has_value());
        EXPECT_EQ(*claimed, state == "extracting");
        auto const files = files_repo::placed_files(conn, "o1", 0);
        ASSERT_TRUE(files.has_value());
        // A refused claim leaves the list NULL, which reads back as nullopt. Folder, ids and list
        // are thus written together or not at all.
        EXPECT_EQ(*files,
                  state == "extracting" ? std::optional<std::string>(placed) : std::nullopt);
        EXPECT_EQ(row("o1", 0, "extracted_path, extracted_dev, extracted_ino"),
                  state == "extracting" ? "/d/nowy|2049|-1" : "/d/stary|NULL|NULL");
    }
    // An order without a row gives the same empty answer as a row without a list, and neither is
    // an error.
    auto const none = files_repo::placed_files(conn, "nikt", 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
}

TEST_F(FilesRepo, IsInTellsWhetherTheRowIsStillInOneOfTheGivenStates) {
    struct Case {
        char const* name;
        std::string order;
        std::vector<std::string_view> states;
        bool in;
    };
    add_row("o1", 0, "extracting");
    add_row("o1", 1, "canceled");
    std::vector<Case> const cases = {
        {"the one state", "o1", {files_repo::kExtracting}, true},
        {"one of several",
         "o1",
         {files_repo::kDownloading, files_repo::kDownloaded, files_repo::kExtracting},
         true},
        {"taken from the job", "o1", {files_repo::kDownloading, files_repo::kDownloaded}, false},
        {"no row", "o2", {files_repo::kExtracting}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const in = files_repo::is_in(conn, c.order, 0, c.states);
        ASSERT_TRUE(in.has_value()) << in.error().message();
        EXPECT_EQ(*in, c.in);
    }
    // Falls back to true, so a failed call cannot pass for the expected false.
    EXPECT_EQ(files_repo::is_in(conn, "o1", 1, {files_repo::kExtracting}).value_or(true), false);
    // A state that is not text is an error, not a mismatch.
    exec("UPDATE order_files SET status = X'41' WHERE cart = 1");
    EXPECT_FALSE(files_repo::is_in(conn, "o1", 1, {files_repo::kCanceled}).has_value());
}

// The row keeps its state and its extracted folder; the archive path alone becomes NULL. Cart 1 of
// the same order keeps its path and its stamp.
TEST_F(FilesRepo, ForgettingTheArchivePathClearsItsRowOnly) {
    add_row("o1", 0, "extract_failed", ", zip_path, extracted_path", ", '/d/a.zip', '/d/a'");
    add_row("o1", 1, "done", ", zip_path", ", '/d/b.zip'");
    ASSERT_TRUE(files_repo::forget_zip_path(conn, "o1", 0).has_value());
    EXPECT_EQ(row("o1", 0, "zip_path, extracted_path, status"), "NULL|/d/a|extract_failed");
    EXPECT_NE(updated_at("o1", 0), kOld);
    EXPECT_EQ(row("o1", 1, "zip_path"), "/d/b.zip");
    EXPECT_EQ(updated_at("o1", 1), kOld);
}

TEST_F(FilesRepo, ProgressAndAckWriteTheirColumnsOfTheirRowOnly) {
    // The total of 99 is there to be overwritten: set_progress with no total writes NULL and does
    // not keep the earlier number, unlike the absent paths of set_paths.
    add_row("o1", 0, "downloading", ", bytes_total", ", 99");
    add_row("o1", 1, "downloading");
    add_row("o2", 0, "downloading");

    ASSERT_TRUE(files_repo::set_progress(conn, "o1", 0, 512, std::nullopt).has_value());
    EXPECT_EQ(row("o1", 0, "bytes_done, bytes_total"), "512|NULL");
    EXPECT_NE(updated_at("o1", 0), kOld);
    ASSERT_TRUE(files_repo::set_progress(conn, "o1", 0, 1024, 2048).has_value());
    EXPECT_EQ(row("o1", 0, "bytes_done, bytes_total"), "1024|2048");

    ASSERT_TRUE(files_repo::set_acked(conn, "o1", 1).has_value());
    EXPECT_EQ(row("o1", 1, "acked"), "1");
    EXPECT_NE(updated_at("o1", 1), kOld);

    // This row has the same cart number as the one that made progress, so a write that matched on
    // the cart alone would show here.
    EXPECT_EQ(row("o2", 0, "bytes_done, acked, updated_at"), std::string("0|0|") + kOld);
    // A key that matches nothing is no error.
    EXPECT_TRUE(files_repo::set_acked(conn, "missing", 0).has_value());
}

TEST_F(FilesRepo, OutsideTextsAreValuesNotSql) {
    add_row("o1", 0, "queued");
    // Pasted into a statement, this text would end its own quotes and add a condition that is true
    // for other orders. Bound as a value it is just an order id that no row has, so o1 stays
    // queued with 0 attempts.
    std::string const hostile = "x' OR '1'='1";
    auto r = files_repo::transition(conn, hostile, 0, {"queued"}, "canceled");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    ASSERT_TRUE(
        files_repo::set_error(conn, hostile, 0, "canceled", hostile, hostile, true).has_value());
    EXPECT_EQ(row("o1", 0, "status, attempts"), "queued|0");
}

// One row before the repair and the state it should have afterwards, with automatic unpacking off
// and on. The extra texts follow add_row's rule of a leading comma, or are empty.
struct RecoverCase {
    std::string order;
    std::string status;
    std::string extra_cols;
    std::string extra_vals;
    std::string after_without_extract;
    std::string after_with_extract;
};

// A cut download goes back to queued and a cut unpacking becomes extract_failed under either
// setting. With automatic unpacking, a downloaded row is queued again if it has an archive path,
// acked equal to 1 and no extracted folder. The cases unacked, nozip, unpacked and acked2 each
// break one of these conditions and stay as they are.
TEST_F(FilesRepo, StartUpRepairRequeuesCutDownloadsAndUnextractedArchivesWithAutoExtract) {
    std::vector<RecoverCase> const cases = {
        {"dl", "downloading", "", "", "queued", "queued"},
        {"ex", "extracting", "", "", "extract_failed", "extract_failed"},
        {"ok", "downloaded", ", zip_path, acked", ", '/d/a.zip', 1", "downloaded", "queued"},
        {"unacked", "downloaded", ", zip_path, acked", ", '/d/a.zip', 0", "downloaded",
         "downloaded"},
        {"nozip", "downloaded", ", acked", ", 1", "downloaded", "downloaded"},
        {"unpacked", "downloaded", ", zip_path, acked, extracted_path", ", '/d/a.zip', 1, '/d/a'",
         "downloaded", "downloaded"},
        {"acked2", "downloaded", ", zip_path, acked", ", '/d/a.zip', 2", "downloaded",
         "downloaded"},
        {"q", "queued", "", "", "queued", "queued"},
        {"done", "done", "", "", "done", "done"},
        {"fail", "failed_retryable", "", "", "failed_retryable", "failed_retryable"},
    };
    for (bool const auto_extract : {false, true}) {
        SCOPED_TRACE(auto_extract ? "autoExtract on" : "autoExtract off");
        exec("DELETE FROM order_files");
        for (auto const& c : cases) {
            // Attempts, error and byte count are set on each row to show that the repair changes
            // the state and leaves them alone, even for a requeued download.
            add_row(c.order, 0, c.status, c.extra_cols + ", attempts, error, bytes_done",
                    c.extra_vals + ", 2, 'e', 7");
        }
        ASSERT_TRUE(files_repo::recover_interrupted(conn, auto_extract).has_value());
        for (auto const& c : cases) {
            auto const& want = auto_extract ? c.after_with_extract : c.after_without_extract;
            EXPECT_EQ(row(c.order, 0, "status, attempts, error, bytes_done"), want + "|2|e|7")
                << c.order;
            // A row whose state stays the same must keep its old stamp too, so the repair may not
            // rewrite rows it has nothing to do for.
            EXPECT_EQ(updated_at(c.order, 0) != kOld, want != c.status) << c.order;
        }
    }
}

TEST_F(FilesRepo, FilesForOrderListsCartsAscendingAndWritesEveryKey) {
    // Inserted in the order 2, 0, 1, so the ascending result below cannot come from insertion
    // order. The acked value 2 reads as true here, although the start-up repair accepts just 1.
    add_row("o1", 2, "done", ", acked, bytes_total, zip_path, extracted_path",
            ", 2, 100, '/d/o1_2.zip', '/d/o1_2'");
    add_row("o1", 0, "pending");
    add_row("o1", 1, "failed_terminal", ", error, next_retry_at, attempts",
            ", 'Gone', '2030-01-01 00:00:00', 5");
    add_row("o2", 0, "queued");

    auto files = files_repo::files_for_order(conn, "o1");
    ASSERT_TRUE(files.has_value()) << files.error().message();
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].cart, 0);
    EXPECT_EQ((*files)[1].cart, 1);
    EXPECT_EQ((*files)[2].cart, 2);
    EXPECT_TRUE((*files)[2].acked);  // any non-zero value

    // Comparing the dumped text fixes the key order as well as the values, and makes sure that an
    // absent value is written as null instead of being left out.
    EXPECT_EQ((*files)[0].to_json().dump(),
              R"({"orderId":"o1","cart":0,"status":"pending","zipPath":null,"extractedPath":null,)"
              R"("bytesTotal":null,"bytesDone":0,"attempts":0,"nextRetryAt":null,"acked":false,)"
              R"("error":null})");
    EXPECT_EQ((*files)[1].to_json().dump(),
              R"({"orderId":"o1","cart":1,"status":"failed_terminal","zipPath":null,)"
              R"("extractedPath":null,"bytesTotal":null,"bytesDone":0,"attempts":5,)"
              R"("nextRetryAt":"2030-01-01 00:00:00","acked":false,"error":"Gone"})");
    EXPECT_EQ((*files)[2].to_json().dump(),
              R"({"orderId":"o1","cart":2,"status":"done","zipPath":"/d/o1_2.zip",)"
              R"("extractedPath":"/d/o1_2","bytesTotal":100,"bytesDone":0,"attempts":0,)"
              R"("nextRetryAt":null,"acked":true,"error":null})");

    auto none = files_repo::files_for_order(conn, "unknown");
    // An order without files is an empty list and not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(FilesRepo, FilesForOrderFailsWholeOnAnUnreadableRow) {
    add_row("o1", 0, "done");
    // SQLite keeps "lots" as text in the INTEGER column because it cannot be converted. The good
    // row of cart 0 is not returned alone: one unreadable row fails the whole list.
    add_row("o1", 1, "done", ", bytes_done", ", 'lots'");
    auto files = files_repo::files_for_order(conn, "o1");
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(files.error().is(AppError::Kind::Db));
}

struct RowCase {
    char const* name;
    std::string select;  // the eleven columns
    bool ok;
};

// The cases select bare values without a table, so no column type converts them. '0' therefore
// stays text and must be refused, whereas an INTEGER column would have turned it into the number
// 0.
TEST_F(FilesRepo, RowToViewChecksEveryColumnType) {
    // Each bad case changes one value of a readable row, so a failure points at the check for that
    // column.
    std::string const good = "'o', 0, 'done', '/z', '/e', 10, 5, 1, '2030-01-01 00:00:00', 1, 'x'";
    std::vector<RowCase> const cases = {
        {"all set", good, true},
        {"optionals null", "'o', 0, 'done', NULL, NULL, NULL, 5, 1, NULL, 0, NULL", true},
        {"order id null", "NULL, 0, 'done', NULL, NULL, NULL, 5, 1, NULL, 0, NULL", false},
        {"cart as text", "'o', '0', 'done', NULL, NULL, NULL, 5, 1, NULL, 0, NULL", false},
        {"status as integer", "'o', 0, 3, NULL, NULL, NULL, 5, 1, NULL, 0, NULL", false},
        {"zip path as integer", "'o', 0, 'done', 7, NULL, NULL, 5, 1, NULL, 0, NULL", false},
        {"bytes total as real", "'o', 0, 'done', NULL, NULL, 1.5, 5, 1, NULL, 0, NULL", false},
        {"bytes done null", "'o', 0, 'done', NULL, NULL, NULL, NULL, 1, NULL, 0, NULL", false},
        {"acked null", "'o', 0, 'done', NULL, NULL, NULL, 5, 1, NULL, NULL, NULL", false},
        {"acked as text", "'o', 0, 'done', NULL, NULL, NULL, 5, 1, NULL, '1', NULL", false},
        {"error as blob", "'o', 0, 'done', NULL, NULL, NULL, 5, 1, NULL, 0, x'00'", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stmt = sql::Stmt::prepare(conn, "SELECT " + c.select);
        ASSERT_TRUE(stmt.has_value());
        // row_to_view reads the current row, so the statement has to stand on one first.
        ASSERT_TRUE(stmt->step().value_or(false));
        auto view = files_repo::row_to_view(*stmt);
        EXPECT_EQ(view.has_value(), c.ok);
        if (!view) {
            EXPECT_TRUE(view.error().is(AppError::Kind::Db));
        }
    }

    auto stmt = sql::Stmt::prepare(conn, "SELECT " + good);
    ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    auto view = files_repo::row_to_view(*stmt);
    ASSERT_TRUE(view.has_value());
    // The values differ between columns of the same kind, such as 10, 5 and 1 or "/z" and "/e", so
    // two columns read in swapped order would not compare equal.
    files_repo::FileView const expected{
        "o", 0, "done", "/z", "/e", 10, 5, 1, "2030-01-01 00:00:00", true, "x"};
    EXPECT_EQ(*view, expected);
}

}  // namespace
}  // namespace nk::db
