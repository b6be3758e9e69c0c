#include "download/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "db/files_repo.hpp"
#include "db/sqlite.hpp"
#include "download/extract.hpp"
#include "download/folder_check.hpp"
#include "download/queue.hpp"
#include "events.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace nk::download::worker {

namespace files_repo = db::files_repo;
using queue::Inner;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char const* kTarget = "nk_downloader_lib::download::worker";
constexpr auto kProgressEvery = std::chrono::milliseconds(150);
constexpr auto kProgressWriteEvery = std::chrono::seconds(1);
constexpr auto kSpeedWindow = std::chrono::seconds(3);
constexpr int kRenameAttempts = 3;
constexpr int kDeleteAttempts = 3;

auto logger() {
    return platform::log::get(kTarget);
}

// What a job returns when its stop was requested, or when its row was taken from it meanwhile
// (by a cancel or a queue operation); nobody reports it.
AppError aborted() {
    return AppError::other("job aborted");
}

// A job's row write and the event that reports it happen under this turn, and only while the
// job is not stopped. A cancel aborts jobs under the same lock, so it falls wholly before the
// write (which is then skipped) or wholly after the event.
std::optional<std::unique_lock<std::mutex>> write_turn(Inner& state, std::stop_token const& stop,
                                                       std::string_view moment) {
    if (state.before_job_write) state.before_job_write(moment);
    std::unique_lock turn(state.job_writes_mu);
    if (stop.stop_requested()) return std::nullopt;
    return turn;
}

// The row's state; nothing when there is no row.
Result<std::optional<std::string>> row_state(sqlite3* conn, std::string const& order_id,
                                             std::int64_t cart) {
    auto stmt = db::sql::Stmt::prepare(
        conn, "SELECT status FROM order_files WHERE order_id = ?1 AND cart = ?2");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    if (auto st = stmt->bind(2, cart); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    auto status = stmt->text(0);
    if (!status) return fail(status.error());
    return std::optional<std::string>(std::move(*status));
}

// Whether the row is still in one of the states its job gave it.
Result<bool> row_still_in(sqlite3* conn, std::string const& order_id, std::int64_t cart,
                          std::vector<std::string_view> const& states) {
    auto now = row_state(conn, order_id, cart);
    if (!now) return fail(now.error());
    return *now && std::find(states.begin(), states.end(), **now) != states.end();
}

Status forget_zip_path(sqlite3* conn, std::string const& order_id, std::int64_t cart) {
    auto stmt = db::sql::Stmt::prepare(conn,
                                       "UPDATE order_files SET zip_path = NULL, updated_at = ?1 "
                                       "WHERE order_id = ?2 AND cart = ?3");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, db::now_utc()); !st) return st;
    if (auto st = stmt->bind(2, order_id); !st) return st;
    if (auto st = stmt->bind(3, cart); !st) return st;
    return stmt->run();
}

