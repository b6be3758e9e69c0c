#pragma once
// File rows (one archive of one order): the state vocabulary, guarded state changes and the
// generic reads and writes of `order_files`. Every write also sets `updated_at`.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "platform/error.hpp"

namespace nk::db::files_repo {

// File states.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kDownloaded = "downloaded";
inline constexpr std::string_view kExtracting = "extracting";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kThrottled = "throttled";
inline constexpr std::string_view kFailedRetryable = "failed_retryable";
inline constexpr std::string_view kFailedTerminal = "failed_terminal";
inline constexpr std::string_view kExtractFailed = "extract_failed";
inline constexpr std::string_view kCanceled = "canceled";

inline constexpr std::array<std::string_view, 11> kAllStates = {
    kPending,   kQueued,          kDownloading,    kDownloaded,    kExtracting, kDone,
    kThrottled, kFailedRetryable, kFailedTerminal, kExtractFailed, kCanceled};

// One row's key: an order and one of its carts (0: the whole order).
struct FileKey {
    std::string order_id;
    std::int64_t cart = 0;
    friend auto operator<=>(FileKey const&, FileKey const&) = default;
};

// The columns of a FileView, in its field order.
inline constexpr char const* FILE_COLUMNS =
    "order_id, cart, status, zip_path, extracted_path, bytes_total, bytes_done, attempts, "
    "next_retry_at, acked, error";

struct FileView {
    std::string order_id;
    std::int64_t cart = 0;
    std::string status;
    std::optional<std::string> zip_path;
    std::optional<std::string> extracted_path;
    std::optional<std::int64_t> bytes_total;
    std::int64_t bytes_done = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> next_retry_at;
    bool acked = false;
    std::optional<std::string> error;

    // Every key always written, absent values as null.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
    friend bool operator==(FileView const&, FileView const&) = default;
};

// Moves the row to `to` only while its state is one of `from`; true when it changed.
[[nodiscard]] Result<bool> transition(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                      std::vector<std::string_view> const& from,
                                      std::string_view to);

[[nodiscard]] Status set_progress(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                  std::int64_t bytes_done, std::optional<std::int64_t> bytes_total);

// Rows of one order, ascending cart.
[[nodiscard]] Result<std::vector<FileView>> files_for_order(sqlite3* conn,
                                                            std::string_view order_id);
// The same query prepared once, for callers that read the rows of many orders in a row
// (preparing it again for each order costs as much as running it).
[[nodiscard]] Result<sql::Stmt> prepare_files_for_order(sqlite3* conn);
[[nodiscard]] Result<std::vector<FileView>> files_for_order(sql::Stmt& prepared,
                                                            std::string_view order_id);

// Reads the FILE_COLUMNS of the current row of `row`, by position 0 to 10.
[[nodiscard]] Result<FileView> row_to_view(sql::Stmt const& row);

// Start-up repair of rows an earlier run left mid-work.
[[nodiscard]] Status recover_interrupted(sqlite3* conn, bool auto_extract);

// Cancels the waiting and retryable rows of orders the service deleted.
[[nodiscard]] Status cancel_for_deleted_orders(sqlite3* conn);

[[nodiscard]] Status set_acked(sqlite3* conn, std::string_view order_id, std::int64_t cart);

// Unconditional state change with the failure's message and retry time (absent clears them).
[[nodiscard]] Status set_error(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                               std::string_view status, std::optional<std::string> const& error,
                               std::optional<std::string> const& next_retry_at,
                               bool counts_as_attempt);

// The archive at `zip_path` now belongs to (order_id, cart): every other row that recorded
// that path forgets it, so that no one reuses an archive another order's download replaced.
[[nodiscard]] Status claim_zip_path(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                    std::string const& zip_path);

// A downloaded archive is in place: its totals are stored and the row claims `zip_path`, in one
// transaction.
[[nodiscard]] Status store_download(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                    std::int64_t bytes_done, std::int64_t bytes_total,
                                    std::string const& zip_path);

// The row's check or unpacking failed with `message`; with `forget_zip` it no longer records its
// archive either. One transaction.
[[nodiscard]] Status set_extract_failed(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                        std::string const& message, bool forget_zip);

// A folder as the file system knows it, whatever its name: device and inode.
struct FolderId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(FolderId const&, FolderId const&) = default;
};

// A row that holds a folder: its stored extracted path and, once it placed files there, the
// folder it placed them in (absent for rows of a store from before).
struct FolderHolder {
    FileKey key;
    std::string path;
    std::optional<FolderId> id;
};

// Rows that hold an extracted path (their unpacking's folder).
[[nodiscard]] Result<std::vector<FolderHolder>> folder_holders(sqlite3* conn);

// The files (relative paths, each ended by a NUL byte) the row placed in its folder; absent
// when it placed none it knows of.
[[nodiscard]] Result<std::optional<std::string>> placed_files(sqlite3* conn,
                                                              std::string_view order_id,
                                                              std::int64_t cart);

// The row claims the folder at `path` (the folder `id`) and the files `placed` in it (as
// `placed_files` gives them), only while it is "extracting"; true when it did.
[[nodiscard]] Result<bool> claim_folder(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                        std::string const& path, FolderId id,
                                        std::string const& placed);

// The row's unpacking finished into `extracted_path`: "done", with that path and without an
// earlier error, only while it is still "extracting"; true when it changed.
[[nodiscard]] Result<bool> finish_unpacking(sqlite3* conn, std::string_view order_id,
                                            std::int64_t cart, std::string const& extracted_path);

// Whether the row is in one of `states`; false when there is no row.
[[nodiscard]] Result<bool> is_in(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                                 std::vector<std::string_view> const& states);

// The row no longer records an archive (it was deleted).
[[nodiscard]] Status forget_zip_path(sqlite3* conn, std::string_view order_id, std::int64_t cart);

// Absent paths keep the stored ones.
[[nodiscard]] Status set_paths(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                               std::optional<std::string> const& zip_path,
                               std::optional<std::string> const& extracted_path);

}  // namespace nk::db::files_repo
