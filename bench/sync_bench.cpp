// A full sync pass of 10,000 orders (200 pages of 50) from the fake service, running in a
// process of its own, into a fresh store on disk; next to the same rows inserted with one
// reused prepared statement per table in transactions of 50. The same again at ten times the
// size (100,000 orders, 2,000 pages), each size in a process of its own, so that its peak
// memory is its own.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "api/service.hpp"
#include "api/types.hpp"
#include "db/db.hpp"
#include "platform/clock.hpp"
#include "settings.hpp"
#include "support/fake_service.hpp"
#include "sync.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPage = 50;
// Rounds of (sync pass, fetch only, bare inserts), each into fresh files; medians are
// reported, since single runs on disk swing with the file system's flushes. One round before
// them is not counted: the first sync pass of a process also pays for the process's first
// connection and statements, while its bare inserts run after it, warm.
constexpr int kRounds = 5;

json make_order(int i, std::int64_t now) {
    auto const id = fmt::format("ORD{:06}", i);
    return {{"id", id},
            {"name", fmt::format("Zamówienie {} Kowalski", i)},
            {"created_at", nk::platform::clock::format_utc(now - 3600 - i)},
            {"size", 1048576 + i},
            {"total_photos", 24},
            {"md5", "d41d8cd98f00b204e9800998ecf8427e"},
            {"status", "new"},
            {"license_id", 7 + i % 3},
            {"license_name", "Sklep"},
            {"file_name", id + ".zip"},
            {"url", "https://files.example/" + id},
            {"file_names", {id + "-1.zip", id + "-2.zip"}},
            {"urls", {"https://files.example/1", "https://files.example/2"}},
            {"carts", {1, 2}}};
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The same column values the repository writes, inserted the plainest way.
double bare_inserts(std::filesystem::path const& db_file,
                    std::vector<nk::api::types::ApiOrder> const& orders) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(
        db,
        "CREATE TABLE orders (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL,"
        " deleted_at TEXT, size INTEGER NOT NULL DEFAULT 0, total_photos INTEGER, status TEXT NOT "
        "NULL,"
        " downloaded_at TEXT, license_id TEXT, license_name TEXT, carts TEXT NOT NULL DEFAULT "
        "'[0]',"
        " raw_json TEXT NOT NULL, last_seen_at TEXT NOT NULL, auto_eligible INTEGER NOT NULL "
        "DEFAULT 0,"
        " print_eligible INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_orders_created ON orders(created_at DESC);"
        "CREATE INDEX idx_orders_status ON orders(status);"
        "CREATE TABLE order_files (order_id TEXT NOT NULL, cart INTEGER NOT NULL, status TEXT NOT "
        "NULL"
        " DEFAULT 'pending', zip_path TEXT, extracted_path TEXT, bytes_total INTEGER, bytes_done "
        "INTEGER"
        " NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, next_retry_at TEXT, acked "
        "INTEGER NOT"
        " NULL DEFAULT 0, error TEXT, updated_at TEXT NOT NULL, PRIMARY KEY (order_id, cart));"
        "CREATE INDEX idx_files_status ON order_files(status);",
        nullptr, nullptr, nullptr);
    // Column texts prepared beforehand: the peer does no JSON work at all.
    std::vector<std::string> carts, raw;
    for (auto const& o : orders) {
        json c = json::array();
        for (auto v : o.carts) c.push_back(v);
        carts.push_back(c.dump());
        json r = {{"file_name", o.file_name ? json(*o.file_name) : json()},
                  {"file_names", o.file_names},
                  {"md5", o.md5 ? json(*o.md5) : json()},
                  {"url", o.url ? json(*o.url) : json()},
                  {"urls", o.urls}};
        raw.push_back(r.dump());
    }
    auto const now = nk::db::now_utc();
    auto const start = Clock::now();
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* file = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO orders (id, name, created_at, deleted_at, size, total_photos, status,"
        " downloaded_at, license_id, license_name, carts, raw_json, last_seen_at, auto_eligible,"
        " print_eligible) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,0,0)",
        -1, &ins, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO order_files(order_id, cart, status, updated_at) VALUES(?1, ?2, 'pending', ?3)",
        -1, &file, nullptr);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (i % 50 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        auto const& o = orders[i];
        auto text = [&](int n, std::string const& v) {
            sqlite3_bind_text(ins, n, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        };
        auto opt_text = [&](int n, std::optional<std::string> const& v) {
            if (v)
                text(n, *v);
            else
                sqlite3_bind_null(ins, n);
        };
        text(1, o.id);
        text(2, o.name);
        text(3, o.created_at);
        opt_text(4, o.deleted_at);
        sqlite3_bind_int64(ins, 5, o.size);
        if (o.total_photos)
            sqlite3_bind_int64(ins, 6, *o.total_photos);
        else
            sqlite3_bind_null(ins, 6);
        text(7, o.status);
        opt_text(8, o.downloaded_at);
        opt_text(9, o.license_id);
        opt_text(10, o.license_name);
        text(11, carts[i]);
        text(12, raw[i]);
        text(13, now);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        for (auto cart : o.carts) {
            sqlite3_bind_text(file, 1, o.id.data(), static_cast<int>(o.id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(file, 2, cart);
            sqlite3_bind_text(file, 3, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
            sqlite3_step(file);
            sqlite3_reset(file);
        }
        if (i % 50 == 49 || i + 1 == orders.size())
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    double const elapsed = ms_since(start);
    sqlite3_finalize(ins);
    sqlite3_finalize(file);
    sqlite3_close(db);
    return elapsed;
}

// One size: the service in a child process that scripts one pass of pages whenever it is asked
// to (so that only one pass of reply texts is held at a time), then the rounds.
int run_size(int order_count) {
    int to_service[2];
    int from_service[2];
    if (pipe(to_service) != 0 || pipe(from_service) != 0) return 1;
    auto const now = nk::platform::clock::unix_now();
    pid_t const child = fork();
    if (child == 0) {
        close(to_service[1]);
        close(from_service[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
        nk::test::FakeService service;
        // Each page's reply text is made once; every pass (a sync pass or a fetch-only pass)
        // reads all full pages and the empty one after them, in order.
        std::vector<nk::test::Reply> pages;
        {
            std::vector<json> orders;
            for (int i = 0; i < order_count; ++i) orders.push_back(make_order(i, now));
            for (std::size_t offset = 0; offset <= orders.size(); offset += kPage) {
                json page = json::array();
                for (std::size_t i = offset; i < std::min(orders.size(), offset + kPage); ++i) {
                    page.push_back(orders[i]);
                }
                pages.push_back(nk::test::Reply::ok({{"orders", page}}));
            }
        }
        auto tokens = service.issue_tokens();
        auto const line =
            fmt::format("{} {} {}\n", service.service_port(), tokens.jwt, tokens.refresh_token);
        (void)!write(from_service[1], line.data(), line.size());
        char request = 0;
        while (read(to_service[0], &request, 1) == 1) {
            service.clear_log();
            for (auto const& page : pages) service.push_reply("orders/list", page);
            (void)!write(from_service[1], "k", 1);
        }
        _exit(0);
    }
    close(to_service[0]);
    close(from_service[1]);
    char buf[8192];
    auto const n = read(from_service[0], buf, sizeof buf - 1);
    if (n <= 0) return 1;
    buf[n] = '\0';
    char jwt[4096], refresh[1024];
    int port = 0;
    if (std::sscanf(buf, "%d %4095s %1023s", &port, jwt, refresh) != 3) return 1;
    auto const base = fmt::format("http://127.0.0.1:{}/api/downloader2", port);
    // Asks the service for the pages of one more pass and waits until they are scripted.
    auto const script_pass = [&] {
        char ack = 0;
        return write(to_service[1], "p", 1) == 1 && read(from_service[0], &ack, 1) == 1;
    };

    auto const dir = std::filesystem::path("/var/tmp") / fmt::format("nk-sync-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    auto client = nk::api::ApiClient::create({.base = base, .secrets = nullptr});
    (void)(*client)->tokens().set_pair(jwt, refresh);

    std::vector<double> sync_ms, fetch_ms, bare_ms;
    std::size_t fetched_count = 0;
    long rss = 0;
    for (int round = -1; round < kRounds; ++round) {
        auto const round_dir = dir / fmt::format("round-{}", round);
        std::filesystem::create_directories(round_dir);
        auto db = nk::db::Db::open(round_dir / "nk-downloader.db");
        auto settings = nk::settings::SettingsHandle::load(round_dir / "config");
        if (!db || !settings || !script_pass()) return 1;
        nk::sync::Deps deps{nullptr, *client, *db, *settings, round_dir};
        auto const sync_start = Clock::now();
        auto pass = nk::sync::run_pass(deps);
        sync_ms.push_back(ms_since(sync_start));
        if (!pass) {
            std::fprintf(stderr, "sync failed: %s\n", pass.error().message().c_str());
            return 1;
        }
        // Measured before this process holds all orders at once for the peer.
        if (round < 0) rss = peak_rss_kib();

        // Fetch only: the same pages, read and parsed, nothing stored.
        if (!script_pass()) return 1;
        std::vector<nk::api::types::ApiOrder> orders;
        auto const fetch_start = Clock::now();
        for (std::int64_t offset = 0;; offset += 50) {
            auto page = nk::api::service::orders_list(**client, offset, 50, 0);
            if (!page || !*page) return 1;
            for (auto& o : (*page)->orders) orders.push_back(std::move(o));
            if ((*page)->orders.size() < 50) break;
        }
        fetch_ms.push_back(ms_since(fetch_start));
        fetched_count = orders.size();

        bare_ms.push_back(bare_inserts(round_dir / "bare.db", orders));
        std::filesystem::remove_all(round_dir);
        if (round < 0) {
            sync_ms.clear();
            fetch_ms.clear();
            bare_ms.clear();
        }
    }

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);

    auto const sync = median(sync_ms);
    auto const fetch = median(fetch_ms);
    auto const bare = median(bare_ms);
    std::printf("orders: %zu (%zu pages of 50), medians of %d rounds\n", fetched_count,
                fetched_count / kPage, kRounds);
    std::printf("sync pass (fetch, then store): %8.1f ms\n", sync);
    std::printf("fetch only:                    %8.1f ms\n", fetch);
    std::printf("bare inserts:                  %8.1f ms\n", bare);
    std::printf("sync pass vs bare inserts: %.2fx (target within 1.5x)\n", sync / bare);
    std::printf("peak resident memory of the syncing process: %.1f MiB (target under 64 MiB)\n",
                static_cast<double>(rss) / 1024.0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Both sizes; or only the sizes given as arguments (for profiling one of them).
int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 100000};
    if (argc > 1) sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    int status = 0;
    for (int const orders : sizes) {
        pid_t const pid = fork();
        if (pid == 0) _exit(run_size(orders));
        int child_status = 0;
        waitpid(pid, &child_status, 0);
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
        std::printf("\n");
    }
    return status;
}
