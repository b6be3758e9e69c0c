// The whole road of a print: cards fetched from the service, through the print manager, into a
// real CUPS scheduler; and what the manager does when that scheduler refuses, stops or hangs.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "print/manager.hpp"
#include "support/cups_env.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/signed_in_client.hpp"
#include "support/temp_dir.hpp"

namespace nk::print {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Jobs = std::map<std::string, int>;

struct PrintCups : ::testing::Test {
    std::unique_ptr<test::CupsEnv> cups;
    test::TempDir dir;
    test::FakeService service;
    std::shared_ptr<api::ApiClient> client = test::signed_in_client(service);
    db::Db db = db::Db::open(dir / "data" / "nk-downloader.db").value();
    settings::SettingsHandle settings = settings::SettingsHandle::load(dir / "config").value();
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();

    void SetUp() override {
        auto env = test::CupsEnv::start(10s);
        if (!env) GTEST_SKIP() << "no CUPS scheduler: " << env.error();
        cups = std::move(*env);
    }

    std::shared_ptr<PrintManager> manager(PrintTimings timings) {
        timings.loop_wait = 1h;
        return PrintManager::create(events, client, db, settings, dir / "data", timings);
    }

    // Orders stored as the order sync stores new ones, each with its card at the service.
    void add_orders(std::vector<std::string> const& ids) {
        auto const now = platform::clock::format_utc(platform::clock::unix_now());
        for (auto const& id : ids) {
            ASSERT_TRUE(db.call([&](sqlite3* c) {
                return db::sql::exec(c,
                                     "INSERT INTO orders(id, name, created_at, status, raw_json, "
                                     "last_seen_at, print_eligible) VALUES('" +
                                         id + "', 'Karta " + id + "', '" + now +
                                         "', 'new', '{}', '" + now + "', 1)");
            }));
            service.set_card(id, test::tiny_pdf());
        }
    }

    void print_to(std::string const& printer, bool automatic) {
        ASSERT_TRUE(settings.update(
            {{"printingEnabled", true}, {"printerName", printer}, {"autoPrint", automatic}}));
    }

    // Passes until `count` cards have printed (each failed card waits out its retry time).
    void tick_until_completed(PrintManager const& printer, std::size_t count) {
        auto const until = std::chrono::steady_clock::now() + 30s;
        while (events->named("print-completed").size() < count &&
               std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(printer.tick());
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(events->named("print-completed").size(), count) << cups->error_log();
    }

    // The title of a card's print job: its file's name.
    std::string title(std::string const& id) const {
        return summary::card_path(dir / "data", id).filename().string();
    }

    std::vector<std::string> codes(std::string_view event) const {
        std::vector<std::string> out;
        for (auto const& e : events->named(event)) {
            auto const j = e.json();
            out.push_back(j.contains("code") ? j["code"].get<std::string>() : "");
        }
        return out;
    }
};

TEST_F(PrintCups, AFetchedCardReachesARealPdfPrinter) {
    auto const added = cups->add_pdf_printer("NK_CARDS");
    ASSERT_TRUE(added) << added.error();
    add_orders({"K-1", "K-2"});
    print_to("NK_CARDS", false);
    auto printer = manager({.tool_timeout = 60s});
    ASSERT_TRUE(printer->enqueue({"K-1"}, false));
    ASSERT_TRUE(printer->tick());

    auto const failed = events->named("print-failed");
    ASSERT_TRUE(failed.empty()) << failed[0].payload << "\n" << cups->error_log();
    auto const done = events->named("print-completed");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].payload, R"({"orderId":"K-1","orderName":"Karta K-1"})");
    auto const pdfs = cups->wait_for_pdfs(1);
    ASSERT_EQ(pdfs.size(), 1U) << cups->error_log();
    EXPECT_THAT(test::read_file(pdfs[0]), StartsWith("%PDF-"));
    EXPECT_FALSE(std::filesystem::exists(summary::card_path(dir / "data", "K-1")));

    // A printer that no longer exists: the scheduler's refusal is the failure's message.
    ASSERT_TRUE(settings.update({{"printerName", "NK_REMOVED"}}));
    ASSERT_TRUE(printer->enqueue({"K-2"}, false));
    ASSERT_TRUE(printer->tick());
    auto const refused = events->named("print-failed");
    ASSERT_EQ(refused.size(), 1U);
    auto const message = refused[0].json()["message"].get<std::string>();
    EXPECT_THAT(message, StartsWith("lp zakończył się błędem: "));
    EXPECT_THAT(message, HasSubstr("does not exist"));
    EXPECT_TRUE(printer->has_failed("K-2"));
    EXPECT_TRUE(std::filesystem::exists(summary::card_path(dir / "data", "K-2")));
}

