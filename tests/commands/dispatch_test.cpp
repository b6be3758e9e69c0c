/*
 * Drives the application's commands by name with JSON arguments, as a front end would, and checks
 * the JSON answers together with their side effects. The fixture sets up a complete context over a
 * fake service, an in-memory secret store, temporary folders and an opener that merely records.
 * Orders are usually written straight into the database, so list, folder and card commands can be
 * tested without a sync. A failed command still gives an answer: its ok flag is false, and its
 * value holds either an error object or, for bad names and arguments, a plain text.
 */
#include "commands/dispatch.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>
#include <nk/version.hpp>

#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk::commands {
namespace {

using json::ordered;
using test::FakeService;
using test::Reply;

// Stands in for the desktop: it notes "open" or "reveal" with the path and always succeeds, so
// tests can compare which of the two was chosen, and in what order. The mutex keeps the list
// intact if commands call it from different threads.
class RecordingOpener final : public platform::Opener {
  public:
    Status open(std::filesystem::path const& path) override {
        std::lock_guard lock(mu);
        calls.push_back("open " + path.string());
        return {};
    }
    Status reveal(std::filesystem::path const& path) override {
        std::lock_guard lock(mu);
        calls.push_back("reveal " + path.string());
        return {};
    }
    std::mutex mu;
    std::vector<std::string> calls;
};

// Gives the UTC text for a moment that many seconds in the past; ago(3600) is one hour ago. Tests
// use it so that age rules hold whenever they run.
std::string ago(std::int64_t secs) {
    return platform::clock::format_utc(platform::clock::unix_now() - secs);
}

// The context is declared last because make() uses the folder, service, event recorder and opener,
// which must exist by then.
struct Commands : ::testing::Test {
    test::TempDir dir;
    FakeService service;
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<AppCtx const> ctx = make();

    // The service address reaches setup through the environment, so it has to be set before the
    // call. It is removed straight after, so that it does not leak into later code of the same
    // process.
    std::shared_ptr<AppCtx const> make() {
        ::setenv("NK_API_BASE", service.base_url().c_str(), 1);
        auto made = setup({.app = events,
                           .secrets = platform::make_memory_store(),
                           .opener = opener,
                           .config_dir = dir / "config",
                           .data_dir = dir / "data"});
        ::unsetenv("NK_API_BASE");
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return *made;
    }

