// The whole road of one print: a card fetched from the service, through the print manager,
// into a real CUPS scheduler with a PDF printer.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "print/manager.hpp"
#include "support/cups_env.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk::print {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PrintCups, AFetchedCardReachesARealPdfPrinter) {
    auto env = test::CupsEnv::start(10s);
    if (!env) GTEST_SKIP() << "no CUPS scheduler: " << env.error();
    auto& cups = **env;
    auto const added = cups.add_pdf_printer("NK_CARDS");
    ASSERT_TRUE(added) << added.error();

    test::TempDir dir;
    test::FakeService service;
    auto client = api::ApiClient::create(
        {.base = service.base_url(), .secrets = platform::make_memory_store()});
    ASSERT_TRUE(client);
    auto const pair = service.issue_tokens();
    ASSERT_TRUE((*client)->tokens().set_pair(pair.jwt, pair.refresh_token));
    auto db = db::Db::open(dir / "data" / "nk-downloader.db");
    ASSERT_TRUE(db);
    auto settings = settings::SettingsHandle::load(dir / "config");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->update({{"printingEnabled", true}, {"printerName", "NK_CARDS"}}));
    auto const now = platform::clock::format_utc(platform::clock::unix_now());
    ASSERT_TRUE(db->call([&](sqlite3* c) {
        return db::sql::exec(
            c,
            "INSERT INTO orders(id, name, created_at, status, raw_json, last_seen_at) VALUES"
            "('K-1', 'Karta testowa', '" +
                now + "', 'new', '{}', '" + now +
                "'),"
                "('K-2', 'Druga karta', '" +
                now + "', 'new', '{}', '" + now + "')");
    }));
    service.set_card("K-1", test::tiny_pdf());
    service.set_card("K-2", test::tiny_pdf());

    auto events = std::make_shared<test::RecordingEmitter>();
    auto manager = PrintManager::create(events, *client, *db, *settings, dir / "data",
                                        PrintTimings{.loop_wait = 1h, .tool_timeout = 60s});
    ASSERT_TRUE(manager->enqueue({"K-1"}, false));
    ASSERT_TRUE(manager->tick());

    auto const failed = events->named("print-failed");
    ASSERT_TRUE(failed.empty()) << failed[0].payload << "\n" << cups.error_log();
    auto const done = events->named("print-completed");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].payload, R"({"orderId":"K-1","orderName":"Karta testowa"})");
    auto const pdfs = cups.wait_for_pdfs(1);
    ASSERT_EQ(pdfs.size(), 1U) << cups.error_log();
    EXPECT_THAT(test::read_file(pdfs[0]), StartsWith("%PDF-"));
    EXPECT_FALSE(std::filesystem::exists(summary::card_path(dir / "data", "K-1")));

    // A printer that no longer exists: the scheduler's refusal is the failure's message.
    ASSERT_TRUE(settings->update({{"printerName", "NK_REMOVED"}}));
    ASSERT_TRUE(manager->enqueue({"K-2"}, false));
    ASSERT_TRUE(manager->tick());
    auto const refused = events->named("print-failed");
    ASSERT_EQ(refused.size(), 1U);
    auto const message = refused[0].json()["message"].get<std::string>();
    EXPECT_THAT(message, StartsWith("lp zakończył się błędem: "));
    EXPECT_THAT(message, HasSubstr("does not exist"));
    EXPECT_TRUE(manager->has_failed("K-2"));
    EXPECT_TRUE(std::filesystem::exists(summary::card_path(dir / "data", "K-2")));
}

}  // namespace
}  // namespace nk::print