// Cards that failed while the printer rejected jobs wait out the retry time, then print by
// themselves once it takes jobs again, each once; until then they are listed with CUPS's reason.
TEST_F(PrintCups, FailedCardsAreTriedAgainAfterTheRetryTimeAndPrintOnceThePrinterWorks) {
    ASSERT_TRUE(cups->add_file_printer("NK_CARDS"));
    ASSERT_TRUE(cups->admin("cupsreject", {"NK_CARDS"}));
    add_orders({"A-1", "A-2", "A-3"});
    print_to("NK_CARDS", true);
    auto const retry_after = 6s;
    auto printer = manager({.retry_after = retry_after});

    // No card failed before this moment, so none may print again before the retry time from it.
    auto const failed_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(printer->tick());
    ASSERT_EQ(events->named("print-failed").size(), 3U);
    auto const listed = printer->failures();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].to_json()["code"], "other");
    EXPECT_THAT(listed[0].to_json()["message"].get<std::string>(),
                HasSubstr("is not accepting jobs"));

    // At once, nothing is asked of the printer again.
    ASSERT_TRUE(printer->tick());
    EXPECT_EQ(events->named("print-failed").size(), 3U);

    ASSERT_TRUE(cups->admin("cupsaccept", {"NK_CARDS"}));
    ASSERT_NO_FATAL_FAILURE(tick_until_completed(*printer, 3));
    EXPECT_GE(std::chrono::steady_clock::now() - failed_from, retry_after);
    EXPECT_EQ(events->named("print-failed").size(), 3U);
    EXPECT_THAT(printer->failures(), IsEmpty());
    EXPECT_EQ(cups->wait_for_jobs(3),
              (Jobs{{title("A-1"), 1}, {title("A-2"), 1}, {title("A-3"), 1}}));
}

// With the scheduler stopped the printer list fails and every print fails naming the stopped
// print service; once it runs again, the cards print by themselves.
TEST_F(PrintCups, AStoppedPrintServiceIsNamedAndItsCardsPrintOnceItRunsAgain) {
    ASSERT_TRUE(cups->add_file_printer("NK_CARDS"));
    add_orders({"S-1", "S-2"});
    print_to("NK_CARDS", true);
    auto printer = manager({.retry_after = 200ms});
    cups->stop_service();

    auto const list = list_printers();
    ASSERT_FALSE(list) << list->to_json();
    EXPECT_EQ(list.error().to_record()["code"], "print_service_stopped");
    ASSERT_TRUE(printer->tick());
    EXPECT_THAT(codes("print-failed"),
                ElementsAre("print_service_stopped", "print_service_stopped"));

    auto const started = cups->start_service();
    ASSERT_TRUE(started) << started.error();
    ASSERT_NO_FATAL_FAILURE(tick_until_completed(*printer, 2));
    EXPECT_EQ(cups->wait_for_jobs(2), (Jobs{{title("S-1"), 1}, {title("S-2"), 1}}));
}

// A frozen scheduler takes connections and answers nothing: the printer list gives up within
// the query limit, one card waits for the print limit and the cards behind it do not wait
// again; all print once it answers again.
TEST_F(PrintCups, AHungPrintServiceHoldsThePassForOneLimitOnly) {
    ASSERT_TRUE(cups->add_file_printer("NK_CARDS"));
    add_orders({"H-1", "H-2", "H-3", "H-4"});
    print_to("NK_CARDS", true);
    auto const limit = 2s;
    auto printer = manager({.tool_timeout = limit, .query_timeout = limit, .retry_after = 200ms});
    cups->freeze();

    auto const asked = std::chrono::steady_clock::now();
    auto const list = list_printers(limit);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * limit);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_record()["code"], "print_service_not_responding");

    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(printer->tick());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * limit);
    EXPECT_THAT(codes("print-failed"),
                ElementsAre("print_service_not_responding", "print_service_not_responding",
                            "print_service_not_responding", "print_service_not_responding"));

    cups->thaw();
    ASSERT_NO_FATAL_FAILURE(tick_until_completed(*printer, 4));
    // The job frozen in the scheduler counts once: the first card may come out twice at most
    // if its hand-over went through after the limit; none of the others does.
    auto jobs = cups->wait_for_jobs(4);
    for (auto const* id : {"H-2", "H-3", "H-4"}) EXPECT_EQ(jobs[title(id)], 1) << id;
}

}  // namespace
}  // namespace nk::print
