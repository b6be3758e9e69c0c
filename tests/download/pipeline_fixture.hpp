/*
 * Wires the real store, settings, client and manager to a fake service, so a test can seed rows,
 * drive the manager through its seam and read back rows, events and files. Setup depends on member
 * order: the temporary folder and the service come first, and the settings, client and manager are
 * built from them. Seeding and reading go through the same store handle the manager was given.
 * Failures in the helpers are thrown as exceptions, and the destructor waits for jobs before the
 * members go.
 */
#pragma once
// A download pipeline on loopback for tests: the fake service and file host, a store in a
// temporary folder, settings written to a file there, a signed-in client, a recording emitter
// and a manager without its loop (tests drive passes and jobs themselves).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "config.hpp"
#include "db/db.hpp"
#include "db/files_repo.hpp"
#include "db/sqlite.hpp"
#include "download/queue.hpp"
#include "platform/clock.hpp"
#include "platform/secret_store.hpp"
#include "settings.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::download::testing {

namespace fs = std::filesystem;
using db::files_repo::FileView;
using queue::DownloadManager;

// A one-photo archive.
inline std::string small_zip(std::string const& name = "zdjecie.txt",
                             std::string const& content = "zdjęcie") {
    return test::make_zip({{name, content}});
}

// Unwraps a result or throws with `what` and the error's text. An exception also works in
// constructor initializers and in functions that return a value, where a fatal test assertion
// cannot be used.
template <class T>
T must(Result<T> r, char const* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
    return std::move(*r);
}

// A UTC time text `secs` seconds from now.
inline std::string utc_in(std::int64_t secs) {
    // The clock is read on each call, so two calls with the same offset can differ by a second.
    return platform::clock::format_utc(platform::clock::unix_now() + secs);
}

// One row for the orders table. By default it is a new order made a day ago, neither deleted nor
// downloaded; a test normally sets only the id and the fields it is about.
struct OrderSpec {
    std::string id;
    std::string name = "Kowalska";
    // JSON text stored in the column as it stands, so a test writes "[1, 2]" for two carts.
    std::string carts = "[0]";
    std::string raw_json = "{}";  // file_name / file_names live here
    // Worked out each time a spec is made, so the order's age stays one day whenever the test
    // runs.
    std::string created_at = utc_in(-86400);
    std::optional<std::string> deleted_at;
    std::optional<std::string> downloaded_at;
    std::int64_t size = 1000;
    std::string status = "new";
    std::optional<std::string> license_id = std::string("7");
    int auto_eligible = 1;
};

// One row for the order_files table, by default queued, never tried and not acknowledged. The
// values are inserted unchecked, so a test can set up any state, such as a failed row with four
// attempts.
struct FileSpecRow {
    std::string status = "queued";
    std::optional<std::string> zip_path;
    std::optional<std::string> extracted_path;
    std::int64_t attempts = 0;
    std::optional<std::string> next_retry_at;
    int acked = 0;
    std::optional<std::string> error;
    // A fixed time in the past, so a row stamped with the present time can be told from one left
    // alone.
    std::string updated_at = "2020-01-01 00:00:00";
};

struct PipelineOptions {
    // When false, the folder setting keeps its default, but the folder itself is still created on
    // disk.
    bool with_folder = true;
    bool auto_extract = true;
    bool delete_zip = false;
    std::uint32_t concurrency = 3;
    bool auto_download = false;
    std::vector<std::string> licenses;
    std::chrono::milliseconds stall = std::chrono::seconds(5);
    // When false, the client gets no token pair from the fixture.
    bool signed_in = true;
};

class Pipeline {
  public:
    // Members are built in the order they are declared, not in the order written here.
    // load_settings() reads `tmp` and `downloads`, and make_client() reads `service`, so those
    // three must stay declared before `settings` and `api`.
    explicit Pipeline(PipelineOptions const& options = {})
        : downloads(tmp / "pobrane"),
          emitter(std::make_shared<test::RecordingEmitter>()),
          db(must(db::Db::open(tmp / "data" / "nk-downloader.db"), "open store")),
          settings(load_settings(options)),
          api(make_client(options)),
          manager(DownloadManager::create(emitter, api, db, settings, fast_timings())) {
        // Made after the manager, so creating the manager runs while the configured folder does
        // not exist yet.
        fs::create_directories(downloads);
        if (options.signed_in) {
            // The pair comes from the fake service itself, so the client holds tokens that this
            // service issued.
            auto const pair = service.issue_tokens();
            (void)api->tokens().set_pair(pair.jwt, pair.refresh_token);
        }
    }

    // Runs before any member is destroyed, so jobs get the chance to end while the store, the
    // client and the temporary folder still exist. The wait has the default limit of 60 seconds.
    ~Pipeline() { join_jobs(); }

