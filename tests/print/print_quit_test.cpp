// Automatic printing cut off by Quits and kills at random moments, through the devhost against
// a real CUPS scheduler: in the end every card has come out exactly once.

#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "settings.hpp"
#include "summary.hpp"
#include "support/cups_env.hpp"
#include "support/devhost_process.hpp"
#include "support/fake_service.hpp"
#include "support/sql_rows.hpp"
#include "support/temp_dir.hpp"

namespace nk::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr int kCards = 24;

std::string card_id(int i) {
    return fmt::format("Q{:02d}", i);
}

// How many of the cards the store marks printed; the devhost writes it meanwhile.
int printed_count(std::filesystem::path const& db_path) {
    sqlite3* conn = nullptr;
    int count = -1;
    if (sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 2000);
        auto const rows =
            rows_text(conn, "SELECT COUNT(*) FROM local_meta WHERE card_printed_at IS NOT NULL");
        if (rows && rows->size() == 1) count = std::stoi(rows->front());
    }
    sqlite3_close(conn);
    return count;
}

struct PrintQuit : ::testing::Test {
    std::unique_ptr<CupsEnv> cups;
    TempDir home;
    FakeService service;
    std::filesystem::path const data = home / "data" / "kesk.nubo.gui";

    void SetUp() override {
        auto env = CupsEnv::start(10s);
        if (!env) GTEST_SKIP() << "no CUPS scheduler: " << env.error();
        cups = std::move(*env);
        ASSERT_TRUE(cups->add_file_printer("NK_CARDS"));

        // New orders as a delta sync stores them (eligible for automatic printing), their cards
        // at the service, and printing set up to print them automatically.
        auto const now = platform::clock::format_utc(platform::clock::unix_now() - 60);
        std::vector<json> orders;
        auto db = db::Db::open(data / "nk-downloader.db");
        ASSERT_TRUE(db) << db.error().message();
        for (int i = 0; i < kCards; ++i) {
            auto const id = card_id(i);
            orders.push_back({{"id", id},
                              {"name", "Karta " + id},
                              {"created_at", now},
                              {"status", "new"},
                              {"size", 1000},
                              {"carts", {0}},
                              {"file_name", id + ".zip"}});
            service.set_card(id, tiny_pdf());
            ASSERT_TRUE(db->call([&](sqlite3* c) {
                return db::sql::exec(c,
                                     "INSERT INTO orders(id, name, created_at, status, raw_json, "
                                     "last_seen_at, print_eligible) VALUES('" +
                                         id + "', 'Karta " + id + "', '" + now +
                                         "', 'new', '{}', '" + now + "', 1)");
            }));
        }
        service.set_orders(orders);
        auto settings = settings::SettingsHandle::load(home / "config" / "kesk.nubo.gui");
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->update(
            {{"printingEnabled", true}, {"printerName", "NK_CARDS"}, {"autoPrint", true}}));
    }

    // Signs in and wakes the print loop (every settings change does).
    static void start_printing(DevhostProcess& host) {
        ASSERT_TRUE(host.listening()) << host.output();
        host.listen_events();
        auto login = host.invoke(
            "login", {{"login", FakeService::kLogin}, {"password", FakeService::kPassword}});
        ASSERT_EQ(login["ok"], true) << login.dump();
        auto woken = host.invoke("update_settings", {{"patch", {{"theme", "system"}}}});
        ASSERT_EQ(woken["ok"], true) << woken.dump();
    }
};

TEST_F(PrintQuit, CardsCutOffByQuitsAndKillsAtRandomMomentsComeOutExactlyOnce) {
    auto const seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 400);

    for (int run = 0; run < 6; ++run) {
        if (printed_count(data / "nk-downloader.db") >= kCards) break;
        DevhostProcess host(home.path(), service.base_url());
        start_printing(host);
        ASSERT_TRUE(host.wait_event("print-completed", 60s).has_value()) << host.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        // A Quit is a SIGTERM; a kill gives the program no say at all.
        ::kill(host.pid(), run % 2 == 0 ? SIGKILL : SIGTERM);
        ASSERT_TRUE(host.wait_exit(10s).has_value());
    }

    DevhostProcess host(home.path(), service.base_url());
    start_printing(host);
    auto const until = std::chrono::steady_clock::now() + 120s;
    while (printed_count(data / "nk-downloader.db") < kCards &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(printed_count(data / "nk-downloader.db"), kCards) << host.output();

    // A job's title is the name of the card's file.
    std::map<std::string, int> once;
    for (int i = 0; i < kCards; ++i) once[summary::card_path(data, card_id(i)).filename()] = 1;
    EXPECT_EQ(cups->wait_for_jobs(kCards), once) << cups->error_log();
}

}  // namespace
}  // namespace nk::test