// Waits `d` unless a stop is requested first; false when stopped.
bool pause_for(std::chrono::milliseconds d, std::stop_token const& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

std::string path_text(std::filesystem::path const& p) {
    return json::sanitize_utf8(p.native());
}

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// Holds an archive path for one job; another job for the same path waits its turn.
class PathLease {
  public:
    PathLease(Inner& state, std::string path) : state_(state), path_(std::move(path)) {}
    PathLease(PathLease const&) = delete;
    PathLease& operator=(PathLease const&) = delete;
    ~PathLease() {
        if (!held_) return;
        {
            std::lock_guard lock(state_.paths_mu);
            state_.busy_paths.erase(path_);
        }
        state_.paths_cv.notify_all();
    }

    // False when the stop came first.
    bool acquire(std::stop_token const& stop) {
        std::unique_lock lock(state_.paths_mu);
        state_.paths_cv.wait(lock, stop, [&] { return !state_.busy_paths.contains(path_); });
        if (stop.stop_requested()) return false;
        state_.busy_paths.insert(path_);
        held_ = true;
        return true;
    }

  private:
    Inner& state_;
    std::string path_;
    bool held_ = false;
};

class Fd {
  public:
    Fd() = default;
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t const n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::io(errno_text(errno)));
        if (n == 0) return fail(AppError::io("write accepted no bytes"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::int64_t speed_bps(std::int64_t window_bytes, Clock::duration since_window) {
    double const secs = std::max(0.05, std::chrono::duration<double>(since_window).count());
    double const speed = static_cast<double>(window_bytes) / secs;
    if (!(speed < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(speed);
}

std::string replace_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// A failed check or unpacking is recorded on the row (still in `job_state`) and reported, not
// returned: the job's failure handling must not retry it. An archive that cannot be read is
// deleted and forgotten, so that a retry downloads it afresh.
Status record_extract_failure(Inner& state, std::string const& order_id, std::int64_t cart,
                              std::string const& message, std::string_view job_state,
                              std::filesystem::path const* unreadable_zip,
                              std::stop_token const& stop) {
    auto turn = write_turn(state, stop, "extract_failed");
    if (!turn) return fail(aborted());
    auto recorded = state.db.call([&](sqlite3* conn) -> Result<bool> {
        auto ours = row_still_in(conn, order_id, cart, {job_state});
        if (!ours || !*ours) return ours;
        return db::sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Result<bool> {
            if (auto st = files_repo::set_error(conn, order_id, cart, files_repo::kExtractFailed,
                                                message, std::nullopt, false);
                !st) {
                return fail(st.error());
            }
            if (unreadable_zip != nullptr) {
                if (auto st = forget_zip_path(conn, order_id, cart); !st) return fail(st.error());
            }
            return true;
        });
    });
    if (!recorded) return fail(recorded.error());
    if (!*recorded) return fail(aborted());
    if (unreadable_zip != nullptr) {
        std::error_code ec;
        std::filesystem::remove(*unreadable_zip, ec);
        if (ec)
            logger()->warn("Nie udało się usunąć ZIP {}: {}", unreadable_zip->string(),
                           ec.message());
    }
    events::emit(state.app, "download-failed",
                 events::DownloadFailed{order_id, cart, "extract", std::nullopt, message});
    return {};
}

}  // namespace

// ---- Names ----

std::string safe_component(std::string_view text) {
    std::string name = extract::sanitize_component(text);
    bool const plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain) return "zamowienie";
    return not_own_name(std::move(name));
}

std::string zip_file_name(OrderBasic const& basic, std::int64_t cart) {
    std::string base;
    if (cart != 0) {
        auto const it = std::find(basic.carts.begin(), basic.carts.end(), cart);
        auto const pos = static_cast<std::size_t>(it - basic.carts.begin());
        if (it != basic.carts.end() && pos < basic.file_names.size()) {
            base = basic.file_names[pos];
        } else {
            base = fmt::format("zip{}-{}.zip", replace_slashes(basic.name), cart);
        }
    } else {
        base = basic.file_name ? *basic.file_name
                               : fmt::format("zip{}.zip", replace_slashes(basic.name));
    }
    return safe_component(base);
}

std::string extraction_folder_name(OrderBasic const& basic, std::int64_t cart) {
    if (basic.carts == std::vector<std::int64_t>{0}) return safe_component(basic.name);
    return safe_component(fmt::format("{}-{}", basic.name, cart));
}

std::string redirect_path(std::string_view order_id, std::int64_t cart) {
    auto const id = api::encode_path_segment(order_id);
    if (cart == 0) return fmt::format("orders/zip/{}", id);
    return fmt::format("orders/zip/{}/{}", id, cart);
}

// ---- Failure handling ----

std::optional<std::chrono::seconds> retry_delay(std::int64_t n) {
    if (n <= 1) return std::chrono::seconds(5);
    if (n == 2) return std::chrono::seconds(15);
    if (n == 3) return std::chrono::seconds(60);
    if (n == 4) return std::chrono::seconds(300);
    return std::nullopt;
}

FailureOutcome classify(AppError const& error, std::int64_t stored_attempts,
                        std::int64_t now_unix) {
    using K = AppError::Kind;
    switch (error.kind()) {
        case K::AuthExpired:
        case K::FolderUnavailable:
            return {std::string(files_repo::kQueued), std::nullopt, false, "network"};
        case K::Throttled: {
            auto const secs = std::min(error.retry_after_secs(), kMaxThrottleSecs);
            return {std::string(files_repo::kThrottled),
                    platform::clock::format_utc(now_unix + static_cast<std::int64_t>(secs)), false,
                    "throttled"};
        }
        case K::Terminal:
            return {std::string(files_repo::kFailedTerminal), std::nullopt, true, "terminal"};
        case K::Api:
        case K::Http:
        case K::Db:
        case K::Io:
        case K::Other:
            break;
    }
    std::int64_t const n = stored_attempts < std::numeric_limits<std::int64_t>::max()
                               ? stored_attempts + 1
                               : stored_attempts;
    auto const delay = retry_delay(n);
    if (!delay) return {std::string(files_repo::kFailedTerminal), std::nullopt, true, "network"};
    return {std::string(files_repo::kFailedRetryable),
            platform::clock::format_utc(now_unix + delay->count()), true, "network"};
}

Result<std::int64_t> current_attempts(Inner& state, std::string const& order_id,
                                      std::int64_t cart) {
    return state.db.call([&](sqlite3* conn) -> Result<std::int64_t> {
        auto rows = files_repo::files_for_order(conn, order_id);
        if (!rows) return fail(rows.error());
        for (auto const& row : *rows) {
            if (row.cart == cart) return row.attempts;
        }
        return 0;
    });
}

void handle_failure(Inner& state, std::string const& order_id, std::int64_t cart, AppError error,
                    std::stop_token stop) {
    std::int64_t stored = 0;
    if (!error.is(AppError::Kind::AuthExpired) && !error.is(AppError::Kind::FolderUnavailable) &&
        !error.is(AppError::Kind::Throttled) && !error.is(AppError::Kind::Terminal)) {
        auto attempts = current_attempts(state, order_id, cart);
        stored = attempts ? *attempts : 0;
    }
    auto const outcome = classify(error, stored, platform::clock::unix_now());
    auto const message = error.message();
    auto turn = write_turn(state, stop, "failure");
    if (!turn) return;
    auto written = state.db.call([&](sqlite3* conn) -> Result<bool> {
        auto ours = row_still_in(
            conn, order_id, cart,
            {files_repo::kDownloading, files_repo::kDownloaded, files_repo::kExtracting});
        if (!ours || !*ours) return ours;
        if (auto st = files_repo::set_error(conn, order_id, cart, outcome.state, message,
                                            outcome.retry_at, outcome.counts_as_attempt);
            !st) {
            return fail(st.error());
        }
        return true;
    });
    // A row taken from the job meanwhile keeps what it was given; a failed write is reported
    // all the same.
    if (written && !*written) return;
    logger()->warn("Pobieranie {}/{}: {} → {}", order_id, cart, message, outcome.state);
    events::emit(state.app, "download-failed",
                 events::DownloadFailed{order_id, cart, outcome.kind, outcome.retry_at, message});
}

// ---- The job ----

void job_task(std::shared_ptr<Inner> state, std::string order_id, std::int64_t cart,
              std::uint64_t job_id, std::stop_token stop) {
    bool const was_aborted = run_job(*state, order_id, cart, stop);
    if (was_aborted || stop.stop_requested()) return;
    {
        std::lock_guard lock(state->jobs_mu);
        auto const it = state->running_jobs.find(queue::JobKey{order_id, cart});
        if (it != state->running_jobs.end() && it->second.id == job_id) {
            state->running_jobs.erase(it);
        }
    }
    state->wake.notify();
    queue::DownloadManager(state).emit_snapshot();
}

bool run_job(Inner& state, std::string const& order_id, std::int64_t cart, std::stop_token stop) {
    auto claimed = state.db.call([&](sqlite3* conn) {
        return files_repo::transition(conn, order_id, cart, {files_repo::kQueued},
                                      files_repo::kDownloading);
    });
    if (stop.stop_requested()) return true;
    if (!claimed || !*claimed) return false;
    events::emit(state.app, "download-started", events::DownloadFileEvent{order_id, cart, {}});
    auto result = execute(state, order_id, cart, stop);
    if (stop.stop_requested()) return true;
    if (!result && result.error() != aborted()) {
        handle_failure(state, order_id, cart, std::move(result.error()), stop);
    }
    return false;
}

Result<std::optional<OrderBasic>> load_order(Inner& state, std::string const& order_id) {
    return state.db.call([&](sqlite3* conn) { return db::orders_repo::get_basic(conn, order_id); });
}

Result<bool> transition(Inner& state, std::string const& order_id, std::int64_t cart,
                        std::vector<std::string_view> const& from, std::string_view to) {
    return state.db.call(
        [&](sqlite3* conn) { return files_repo::transition(conn, order_id, cart, from, to); });
}

Status execute(Inner& state, std::string const& order_id, std::int64_t cart, std::stop_token stop) {
    auto basic = load_order(state, order_id);
    if (stop.stop_requested()) return fail(aborted());
    if (!basic) return fail(basic.error());
    if (!*basic) return fail(AppError::terminal("Zamówienie nie istnieje w lokalnej bazie."));

    auto const settings = state.settings.get();
    if (!settings.download_folder) return fail(AppError::folder_unavailable("nie wybrano folderu"));
    std::filesystem::path const folder(*settings.download_folder);
    std::string const zip_name = zip_file_name(**basic, cart);
    auto const zip_path = folder / zip_name;

    PathLease lease(state, zip_path.lexically_normal().native());
    if (!lease.acquire(stop)) return fail(aborted());

    auto rows =
        state.db.call([&](sqlite3* conn) { return files_repo::files_for_order(conn, order_id); });
    if (stop.stop_requested()) return fail(aborted());
    if (!rows) return fail(rows.error());
    std::optional<files_repo::FileView> row;
    for (auto const& r : *rows) {
        if (r.cart == cart) {
            row = r;
            break;
        }
    }

    std::error_code ec;
    // Only an archive at the path this job works with: after a change of the download folder
    // the stored one lies elsewhere, and this job would go on without it.
    bool const reuse = row && row->zip_path && *row->zip_path == path_text(zip_path) &&
                       row->acked && std::filesystem::is_regular_file(zip_path, ec);
    if (reuse) {
        logger()->info("ZIP {} już na dysku — pomijam pobieranie", zip_name);
    } else {
        auto downloaded = download_zip(state, order_id, folder, zip_path, cart, stop);
        if (stop.stop_requested()) return fail(aborted());
        if (!downloaded) return fail(downloaded.error());
    }

    {
        auto turn = write_turn(state, stop, "downloaded");
        if (!turn) return fail(aborted());
        auto marked =
            transition(state, order_id, cart, {files_repo::kDownloading}, files_repo::kDownloaded);
        if (!marked) return fail(marked.error());
        if (!*marked) return fail(aborted());
        events::emit(state.app, "download-completed",
                     events::DownloadFileEvent{order_id, cart, path_text(zip_path)});
    }

    if (!row || !row->acked) {
        (void)ack_downloaded(state, order_id, cart);
        if (stop.stop_requested()) return fail(aborted());
    }

    if (settings.auto_extract) {
        return run_extract(state, order_id, cart, zip_path, folder, **basic,
                           settings.delete_zip_after_extract, stop);
    }

    Status checked;
    bool unreadable = false;
    try {
        checked = extract::validate_zip(zip_path, &unreadable);
    } catch (std::exception const& e) {
        return fail(AppError::other(fmt::format("blocking task: {}", e.what())));
    }
    if (stop.stop_requested()) return fail(aborted());
    if (checked) return {};
    return record_extract_failure(state, order_id, cart, checked.error().message(),
                                  files_repo::kDownloaded, unreadable ? &zip_path : nullptr, stop);
}

bool ack_downloaded(Inner& state, std::string const& order_id, std::int64_t cart) {
    nlohmann::json body = nlohmann::json::object();
    body["paloma_order_id"] = order_id;
    body["cart"] = fmt::format("{}", cart);
    auto reply = state.api->post_json("orders/downloaded", body);
    if (!reply) {
        logger()->warn("Ack orders/downloaded {}/{}: {} — ponowię później", order_id, cart,
                       reply.error().message());
        return false;
    }
    if (reply->is_object()) {
        auto const it = reply->find("status");
        if (it != reply->end() && it->is_boolean() && !it->get<bool>()) {
            logger()->warn("Ack orders/downloaded {}/{}: serwer odpowiedział status=false",
                           order_id, cart);
            return false;
        }
    }
    (void)state.db.call([&](sqlite3* conn) { return files_repo::set_acked(conn, order_id, cart); });
    return true;
}

Status run_extract(Inner& state, std::string const& order_id, std::int64_t cart,
                   std::filesystem::path const& zip_path,
                   std::filesystem::path const& download_folder, OrderBasic const& basic,
                   bool delete_after, std::stop_token stop) {
    {
        auto turn = write_turn(state, stop, "extracting");
        if (!turn) return fail(aborted());
        auto moved =
            transition(state, order_id, cart, {files_repo::kDownloaded}, files_repo::kExtracting);
        if (!moved) return fail(moved.error());
        if (!*moved) return fail(aborted());
        events::emit(state.app, "extract-started", events::DownloadFileEvent{order_id, cart, {}});
    }

    auto const folder_name = extraction_folder_name(basic, cart);
    Result<std::filesystem::path> unpacked;
    bool unreadable = false;
    try {
        unpacked = extract::extract_zip(zip_path, download_folder, folder_name, &unreadable);
    } catch (std::exception const& e) {
        return fail(AppError::other(fmt::format("blocking task: {}", e.what())));
    }
    if (stop.stop_requested()) return fail(aborted());
    if (!unpacked) {
        return record_extract_failure(state, order_id, cart, unpacked.error().message(),
                                      files_repo::kExtracting, unreadable ? &zip_path : nullptr,
                                      stop);
    }

    auto const extracted = path_text(*unpacked);
    {
        auto turn = write_turn(state, stop, "done");
        if (!turn) return fail(aborted());
        auto stored = state.db.call([&](sqlite3* conn) -> Result<bool> {
            auto ours = row_still_in(conn, order_id, cart, {files_repo::kExtracting});
            if (!ours || !*ours) return ours;
            if (auto st = files_repo::set_paths(conn, order_id, cart, std::nullopt, extracted);
                !st) {
                return fail(st.error());
            }
            return files_repo::transition(conn, order_id, cart, {files_repo::kExtracting},
                                          files_repo::kDone);
        });
        if (!stored) return fail(stored.error());
        if (!*stored) return fail(aborted());
        events::emit(state.app, "extract-completed",
                     events::DownloadFileEvent{order_id, cart, extracted});
    }

    if (delete_after) {
        for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
            std::error_code ec;
            if (std::filesystem::remove(zip_path, ec) && !ec) break;
            if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
            if (attempt == kDeleteAttempts) {
                logger()->warn("Nie udało się usunąć ZIP {}: {}", zip_path.string(), ec.message());
                break;
            }
            if (!pause_for(state.timings.delete_wait, stop)) return fail(aborted());
        }
    }
    return {};
}

// ---- Archive download ----

Status download_zip(Inner& state, std::string const& order_id,
                    std::filesystem::path const& download_folder,
                    std::filesystem::path const& zip_path, std::int64_t cart,
                    std::stop_token stop) {
    auto location = state.api->get_redirect_location(redirect_path(order_id, cart));
    if (stop.stop_requested()) return fail(aborted());
    if (!location) return fail(location.error());

    auto const partial_dir = download_folder / kPartialDir;
    std::error_code ec;
    std::filesystem::create_directories(partial_dir, ec);
    if (ec) return fail(AppError::io(ec.message()));
    // A link would take the partial file out of the download folder.
    if (std::filesystem::symlink_status(partial_dir, ec).type() !=
        std::filesystem::file_type::directory) {
        return fail(AppError::io(fmt::format("{} nie jest folderem", path_text(partial_dir))));
    }
    auto const partial = partial_dir / (zip_path.filename().native() + ".part");

    Fd file;
    std::optional<AppError> failure;
    std::optional<std::int64_t> declared;
    std::int64_t written = 0;
    std::int64_t window_bytes = 0;
    Clock::time_point last_event{}, last_write{}, window_start{};

    platform::http::StreamCallbacks callbacks;
    callbacks.on_head = [&](platform::http::Head const& head) {
        if (head.status < 200 || head.status > 299) {
            failure = AppError::api(
                fmt::format("Serwer plików zwrócił błąd {} przy pobieraniu.", head.status));
            return false;
        }
        declared = head.content_length;
        auto first = state.db.call([&](sqlite3* conn) {
            return files_repo::set_progress(conn, order_id, cart, 0, declared);
        });
        if (!first) {
            failure = first.error();
            return false;
        }
        int const fd =
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            failure = AppError::io(errno_text(errno));
            return false;
        }
        file.reset(fd);
        last_event = last_write = window_start = Clock::now();
        return true;
    };
    callbacks.on_data = [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        if (auto st = write_all(file.get(), chunk); !st) {
            failure = st.error();
            return false;
        }
        auto const size = static_cast<std::int64_t>(chunk.size());
        written += size;
        window_bytes += size;
        auto const now = Clock::now();
        if (now - last_event >= kProgressEvery && !stop.stop_requested()) {
            events::emit(state.app, "download-progress",
                         events::DownloadProgress{order_id, cart, written, declared,
                                                  speed_bps(window_bytes, now - window_start)});
            last_event = now;
            if (now - window_start >= kSpeedWindow) {
                window_start = now;
                window_bytes = 0;
            }
        }
        if (now - last_write >= kProgressWriteEvery) {
            (void)state.db.call([&](sqlite3* conn) {
                return files_repo::set_progress(conn, order_id, cart, written, declared);
            });
            last_write = Clock::now();
        }
        return true;
    };

    platform::http::Request request;
    request.method = platform::http::Method::Get;
    request.url = *location;
    auto const end = state.api->files_http().stream(request, callbacks, stop);
    if (stop.stop_requested()) return fail(aborted());
    if (failure) return fail(std::move(*failure));
    if (!end) return fail(end.error());
    if (!file.open()) return fail(AppError::http("no response from the file host"));

    if (::fsync(file.get()) != 0) return fail(AppError::io(errno_text(errno)));
    file.close();

    if (declared && written != *declared) {
        (void)::unlink(partial.c_str());
        return fail(AppError::api(fmt::format("Niepełne pobranie ({}/{} B).", written, *declared)));
    }

    std::error_code rename_error;
    bool renamed = false;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        rename_error.clear();
        std::filesystem::rename(partial, zip_path, rename_error);
        if (!rename_error) {
            renamed = true;
            break;
        }
        if (!pause_for(state.timings.rename_wait, stop)) return fail(aborted());
    }
    if (!renamed) {
        (void)::unlink(partial.c_str());
        return fail(AppError::io(rename_error.message()));
    }

    if (stop.stop_requested()) return fail(aborted());
    std::int64_t const total = declared.value_or(written);
    auto const zip_text = path_text(zip_path);
    return state.db.call([&](sqlite3* conn) -> Status {
        return db::sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Status {
            if (auto st = files_repo::set_progress(conn, order_id, cart, written, total); !st) {
                return st;
            }
            return files_repo::claim_zip_path(conn, order_id, cart, zip_text);
        });
    });
}

}  // namespace nk::download::worker