    // Starts from the default timings and shortens only these four, so tests do not sit through
    // full waits; the others keep their defaults.
    static queue::Timings fast_timings() {
        queue::Timings t;
        t.scheduler_wait = std::chrono::milliseconds(50);
        t.probe_limit = std::chrono::milliseconds(2000);
        t.rename_wait = std::chrono::milliseconds(20);
        t.delete_wait = std::chrono::milliseconds(20);
        return t;
    }

    // The manager's test seam.
    [[nodiscard]] DownloadManager::Seam seam() const { return manager.test_seam(); }

    // Runs SQL straight on the store for states that the row helpers do not cover. On failure the
    // exception carries the SQL text as well as the error.
    void exec(std::string const& batch) const {
        auto st = db.call([&](sqlite3* conn) { return db::sql::exec(conn, batch); });
        if (!st) throw std::runtime_error(fmt::format("{}: {}", batch, st.error().debug()));
    }

    void add_order(OrderSpec const& o) const {
        auto st = db.call([&](sqlite3* conn) -> Status {
            // Parameter 3 appears twice, so last_seen_at gets the same value as created_at. There
            // are therefore eleven bindings for twelve columns, and a new column needs its own
            // number.
            auto stmt = db::sql::Stmt::prepare(
                conn,
                "INSERT INTO orders(id, name, created_at, deleted_at, size, status, "
                "downloaded_at, license_id, carts, raw_json, last_seen_at, auto_eligible) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?11)");
            if (!stmt) return fail(stmt.error());
            (void)stmt->bind(1, o.id);
            (void)stmt->bind(2, o.name);
            (void)stmt->bind(3, o.created_at);
            (void)stmt->bind(4, o.deleted_at);
            (void)stmt->bind(5, o.size);
            (void)stmt->bind(6, o.status);
            (void)stmt->bind(7, o.downloaded_at);
            (void)stmt->bind(8, o.license_id);
            (void)stmt->bind(9, o.carts);
            (void)stmt->bind(10, o.raw_json);
            (void)stmt->bind(11, std::int64_t{o.auto_eligible});
            return stmt->run();
        });
        // The lambda hands its status out through the store call; here it becomes an exception, so
        // a broken seed stops the test at once and not at some later expectation.
        if (!st) throw std::runtime_error(st.error().debug());
    }