    // Waits for the command and returns its answer; refusals come back with ok false, so callers
    // have to check it.
    Answer run(std::string const& name, ordered args = ordered::object()) {
        return call(ctx, name, args);
    }
    // A failed ASSERT returns from this helper only; the calling test would go on without a
    // session.
    void sign_in() {
        auto a =
            run("login", {{"login", FakeService::kLogin}, {"password", FakeService::kPassword}});
        ASSERT_TRUE(a.ok) << a.value.dump();
    }
    void exec(std::string const& sql) {
        ASSERT_TRUE(ctx->db.call([&](sqlite3* c) { return db::sql::exec(c, sql); }));
    }
    // Stores an order with one cart, number 0, that has no archive or folder yet, and with both
    // automation flags set to 1 so that a reset can be seen. The service knows nothing of the
    // order. The values are joined into the SQL text and must not contain quotes.
    void store_order(std::string const& id, std::string const& created,
                     std::string const& status = "new", std::string const& license = "7") {
        exec(
            "INSERT INTO orders(id,name,created_at,status,size,license_id,raw_json,last_seen_at,"
            "auto_eligible,print_eligible) VALUES('" +
            id + "','Zamówienie " + id + "','" + created + "','" + status + "',100,'" + license +
            "','{}','x',1,1);"
            "INSERT INTO order_files(order_id,cart,updated_at) VALUES('" +
            id + "',0,'x')");
    }
};

TEST_F(Commands, NamesMatchExactlyAndTheVersionAnswersAtOnce) {
    EXPECT_EQ(run("get_app_version").value, kVersion);
    // A different case, a trailing space, an empty name and a known name with a suffix are all
    // unknown commands.
    for (auto const* name : {"Login", "login ", "", "get_settings2"}) {
        EXPECT_FALSE(is_command(name));
        auto a = run(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, ordered(std::string("Command ") + name + " not found"));
    }
    // Capturing this flag by reference works because the callback has run by the time dispatch
    // returns.
    bool answered = false;
    EXPECT_TRUE(dispatch(ctx, "get_settings", ordered::object(), [&](Answer a) {
        answered = true;  // on the caller's thread, before dispatch returns
        EXPECT_EQ(a.value["concurrency"], 3);
    }));
    EXPECT_TRUE(answered);
}

TEST_F(Commands, ArgumentsAreRefusedWithThePlainText) {
    struct Case {
        std::string name;
        ordered args;
        std::string text;
    };
    // Each text names the argument and the command before the reason. A missing argument is told
    // apart from one of the wrong type, one bad list element refuses the whole list, and null is
    // refused for the params object itself as well as for its page.
    std::vector<Case> const cases = {
        {"retry_file",
         {{"orderId", "1"}},
         "invalid args `cart` for command `retry_file`: command retry_file missing required key "
         "cart"},
        {"set_order_status",
         {{"orderId", 5}, {"status", "x"}},
         "invalid args `orderId` for command `set_order_status`: invalid type: integer `5`, "
         "expected a string"},
        {"print_cards",
         {{"orderIds", {"1"}}},
         "invalid args `force` for command `print_cards`: command print_cards missing required key "
         "force"},
        {"retry_file",
         {{"orderId", "1"}, {"cart", 1.0}},
         "invalid args `cart` for command `retry_file`: invalid type: floating point `1.0`, "
         "expected i64"},
        {"enqueue_downloads",
         {{"orderIds", {"1", 2}}, {"force", false}},
         "invalid args `orderIds` for command `enqueue_downloads`: invalid type: integer `2`, "
         "expected a string"},
        {"update_settings", ordered::object(),
         "invalid args `patch` for command `update_settings`: command update_settings missing "
         "required key patch"},
        {"list_orders",
         {{"params", {{"page", nullptr}}}},
         "invalid args `params` for command `list_orders`: invalid type: null, expected i64"},
        {"list_orders",
         {{"params", "x"}},
         R"(invalid args `params` for command `list_orders`: invalid type: string "x", expected struct ListParams)"},
        {"list_orders",
         {{"params", ordered::array({2, 10})}},
         "invalid args `params` for command `list_orders`: invalid type: sequence, expected struct "
         "ListParams"},
        {"list_orders",
         {{"params", nullptr}},
         "invalid args `params` for command `list_orders`: invalid type: null, expected struct "
         "ListParams"},
        {"cancel_download",
         {{"orderId", "1"}, {"cart", "0"}},
         R"(invalid args `cart` for command `cancel_download`: invalid type: string "0", expected i64)"},
    };
    for (auto const& c : cases) {
        auto const a = run(c.name, c.args);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, ordered(c.text)) << c.name;
    }
    // The repeated key has to come from text, since it is the marking parser that records a
    // duplicate for the reader to refuse.
    auto dup = json::parse_marking_duplicates(R"({"params":{"page":1,"page":2}})");
    auto a = run("list_orders", *dup);
    EXPECT_EQ(a.value,
              ordered("invalid args `params` for command `list_orders`: duplicate field `page`"));
}

TEST_F(Commands, SignInListAndSignOut) {
    EXPECT_EQ(run("restore_session").value, ordered(nullptr));
    sign_in();
    store_order("A", ago(3600), "new", "12");
    store_order("B", ago(7200), "new", "99");
    // No licences are selected yet, so orders of both licences are listed.
    auto all = run("list_orders", {{"params", {{"pageSize", 10}, {"onlyNotDownloaded", true}}}});
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.value["total"], 2);
    // The selection narrows the list although the request names no licence: A has licence 12 and
    // stays, B has 99 and drops out.
    ASSERT_TRUE(run("update_settings", {{"patch", {{"selectedLicenses", {"12", "15"}}}}}).ok);
    auto mine = run("list_orders", {{"params", ordered::object()}});
    EXPECT_EQ(mine.value["total"], 1);
    EXPECT_EQ(mine.value["orders"][0]["id"], "A");
    // Signing out removes the pair, so the next command that needs the service answers
    // auth_expired.
    EXPECT_EQ(run("logout").value, ordered(nullptr));
    EXPECT_FALSE(ctx->api->tokens().has_session());
    EXPECT_EQ(run("get_licenses").value["code"], "auth_expired");
}

TEST_F(Commands, StatusChangesOnTheService) {
    sign_in();
    store_order("S1", ago(60), "paid");
    // 31 is one above the limit of 30. The entries are all the same id, which shows that the limit
    // counts them as given, before any merging of duplicates.
    std::vector<std::string> many(31, "x");
    auto refused = run("set_orders_status", {{"orderIds", many}, {"status", "paid"}});
    EXPECT_EQ(refused.value,
              ordered({{"code", "api"},
                       {"message", "Jednorazowo można zmienić status maksymalnie 30 zamówień."}}));
    // An empty list is a success with zero counts, not an error.
    auto empty = run("set_orders_status", {{"orderIds", ordered::array()}, {"status", "paid"}});
    EXPECT_EQ(empty.value.dump(), R"({"changed":0,"skippedSame":0,"failed":0})");

    // Earlier requests are cleared so that the log holds this batch alone.
    service.clear_log();
    service.push_reply("orders/status", Reply::ok(nullptr));
    service.push_reply("orders/status", Reply::error(500, "awaria"));
    // S1 is already "paid" in the local store, so it is skipped without a request. N1 takes the
    // first queued reply and succeeds, N2 takes the second and fails. Neither is stored locally,
    // yet both are sent, and one failure does not fail the batch.
    auto batch = run("set_orders_status", {{"orderIds", {"S1", "N1", "N2"}}, {"status", "paid"}});
    EXPECT_EQ(batch.value.dump(), R"({"changed":1,"skippedSame":1,"failed":1})");
    ASSERT_EQ(service.requests("orders/status").size(), 2u);
    EXPECT_EQ(service.requests("orders/status")[0].body,
              R"({"paloma_order_id":"N1","status":"paid"})");
}

TEST_F(Commands, LicensesAndStatusesAsTheServiceSendsThem) {
    sign_in();
    // A false status is read as an empty list, while a true status with null data is an error.
    service.set_reply("licenses", Reply::json(200, {{"status", false}}));
    EXPECT_EQ(run("get_licenses").value, ordered::array());
    service.set_reply("licenses", Reply::json(200, {{"status", true}, {"data", nullptr}}));
    auto bad = run("get_licenses");
    EXPECT_TRUE(
        bad.value["message"].get<std::string>().starts_with("Nieprawidłowa odpowiedź licenses: "));
    service.set_reply("licenses", Reply::ok({{{"id", 12}, {"name", "Sklep"}}}));
    EXPECT_EQ(run("get_licenses").value.dump(), R"([{"id":"12","name":"Sklep"}])");

    // The key is trimmed, including the no-break space U+00A0 at its end, but the value keeps its
    // spaces because it is display text.
    service.set_order_statuses({{{"key", " paid\u00a0"}, {"value", " Opłacone "}}});
    EXPECT_EQ(run("get_order_statuses").value.dump(), R"([{"key":"paid","value":" Opłacone "}])");
    // HTTP 509 becomes the throttled error, and the Retry-After seconds are handed on as a number.
    service.set_reply("licenses", Reply{.status = 509, .headers = {{"Retry-After", "3600"}}});
    EXPECT_EQ(
        run("get_licenses").value.dump(),
        R"({"code":"throttled","message":"Limit prób pobierania tego pliku został przekroczony.","retryAfter":3600})");
}