    // Adds the row without looking at the order's cart list, so a test can also make a row for a
    // cart the order does not name.
    void add_file(std::string const& order_id, std::int64_t cart, FileSpecRow const& f = {}) const {
        auto st = db.call([&](sqlite3* conn) -> Status {
            auto stmt = db::sql::Stmt::prepare(
                conn,
                "INSERT INTO order_files(order_id, cart, status, zip_path, extracted_path, "
                "attempts, next_retry_at, acked, error, updated_at) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
            if (!stmt) return fail(stmt.error());
            (void)stmt->bind(1, order_id);
            (void)stmt->bind(2, cart);
            (void)stmt->bind(3, f.status);
            (void)stmt->bind(4, f.zip_path);
            (void)stmt->bind(5, f.extracted_path);
            (void)stmt->bind(6, f.attempts);
            (void)stmt->bind(7, f.next_retry_at);
            (void)stmt->bind(8, std::int64_t{f.acked});
            (void)stmt->bind(9, f.error);
            (void)stmt->bind(10, f.updated_at);
            return stmt->run();
        });
        if (!st) throw std::runtime_error(st.error().debug());
    }

    // An order with one file row per cart, all in `status`.
    void add_order_with_files(OrderSpec const& o, std::vector<std::int64_t> const& carts,
                              FileSpecRow const& f = {}) const {
        // The order goes in first, so a file row is not written before the order it refers to.
        add_order(o);
        for (auto const cart : carts) add_file(o.id, cart, f);
    }

    [[nodiscard]] std::optional<FileView> file(std::string const& order_id,
                                               std::int64_t cart) const {
        // Reads through the program's own query and then picks the cart, so a test sees the row as
        // the rest of the program does. Nothing is returned when the order has no row for that
        // cart.
        auto rows = must(
            db.call([&](sqlite3* conn) { return db::files_repo::files_for_order(conn, order_id); }),
            "files_for_order");
        for (auto const& r : rows) {
            if (r.cart == cart) return r;
        }
        return std::nullopt;
    }

    [[nodiscard]] std::string status(std::string const& order_id, std::int64_t cart) const {
        auto const f = file(order_id, cart);
        // A marker text in place of an empty optional lets a comparison fail with a readable
        // message when the row is missing.
        return f ? f->status : "<no row>";
    }

    // One column of a row as text ("NULL" for NULL).
    [[nodiscard]] std::string column(std::string const& order_id, std::int64_t cart,
                                     std::string const& col) const {
        return must(db.call([&](sqlite3* conn) -> Result<std::string> {
            // A column name cannot be a bound parameter, so it is put into the SQL text; the order
            // and cart are bound. Pass only fixed column names.
            auto stmt = db::sql::Stmt::prepare(
                conn, fmt::format("SELECT {} FROM order_files WHERE order_id = ?1 "
                                  "AND cart = ?2",
                                  col));
            if (!stmt) return fail(stmt.error());
            (void)stmt->bind(1, order_id);
            (void)stmt->bind(2, cart);
            auto row = stmt->step();
            if (!row) return fail(row.error());
            // A step that succeeds without a row is not an error, so it gives the same marker as
            // status().
            if (!*row) return std::string("<no row>");
            auto const* t = sqlite3_column_text(stmt->raw(), 0);
            // Copied at once, because SQLite owns the text only until the statement steps again or
            // ends. Numbers arrive converted, so three attempts read as "3".
            return std::string(t != nullptr ? reinterpret_cast<char const*>(t) : "NULL");
        }),
                    "column");
    }

    void update_settings(nlohmann::ordered_json const& patch) const {
        (void)must(settings.update(patch), "settings update");
    }

    // Waits until every job started so far has ended (also aborted ones).
    void join_jobs(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        // One deadline for all the jobs together: ten slow jobs share the limit and do not get it
        // each.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Starts with the remembered handles, since an aborted job may have left the manager's
            // own list.
            std::vector<platform::TaskHandle> tasks = extra_tasks;
            for (auto const& task : seam().jobs().tasks()) tasks.push_back(task);
            bool all_done = true;
            for (auto const& t : tasks) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // At least one millisecond is left for each join, so a job that has already ended
                // still counts as joined after the deadline. A job that does not end in time makes
                // the wait return without an error.
                if (!t.join_for(std::max(left, std::chrono::milliseconds(1)))) return;
            }
            // A job started meanwhile is still to be joined.
            for (auto const& task : seam().jobs().tasks()) {
                if (!task.is_finished()) all_done = false;
            }
            // Goes round again only while an unfinished job is listed and time remains, since a
            // job that ends may let another one start.
            if (all_done || std::chrono::steady_clock::now() > deadline) return;
        }
    }

    // Runs `fn` on a thread of its own, as jobs run: the thread's connections close at its end.
    template <class F>
    static void on_thread(F&& fn) {
        // Returns only when `fn` has ended, so it may capture locals by reference. An exception
        // must not leave `fn`: out of a std::thread it would end the whole test program.
        std::thread t(std::forward<F>(fn));
        t.join();
    }

    // Handles of the running jobs, so that aborted ones can be joined too.
    void remember_running() {
        // Call it before aborting jobs, while they are still listed; join_jobs() then waits for
        // these handles as well.
        for (auto const& task : seam().jobs().tasks()) extra_tasks.push_back(task);
    }

    [[nodiscard]] std::size_t running() const { return seam().jobs().size(); }

    // Files of the download folder (recursively), as relative paths.
    [[nodiscard]] std::vector<std::string> tree() const {
        // Lists folders as well as files, including the partial folder when it exists, and sorts
        // them because the iteration order is not fixed.
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(downloads)) {
            out.push_back(fs::relative(e.path(), downloads).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first and so destroyed last: the folder outlives the store and the manager that
    // have files in it.
    test::TempDir tmp;
    test::FakeService service;
    fs::path downloads;
    std::shared_ptr<test::RecordingEmitter> emitter;
    db::Db db;
    settings::SettingsHandle settings;
    std::shared_ptr<api::ApiClient> api;
    DownloadManager manager;
    std::vector<platform::TaskHandle> extra_tasks;

  private:
    settings::SettingsHandle load_settings(PipelineOptions const& o) const {
        // Writes a settings file and loads it back, so the values pass through the same reading
        // code as a user's file. Fields not set here keep their defaults.
        settings::Settings s;
        if (o.with_folder) s.download_folder = downloads.string();
        s.auto_extract = o.auto_extract;
        s.delete_zip_after_extract = o.delete_zip;
        s.concurrency = o.concurrency;
        s.auto_download = o.auto_download;
        s.selected_licenses = o.licenses;
        fs::create_directories(tmp / "config");
        test::write_file(tmp / "config" / "settings.json", settings::to_file_text(s));
        return must(settings::SettingsHandle::load(tmp / "config"), "settings");
    }

    std::shared_ptr<api::ApiClient> make_client(PipelineOptions const& o) const {
        api::ClientOptions c;
        c.base = service.base_url();
        // Tokens stay in memory, so a test neither reads nor changes the secrets stored on the
        // machine it runs on.
        c.secrets = platform::make_memory_store();
        c.stall_timeout = o.stall;
        return must(api::ApiClient::create(std::move(c)), "client");
    }
};

}  // namespace nk::download::testing