TEST_F(Commands, SwitchingAutomationOnResetsEligibilityFirst) {
    store_order("E1", ago(60));
    test::LogCapture logs;
    auto a = run("update_settings", {{"patch", {{"autoDownload", true}, {"autoPrint", true}}}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // store_order set both flags to 1, so a sum of 0 proves that both were cleared; 1 would mean
    // that one reset was missed.
    auto flags = *ctx->db.call([](sqlite3* c) -> Result<std::int64_t> {
        auto s = db::sql::Stmt::prepare(c, "SELECT auto_eligible + print_eligible FROM orders");
        if (!s) return fail(s.error());
        (void)s->step();
        return s->int64(0);
    });
    EXPECT_EQ(flags, 0);
    // Both lines, the download one first.
    std::vector<std::string> resets;
    for (auto const& line : logs.matching("[nk_downloader_lib::commands::settings][INFO] ")) {
        // "[INFO] " is seven characters long, so the cut leaves the message without time, module
        // and level.
        resets.push_back(line.substr(line.find("[INFO] ") + 7));
    }
    EXPECT_EQ(resets, (std::vector<std::string>{
                          "Auto-download włączony — baseline zresetowany do bieżącej chwili",
                          "Auto-druk włączony — baseline zresetowany do bieżącej chwili"}));

    // A reset that fails leaves the settings as they were.
    ASSERT_TRUE(run("update_settings", {{"patch", {{"autoDownload", false}}}}).ok);
    // Auto-download was switched off just above, so the next patch is again a change from off to
    // on and has to reset eligibility. Without the orders table that reset fails, and the setting
    // must then stay off.
    exec("DROP TABLE orders");
    auto failed = run("update_settings", {{"patch", {{"autoDownload", true}}}});
    EXPECT_EQ(failed.value["code"], "db");
    EXPECT_FALSE(ctx->settings.get().auto_download);
    // A value of the wrong type refuses the patch, but a number out of range is accepted and
    // limited: 9 becomes 5.
    EXPECT_EQ(run("update_settings", {{"patch", {{"concurrency", "3"}}}}).value.dump(),
              R"({"code":"other","message":"Nieprawidłowe ustawienia."})");
    EXPECT_EQ(run("update_settings", {{"patch", {{"concurrency", 9}}}}).value["concurrency"], 5);
}

TEST_F(Commands, APatchIsMergedWithoutCopyingKeysTheSettingsDoNotHave) {
    std::string text = R"({"patch":{"theme":"dark")";
    // The added members have distinct names that no setting uses, so the merge has to pass over
    // them cheaply and leave them out of the answer.
    for (int i = 0; i < 100000; ++i) text += ",\"k" + std::to_string(i) + "\":[1]";
    auto const args = json::parse_strict(text + "}}");
    ASSERT_TRUE(args.has_value()) << args.error();
    // The clock starts after parsing, so just the command is measured, as processor time of this
    // thread.
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    auto const a = call(ctx, "update_settings", *args);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The answer holds the 11 members of the settings and none of the 100000 extra ones.
    EXPECT_EQ(a.value.size(), 11u);
    EXPECT_EQ(a.value["theme"], "dark");
    // Generous: merging every key one by one takes minutes here.
    EXPECT_LT(after.tv_sec - before.tv_sec, 10);
}

TEST_F(Commands, FolderCheckAndOpeningOnlyOurOwnPaths) {
    EXPECT_EQ(run("check_folder").value.dump(),
              R"({"available":false,"path":null,"reason":"not_set"})");
    EXPECT_EQ(run("open_download_folder").value["message"], "Nie wybrano folderu pobierania.");
    EXPECT_EQ(run("open_order_folder", {{"orderId", "X"}}).value["message"],
              "Brak folderu do otwarcia.");

    // A path that leads to a file can be saved as the download folder, but checking it reports
    // "unavailable" and opening it is refused.
    auto const file = (dir / "a-file").string();
    test::write_file(file, "x");
    ASSERT_TRUE(run("update_settings", {{"patch", {{"downloadFolder", file}}}}).ok);
    EXPECT_EQ(run("check_folder").value.dump(),
              R"({"available":false,"path":")" + file + R"(","reason":"unavailable"})");
    EXPECT_EQ(run("open_download_folder").value["code"], "folder_unavailable");

    auto const folder = dir / "downloads";
    // The folder A-unpacked exists on disk, but no row points to it, so it must not be opened for
    // order A.
    std::filesystem::create_directories(folder / "A-unpacked");
    test::write_file(folder / "zipA.zip", "zip");
    ASSERT_TRUE(run("update_settings", {{"patch", {{"downloadFolder", folder.string()}}}}).ok);
    EXPECT_EQ(run("check_folder").value.dump(),
              R"({"available":true,"path":")" + folder.string() + R"("})");
    store_order("A", ago(60));
    // Cart 0 has neither folder nor archive and cart 1 has an archive only, so opening the order
    // reveals that archive.
    exec("INSERT INTO order_files(order_id,cart,zip_path,updated_at) VALUES('A',1,'" +
         (folder / "zipA.zip").string() + "','x')");
    ASSERT_TRUE(run("open_order_folder", {{"orderId", "A"}}).ok);
    // Cart 0 now names a folder that is missing without being marked as a failed unpacking. That
    // is reported as an error, even though cart 1 still has an archive that could be shown.
    exec("UPDATE order_files SET extracted_path = '" + (folder / "gone").string() +
         "' WHERE cart = 0");
    EXPECT_EQ(run("open_order_folder", {{"orderId", "A"}}).value["message"],
              "Folder nie istnieje na dysku.");
    // An order without any stored files falls back to the download folder itself.
    ASSERT_TRUE(run("open_order_folder", {{"orderId", "unknown"}}).ok);
    // The refused attempts must not have reached the opener, so just the two successful ones
    // appear here.
    EXPECT_EQ(opener->calls, (std::vector<std::string>{"reveal " + (folder / "zipA.zip").string(),
                                                       "open " + folder.string()}));
}

// A cart whose unpacking failed keeps the folder it was meant for, which may be missing or hold
// part of the cart: opening the order shows its archive instead, and a lower cart's failure
// does not hide a higher cart that was unpacked.
TEST_F(Commands, OpeningAnOrderAfterAFailedUnpackingRevealsTheArchive) {
    auto const folder = dir / "downloads";
    // A-half and A-1 are created while "gone" never is, so the cases can tell a missing folder
    // from an existing but incomplete one.
    std::filesystem::create_directories(folder / "A-half");
    std::filesystem::create_directories(folder / "A-1");
    test::write_file(folder / "zipA.zip", "zip");
    ASSERT_TRUE(run("update_settings", {{"patch", {{"downloadFolder", folder.string()}}}}).ok);
    store_order("A", ago(60));
    auto const zip = (folder / "zipA.zip").string();
    struct Case {
        char const* what;
        std::string cart0;  // SET clause of cart 0
        std::string cart1;  // a second cart, when not empty
        std::string expected;
    };
    // In the first two cases the failed cart leads to its archive whether or not its folder
    // exists. In the third, cart 0 failed but cart 1 is done and its folder exists, so that folder
    // is opened and the archive is left aside.
    std::vector<Case> const cases = {
        {"folder missing",
         "status = 'extract_failed', extracted_path = '" + (folder / "gone").string() + "'", "",
         "reveal " + zip},
        {"folder holding part of the cart",
         "status = 'extract_failed', extracted_path = '" + (folder / "A-half").string() + "'", "",
         "reveal " + zip},
        {"a higher cart unpacked",
         "status = 'extract_failed', extracted_path = '" + (folder / "gone").string() + "'",
         "status = 'done', extracted_path = '" + (folder / "A-1").string() + "'",
         "open " + (folder / "A-1").string()},
    };
    for (auto const& c : cases) {
        // The next statement updates every cart of the order, so cart 1 from an earlier case must
        // be gone first.
        exec("DELETE FROM order_files WHERE order_id = 'A' AND cart = 1");
        exec("UPDATE order_files SET zip_path = '" + zip + "', " + c.cart0 +
             " WHERE order_id = 'A'");
        if (!c.cart1.empty()) {
            exec("INSERT INTO order_files(order_id,cart,updated_at) VALUES('A',1,'x')");
            exec("UPDATE order_files SET " + c.cart1 + " WHERE order_id = 'A' AND cart = 1");
        }
        opener->calls.clear();
        auto const a = run("open_order_folder", {{"orderId", "A"}});
        EXPECT_TRUE(a.ok) << c.what << ": " << a.value.dump();
        EXPECT_EQ(opener->calls, std::vector<std::string>{c.expected}) << c.what;
    }
}

TEST_F(Commands, OrderCardsFollowThe28DayRule) {
    sign_in();
    // The first order is one second past 28 days and the second is a day within the limit.
    store_order("OLD", ago(28 * 86400 + 1));
    store_order("NEW", ago(27 * 86400));
    auto old = run("fetch_summary_pdf", {{"orderId", "OLD"}});
    EXPECT_EQ(
        old.value.dump(),
        R"({"code":"other","message":"Karta zamówienia nie jest już dostępna (minęło 28 dni od złożenia)."})");
    // The age is checked against the stored creation time, so the service is not asked for a card
    // that is too old.
    EXPECT_TRUE(service.requests("orders/summary").empty());

    service.set_card("NEW", "%PDF-1.4 card");
    // A null refresh is accepted and does not force anything, as if it had been left out.
    auto fresh = run("fetch_summary_pdf", {{"orderId", "NEW"}, {"refresh", nullptr}});
    ASSERT_TRUE(fresh.ok) << fresh.value.dump();
    ASSERT_EQ(fresh.value.size(), 1u);
    auto const path = fresh.value["path"].get<std::string>();
    EXPECT_EQ(test::read_file(path), "%PDF-1.4 card");
    // Opening the card twice uses the file fetched above, so the three commands together make a
    // single request.
    ASSERT_TRUE(run("open_summary_pdf", {{"orderId", "NEW"}}).ok);
    ASSERT_TRUE(run("open_summary_pdf", {{"orderId", "NEW"}}).ok);
    EXPECT_EQ(service.requests("orders/summary").size(), 1u);  // cached
    // The path is also kept in the database, and it must match the one that was answered.
    auto stored = *ctx->db.call([](sqlite3* c) -> Result<std::string> {
        auto s = db::sql::Stmt::prepare(
            c, "SELECT card_pdf_path FROM local_meta WHERE order_id = 'NEW'");
        if (!s) return fail(s.error());
        (void)s->step();
        return s->text(0);
    });
    EXPECT_EQ(stored, path);
    EXPECT_EQ(opener->calls.back(), "open " + path);
}

TEST_F(Commands, QueueCommandsAnswerAndBroadcast) {
    // Nothing to enqueue is a success: the answer still has its three lists, all empty.
    auto none = run("enqueue_downloads", {{"orderIds", ordered::array()}, {"force", false}});
    EXPECT_EQ(none.value.dump(), R"({"enqueued":[],"skippedDownloaded":[],"skippedActive":[]})");
    // Clearing first makes sure that the snapshot awaited below comes from the pause and not from
    // an earlier change.
    events->clear();
    EXPECT_EQ(run("pause_queue").value, ordered(nullptr));
    // The broadcast may arrive after the command has answered, so the test waits for up to five
    // seconds.
    auto const snap = events->wait_for("queue-updated", std::chrono::seconds(5));
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->json()["pausedReason"], "user");
    auto const state = run("get_queue_state");
    EXPECT_EQ(state.value["paused"], true);
    EXPECT_EQ(run("count_pending_backlog").value, 0);
    // Cancelling or retrying a file of an order that is not stored is no error; both simply answer
    // null.
    EXPECT_EQ(run("cancel_download", {{"orderId", "A"}}).value, ordered(nullptr));
    EXPECT_EQ(run("retry_file", {{"orderId", "A"}, {"cart", 0}}).value, ordered(nullptr));
}

TEST_F(Commands, ASecondProcessOnTheSameDataFolderIsRefused) {
    // The fixture's context is still alive and holds the data folder, so a second setup on the
    // same folders has to fail with a text saying that it is in use.
    auto second = setup({.app = events,
                         .secrets = platform::make_memory_store(),
                         .opener = opener,
                         .config_dir = dir / "config",
                         .data_dir = dir / "data"});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message().find("jest używany przez inny"), std::string::npos);
}

}  // namespace
}  // namespace nk::commands
