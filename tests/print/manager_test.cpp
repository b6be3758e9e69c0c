// The print manager with a fake `lp` on PATH: manual requests, the automatic selection, the
// pass and its outcomes, and the loop's wake.

#include "print/manager.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tools.hpp"
#include "support/recording_emitter.hpp"
#include "support/signed_in_client.hpp"
#include "support/temp_dir.hpp"

namespace nk::print {
namespace {

using namespace std::chrono_literals;
using json::ordered;
using test::FakeReply;
using test::FakeService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

// NotConfigured expects this exact message, under the code "other", both when no printer is chosen
// and when printing is switched off.
constexpr char const* kNotConfigured =
    "Drukowanie nie jest skonfigurowane — wybierz drukarkę w Ustawieniach.";

// Produces the UTC text form the store holds. Timestamps are compared as strings in these tests,
// so both sides have to share this one format.
std::string ago(std::int64_t secs) {
    return platform::clock::format_utc(platform::clock::unix_now() - secs);
}

// The defaults describe an order that a manual request and the automatic selection both accept: an
// hour old, not deleted, new, eligible, unprinted and with a card to fetch. A test names just the
// fields that make its order different. Designated initialisers must follow the declaration order,
// so moving a field here breaks the callers.
struct Order {
    std::string id;
    std::string created_at = ago(3600);
    std::optional<std::string> deleted_at{};
    std::string status = "new";
    // An order without a licence is selected automatically while no licences are chosen, and left
    // out as soon as one is.
    std::optional<std::string> license_id{};
    std::int64_t print_eligible = 1;
    // Setting this makes add() write a local_meta row as well; left empty, the order has no such
    // row.
    std::optional<std::string> printed_at{};
    // When false, the fake service gets no card for the order, and the print fails with a 404
    // while fetching it.
    bool with_card = true;
};

// Polls every 10 ms and checks the condition before the deadline, so it is evaluated at least once
// even with a zero limit. A timeout is returned as false and does not fail the test by itself: the
// caller has to assert on the result.
bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit = 20s) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Members are built in declaration order and each initialiser uses earlier ones: the client needs
// the service, the database and settings need the directory, and the manager needs nearly all of
// them. Destruction runs the other way, so the manager member goes first and the directory
// outlives everything that keeps files in it. The hour-long loop_wait means that a further loop
// pass within a test has to come from a wake.
struct PrintFixture : ::testing::Test {
    test::TempDir dir;
    FakeService service;
    test::FakeTools tools;
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
    std::shared_ptr<api::ApiClient> client = test::signed_in_client(service);
    db::Db db = db::Db::open(dir / "data" / "nk-downloader.db").value();
    settings::SettingsHandle settings = settings::SettingsHandle::load(dir / "config").value();
    std::shared_ptr<PrintManager> manager = PrintManager::create(
        events, client, db, settings, dir / "data",
        PrintTimings{.loop_wait = 1h, .tool_timeout = 30s, .card_retry_pause = 10ms});

    // The manager already exists at this point, since field initialisers run before SetUp. It has
    // to see the fakes and settings made here, and later changes by a test, at the time it uses
    // them.
    void SetUp() override {
        tools.reply("lp", FakeReply{.out = "request id is NK-1 (1 file(s))\n"});
        tools.reply("lpstat", FakeReply{.out = "NK\n"});
        configure({{"printingEnabled", true}, {"printerName", "NK"}});
    }

    // The patch changes the keys it names and leaves the rest, so a test can turn on autoPrint and
    // keep the printer from SetUp. A failed ASSERT here ends this helper, not the calling test.
    void configure(ordered const& patch) { ASSERT_TRUE(settings.update(patch)); }

    // Changes the store behind the manager's back, through the database it was created with, to
    // imitate events between a request and a pass.
    void exec(std::string const& text) {
        ASSERT_TRUE(db.call([&](sqlite3* c) { return db::sql::exec(c, text); }));
    }

    // Stores the order and, if wanted, its card on the fake service. For the id A-1 the name
    // becomes "Zamówienie A-1" and the card "%PDF-1.4 karta A-1"; tests compare both texts
    // literally. The creation time is bound to ?3 and so also fills last_seen_at.
    void add(Order const& o) {
        auto st = db.call([&](sqlite3* c) -> Status {
            auto s = db::sql::Stmt::prepare(
                c,
                "INSERT INTO orders(id, name, created_at, deleted_at, status, license_id, "
                "raw_json, "
                "last_seen_at, print_eligible) VALUES(?1, ?2, ?3, ?4, ?5, ?6, '{}', ?3, ?7)");
            if (!s) return fail(s.error());
            (void)s->bind(1, o.id);
            (void)s->bind(2, "Zamówienie " + o.id);
            (void)s->bind(3, o.created_at);
            (void)s->bind(4, o.deleted_at);
            (void)s->bind(5, o.status);
            (void)s->bind(6, o.license_id);
            (void)s->bind(7, o.print_eligible);
            if (auto r = s->run(); !r) return r;
            // An unprinted order stops here without a local_meta row, which lets tests tell
            // "nothing was recorded" from "recorded with empty columns".
            if (!o.printed_at) return {};
            auto m = db::sql::Stmt::prepare(
                c, "INSERT INTO local_meta(order_id, card_printed_at) VALUES(?1, ?2)");
            if (!m) return fail(m.error());
            (void)m->bind(1, o.id);
            (void)m->bind(2, *o.printed_at);
            return m->run();
        });
        ASSERT_TRUE(st) << st.error().message();
        if (o.with_card) service.set_card(o.id, "%PDF-1.4 karta " + o.id);
    }

    // (card_printed_at, card_pdf_path) of the order's local_meta row; nothing without a row.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> meta(
        std::string const& id) {
        // There are two levels of absence: the outer optional is empty when the order has no row,
        // the inner ones when a column is NULL. A database error makes value() throw, so it cannot
        // pass for a missing row.
        return db
            .call([&](sqlite3* c) -> Result<std::optional<std::pair<std::optional<std::string>,
                                                                    std::optional<std::string>>>> {
                auto s = db::sql::Stmt::prepare(
                    c, "SELECT card_printed_at, card_pdf_path FROM local_meta WHERE order_id = ?1");
                if (!s) return fail(s.error());
                (void)s->bind(1, id);
                auto row = s->step();
                if (!row) return fail(row.error());
                if (!*row) return std::nullopt;
                return std::make_optional(std::make_pair(*s->text_opt(0), *s->text_opt(1)));
            })
            .value();
    }
    // Folds a missing row and a NULL column into the same empty answer; use meta() where the
    // difference matters.
    std::optional<std::string> printed_at(std::string const& id) {
        auto const m = meta(id);
        return m ? m->first : std::nullopt;
    }

    // Ids come in the order the events were emitted, and an order printed twice appears twice.
    std::vector<std::string> completed() {
        std::vector<std::string> ids;
        for (auto const& e : events->named("print-completed"))
            ids.push_back(e.json()["orderId"].get<std::string>());
        return ids;
    }
    // One entry per lp call, so its size also serves as the count of print attempts that got as
    // far as lp.
    std::vector<std::vector<std::string>> lp_args() {
        std::vector<std::vector<std::string>> out;
        for (auto const& call : tools.calls("lp")) out.push_back(call.args);
        return out;
    }
    // Uses the same path function and data directory as the manager's cache, so tests can check
    // whether a card was kept or removed.
    std::filesystem::path card(std::string const& id) {
        return summary::card_path(dir / "data", id);
    }
    std::vector<std::string> queued_ids() {
        std::vector<std::string> ids;
        for (auto const& e : manager->queued()) ids.push_back(e.order_id);
        return ids;
    }
};

// ---- Manual requests ----

TEST_F(PrintFixture, EnqueueSortsByTheStoreAndQueuesEachOrderOnce) {
    // Each of these orders differs from the defaults in one respect; "old" lies 60 seconds beyond
    // the retention limit. "nope" in the request below is not stored at all.
    add({.id = "ok"});
    add({.id = "gone", .deleted_at = ago(60)});
    add({.id = "old", .created_at = ago(config::kRetentionSecs + 60)});
    add({.id = "printed", .printed_at = ago(60)});
    // Status, licence selection and eligibility do not matter for a manual request.
    add({.id = "canceled", .status = "canceled", .license_id = "9", .print_eligible = 0});
    configure({{"selectedLicenses", {"7"}}});

    // "ok" is named twice. The answer lists both mentions as queued, while the queue itself gets a
    // single entry for it.
    auto const r =
        manager->enqueue({"ok", "gone", "old", "printed", "nope", "ok", "canceled"}, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::dump(r->to_json()),
              R"({"queued":["ok","ok","canceled"],"skippedPrinted":["printed"],)"
              R"("skippedUnavailable":["gone","old","nope"]})");
    EXPECT_THAT(manager->queued(),
                ElementsAre(QueueEntry{"ok", false}, QueueEntry{"canceled", false}));
    // take_wake() also clears the wake, so each later check sees just what was raised after it.
    EXPECT_TRUE(manager->take_wake());

    // Forcing queues a printed order; an entry already queued keeps its own flag.
    auto const forced = manager->enqueue({"ok", "printed", "old"}, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->queued, (std::vector<std::string>{"ok", "printed"}));
    // Force overrides the printed mark but not availability: an order past retention is still
    // refused.
    EXPECT_EQ(forced->skipped_unavailable, (std::vector<std::string>{"old"}));
    EXPECT_THAT(manager->queued(),
                ElementsAre(QueueEntry{"ok", false}, QueueEntry{"canceled", false},
                            QueueEntry{"printed", true}));

    // An empty request still wakes the loop.
    EXPECT_TRUE(manager->take_wake());
    auto const empty = manager->enqueue({}, false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::dump(empty->to_json()),
              R"({"queued":[],"skippedPrinted":[],"skippedUnavailable":[]})");
    // The wake of the forced request was taken just before, so this one comes from the empty
    // request.
    EXPECT_TRUE(manager->take_wake());
    // Queuing alone must not print; that is left to a pass.
    EXPECT_THAT(lp_args(), IsEmpty());
}

// One way of being unconfigured: the patch is applied over the working settings of SetUp, and the
// name becomes the test's suffix.
struct Unconfigured {
    char const* name;
    ordered patch;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in its output in
// place of a raw dump of the value.
void PrintTo(Unconfigured const& c, std::ostream* os) {
    *os << c.name;
}

class NotConfigured : public PrintFixture, public ::testing::WithParamInterface<Unconfigured> {};

// F is failed first, while printing still works, so the test can show that losing the
// configuration leaves the failed set alone while the queue is emptied.
TEST_P(NotConfigured, RequestsAreRefusedAndAPassDropsTheQueueSilently) {
    add({.id = "A"});
    add({.id = "B"});
    add({.id = "F"});
    tools.reply("lp", FakeReply{.err = "boom", .exit_code = 1});
    ASSERT_TRUE(manager->enqueue({"F"}, false));
    ASSERT_TRUE(manager->tick());
    ASSERT_TRUE(manager->has_failed("F"));
    ASSERT_TRUE(manager->enqueue({"A", "B"}, false));
    (void)manager->take_wake();
    // Events and lp calls from F's failure are set aside here, so the checks at the end cover just
    // what happens after the settings change.
    events->clear();
    auto const calls = lp_args().size();

    configure(GetParam().patch);
    // Even a forced request is refused. It must leave no trace: no wake, and the queue stays at A
    // and B.
    auto const refused = manager->enqueue({"A"}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(json::dump(refused.error().to_record()),
              json::dump(ordered{{"code", "other"}, {"message", kNotConfigured}}));
    EXPECT_FALSE(manager->take_wake());
    EXPECT_THAT(queued_ids(), ElementsAre("A", "B"));

    // An entry taken off the queue before the switch is dropped as well.
    manager->process_one("A", true);
    // A pass without configuration counts as a success although it prints nothing; the entries are
    // gone afterwards, with no print-failed event for them.
    ASSERT_TRUE(manager->tick());
    EXPECT_THAT(queued_ids(), IsEmpty());
    EXPECT_EQ(lp_args().size(), calls);
    EXPECT_THAT(events->events(), IsEmpty());
    EXPECT_TRUE(manager->has_failed("F"));
    EXPECT_FALSE(meta("A").has_value());
}

// The second case still has the printer name from SetUp, so it proves that the switch by itself is
// enough to refuse.
INSTANTIATE_TEST_SUITE_P(Settings, NotConfigured,
                         ::testing::Values(Unconfigured{"NoPrinter", {{"printerName", nullptr}}},
                                           Unconfigured{"Disabled", {{"printingEnabled", false}}}),
                         [](auto const& test_info) { return std::string(test_info.param.name); });

// ---- One print ----

TEST_F(PrintFixture, APrintedCardIsRecordedAnnouncedAndRemovedFromTheCache) {
    add({.id = "A-1"});
    // The row exists before the print, so recording has to update it. The path of an opened card
    // must be cleared along with setting the print time.
    exec("INSERT INTO local_meta(order_id, card_pdf_path) VALUES('A-1', '/opened/card.pdf')");
    // The fake keeps a copy of what it was given.
    auto const copies = dir / "printed";
    // The manager deletes the cached card after a successful print, so its content can be checked
    // only in a copy made while lp runs. The arguments are -d, NK, -- and the path, which makes
    // the path $4 in the script.
    std::filesystem::create_directories(copies);
    tools.script("lp", "cp -- \"$4\" '" + copies.string() +
                           "/'\"$(basename -- \"$4\")\" && echo 'request id is NK-7 (1 file(s))'");
    test::LogCapture logs;

    ASSERT_TRUE(manager->enqueue({"A-1"}, false));
    ASSERT_TRUE(manager->tick());

    auto const path = card("A-1");
    EXPECT_THAT(lp_args(), ElementsAre(std::vector<std::string>{"-d", "NK", "--", path.string()}));
    EXPECT_EQ(test::read_file(copies / path.filename()), "%PDF-1.4 karta A-1");
    EXPECT_FALSE(std::filesystem::exists(path));
    auto const m = meta("A-1");
    ASSERT_TRUE(m && m->first);
    // The two bounds place the recorded time within the last minute; comparing text works because
    // the format sorts by time.
    EXPECT_LE(*m->first, db::now_utc());
    EXPECT_GE(*m->first, ago(60));
    EXPECT_EQ(m->second, std::nullopt);
    ASSERT_EQ(events->count("print-completed"), 1U);
    EXPECT_EQ(events->named("print-completed")[0].payload,
              R"({"orderId":"A-1","orderName":"Zamówienie A-1"})");
    EXPECT_THAT(
        logs.matching("[nk_downloader_lib::print][INFO] lp: request id is NK-7 (1 file(s))"),
        SizeIs(1));
    EXPECT_THAT(logs.matching("[nk_downloader_lib::print][INFO] Karta A-1 (Zamówienie A-1) wysłana "
                              "na drukarkę „NK\""),
                SizeIs(1));
    EXPECT_THAT(queued_ids(), IsEmpty());

    // An empty printer name counts as chosen; lp decides what it means.
    configure({{"printerName", ""}});
    // A plain reply now replaces the copying script. The order is already printed, so the next
    // request has to be forced.
    tools.reply("lp", FakeReply{.out = "request id is default-2 (1 file(s))\n"});
    ASSERT_TRUE(manager->enqueue({"A-1"}, true));
    ASSERT_TRUE(manager->tick());
    ASSERT_THAT(lp_args(), SizeIs(2));
    EXPECT_EQ(lp_args()[1], (std::vector<std::string>{"-d", "", "--", path.string()}));
    EXPECT_EQ(events->count("print-completed"), 2U);
}

// One pass meets three kinds of failure: lp refuses F1 and ghost, N1's document is not a PDF, and
// L1 has no document. With autoPrint on, the pass picks up F1, N1 and L1 itself; ghost is the one
// queued by hand.
TEST_F(PrintFixture, FailuresAreReportedAndTheFailedOrderWaitsForAManualRequest) {
    add({.id = "F1"});
    add({.id = "N1"});
    service.set_card("N1", "<html>\nbrak\n</html>");
    add({.id = "L1", .with_card = false});
    add({.id = "ghost"});
    configure({{"autoPrint", true}});
    tools.reply("lp",
                FakeReply{.err = "  lp: The printer or class does not exist.\n", .exit_code = 1});
    test::LogCapture logs;

    // "ghost" leaves the store after it was queued: its name is then its id.
    ASSERT_TRUE(manager->enqueue({"ghost"}, true));
    // The row goes but the card stays on the service, so this entry still reaches lp and fails
    // there like F1.
    exec("DELETE FROM orders WHERE id = 'ghost'");
    ASSERT_TRUE(manager->tick());

    // Keyed by order id, so the checks do not depend on the order in which the pass takes the
    // entries.
    std::map<std::string, ordered> failed;
    for (auto const& e : events->named("print-failed")) {
        failed[e.json()["orderId"].get<std::string>()] = e.json();
    }
    ASSERT_EQ(failed.size(), 4U);
    // The stderr text was "  lp: The printer or class does not exist." plus a newline; the
    // surrounding whitespace is trimmed before the prefix is added.
    auto const lp_failure = "lp zakończył się błędem: lp: The printer or class does not exist.";
    EXPECT_EQ(json::dump(failed["F1"]), json::dump(ordered{{"orderId", "F1"},
                                                           {"orderName", "Zamówienie F1"},
                                                           {"message", lp_failure},
                                                           {"code", "other"}}));
    EXPECT_EQ(json::dump(failed["ghost"]), json::dump(ordered{{"orderId", "ghost"},
                                                              {"orderName", "ghost"},
                                                              {"message", lp_failure},
                                                              {"code", "other"}}));
    // The reply is quoted on one line: "<html>\nbrak\n</html>" loses its line breaks.
    EXPECT_EQ(failed["N1"]["message"],
              "Serwer nie zwrócił poprawnego PDF. Odpowiedź: <html>brak</html>");
    EXPECT_EQ(failed["L1"]["message"], "Serwer zwrócił błąd 404 przy pobieraniu dokumentu.");
    EXPECT_THAT(logs.matching(std::string("[WARN] Wydruk karty F1: ") + lp_failure), SizeIs(1));
    // Only the cards that were fetched reached lp; they stay cached, and nothing is recorded.
    EXPECT_THAT(lp_args(), SizeIs(2));
    EXPECT_TRUE(std::filesystem::exists(card("F1")));
    EXPECT_FALSE(meta("F1").has_value());
    for (auto const* id : {"F1", "N1", "L1", "ghost"}) EXPECT_TRUE(manager->has_failed(id)) << id;
    EXPECT_THAT(completed(), IsEmpty());

    // The automatic selection leaves failed orders alone, although they are still unprinted.
    tools.reply("lp", FakeReply{.out = "request id is NK-2 (1 file(s))\n"});
    // lp would succeed now, so an unchanged call count shows that the orders were not tried again.
    ASSERT_TRUE(manager->tick());
    EXPECT_THAT(lp_args(), SizeIs(2));

    // A manual request takes the order out of the failed set and prints it.
    ASSERT_TRUE(manager->enqueue({"F1"}, false));
    // The request itself clears the failed mark, before any pass has run. N1, which was not
    // requested, keeps its mark below.
    EXPECT_FALSE(manager->has_failed("F1"));
    ASSERT_TRUE(manager->tick());
    EXPECT_THAT(completed(), ElementsAre("F1"));
    EXPECT_TRUE(printed_at("F1").has_value());
    EXPECT_TRUE(manager->has_failed("N1"));
}

TEST_F(PrintFixture, ForcedEntriesPrintAgainAndUnforcedOnesForPrintedOrdersAreDropped) {
    // The old date makes a reprint visible: the time read at the end must be recent, so the forced
    // print has to overwrite it.
    add({.id = "P", .printed_at = "2020-01-01 00:00:00"});
    add({.id = "Q"});

    auto const skipped = manager->enqueue({"P"}, false);
    ASSERT_TRUE(skipped);
    EXPECT_THAT(skipped->skipped_printed, ElementsAre("P"));

    // Q is printed elsewhere between the request and the pass.
    ASSERT_TRUE(manager->enqueue({"Q"}, false));
    // The entry was valid when queued, so the pass must check the printed mark again. It then
    // drops the entry quietly: no lp call, no event and no failed mark.
    exec("INSERT INTO local_meta(order_id, card_printed_at) VALUES('Q', '2021-01-01 00:00:00')");
    ASSERT_TRUE(manager->tick());
    EXPECT_THAT(lp_args(), IsEmpty());
    EXPECT_THAT(events->events(), IsEmpty());
    EXPECT_FALSE(manager->has_failed("Q"));

    ASSERT_TRUE(manager->enqueue({"P"}, true));
    ASSERT_TRUE(manager->tick());
    EXPECT_THAT(completed(), ElementsAre("P"));
    EXPECT_GE(printed_at("P").value_or(""), ago(60));
}

// ---- The automatic selection ----

struct SelectionCase {
    // Becomes the suffix of the test name, so it has to be unique and made of characters
    // GoogleTest accepts there.
    char const* name;
    // The chosen licences; an empty list means no filter, which also lets in orders without a
    // licence.
    std::vector<std::string> licenses;
    // The ids expected in the queue, in any order.
    std::vector<std::string> selected;
};

void PrintTo(SelectionCase const& c, std::ostream* os) {
    *os << c.name;
}

class AutomaticSelection : public PrintFixture,
                           public ::testing::WithParamInterface<SelectionCase> {};

// The five orders that must stay out all carry licence 7, and each has one other reason to be
// refused. In the cases that accept licence 7, the filter therefore cannot hide a missing check.
TEST_P(AutomaticSelection, OnlyEligibleUnprintedRecentOrdersOfTheSelectedLicenses) {
    add({.id = "lic7", .license_id = "7"});
    add({.id = "lic8", .license_id = "8"});
    add({.id = "nolic"});
    add({.id = "deleted", .deleted_at = ago(60), .license_id = "7"});
    add({.id = "canceled", .status = "canceled", .license_id = "7"});
    add({.id = "old", .created_at = ago(config::kRetentionSecs + 60), .license_id = "7"});
    add({.id = "baseline", .license_id = "7", .print_eligible = 0});
    add({.id = "printed", .license_id = "7", .printed_at = ago(60)});

    // A changed copy is handed straight to the selection; the stored settings stay as they were.
    auto s = settings.get();
    s.auto_print = true;
    s.selected_licenses = GetParam().licenses;
    ASSERT_TRUE(manager->queue_automatic(s));
    EXPECT_THAT(queued_ids(), UnorderedElementsAreArray(GetParam().selected));
    for (auto const& e : manager->queued()) EXPECT_FALSE(e.force);

    // A second selection adds nothing twice.
    ASSERT_TRUE(manager->queue_automatic(s));
    // The orders are still unprinted and match again, so the unchanged size shows that queued ids
    // are recognised.
    EXPECT_THAT(queued_ids(), SizeIs(GetParam().selected.size()));
}

// "Two" lists the licences in reverse to show that their order does not matter. The order without
// a licence is expected in "All" alone.
INSTANTIATE_TEST_SUITE_P(Licenses, AutomaticSelection,
                         ::testing::Values(SelectionCase{"All", {}, {"lic7", "lic8", "nolic"}},
                                           SelectionCase{"One", {"7"}, {"lic7"}},
                                           SelectionCase{"Two", {"8", "7"}, {"lic7", "lic8"}},
                                           SelectionCase{"Unknown", {"99"}, {}}),
                         [](auto const& test_info) { return std::string(test_info.param.name); });

// B is queued with force before the selection runs. It matches the selection too, yet keeps its
// place and its flag; A is added behind it, and C stays out because it failed.
TEST_F(PrintFixture, TheSelectionSkipsFailedOrdersAndKeepsAForcedEntryAsItIs) {
    add({.id = "A"});
    add({.id = "B"});
    add({.id = "C", .with_card = false});  // its card cannot be fetched: the print fails
    ASSERT_TRUE(manager->enqueue({"C"}, false));
    ASSERT_TRUE(manager->tick());
    ASSERT_TRUE(manager->has_failed("C"));
    ASSERT_TRUE(manager->enqueue({"B"}, true));
    auto s = settings.get();
    s.auto_print = true;
    ASSERT_TRUE(manager->queue_automatic(s));
    EXPECT_THAT(manager->queued(), ElementsAre(QueueEntry{"B", true}, QueueEntry{"A", false}));
}

// The request is made while the table still exists; dropping it afterwards makes the selection
// fail. A was queued by hand and does not depend on that selection, but the pass ends before it is
// taken.
TEST_F(PrintFixture, AFailedSelectionEndsThePassAndTheQueueWaits) {
    add({.id = "A"});
    ASSERT_TRUE(manager->enqueue({"A"}, false));
    configure({{"autoPrint", true}});
    exec("DROP TABLE local_meta");
    test::LogCapture logs;

    // loop_turn() turns the error into a warning in the log, so one failed pass does not end the
    // loop.
    manager->loop_turn();
    EXPECT_THAT(logs.matching("[nk_downloader_lib::print][WARN] print: Błąd bazy danych: "),
                SizeIs(1));
    EXPECT_THAT(queued_ids(), ElementsAre("A"));
    EXPECT_THAT(lp_args(), IsEmpty());
}

// ---- The loop ----

TEST_F(PrintFixture, WithoutASessionNoPassRuns) {
    add({.id = "A"});
    ASSERT_TRUE(manager->enqueue({"A"}, false));
    // The tokens are obtained before the session is cleared, so that the same client can be signed
    // in again below.
    auto const pair = service.issue_tokens();
    client->tokens().clear();
    manager->loop_turn();
    EXPECT_THAT(queued_ids(), ElementsAre("A"));
    EXPECT_THAT(lp_args(), IsEmpty());

    // No new request is made: the entry left from before must print once the session is back.
    ASSERT_TRUE(client->tokens().set_pair(pair.jwt, pair.refresh_token));
    manager->loop_turn();
    EXPECT_THAT(completed(), ElementsAre("A"));
}

// Wakes raised while a pass runs end the next wait at once; two of them count as one.
TEST_F(PrintFixture, TwoWakesDuringAPassGiveExactlyOneMorePass) {
    // New orders enter through the selection at the start of a pass, so which orders get printed
    // shows how many passes ran.
    configure({{"autoPrint", true}});
    // Each print waits until the test lets it go ("<card>.go").
    tools.script("lp", "while [ ! -e \"$4.go\" ]; do sleep 0.02; done; echo 'request id is NK-1'");
    // The marker sits next to the cached card, whose directory may not exist yet, because an order
    // can be released before its card is fetched.
    auto release = [&](std::string const& id) {
        std::filesystem::create_directories(card(id).parent_path());
        test::write_file(card(id).string() + ".go", "");
    };
    add({.id = "A"});

    // The loop runs on a copy of the manager while the test goes on using the original, so the
    // copies have to share their wake and their queue.
    auto loop = platform::spawn([m = *manager](std::stop_token stop) { m.run_loop(stop); });
    // A call to lp shows that the selection is done and the pass is now held inside A's print.
    ASSERT_TRUE(eventually([&] { return lp_args().size() == 1; }));

    // The first pass has made its selection: C waits for another pass.
    add({.id = "C"});
    // Both wakes must come before A is released; otherwise the pass could end between them and
    // each would get a pass of its own.
    manager->wake();
    manager->wake();
    release("A");
    ASSERT_TRUE(eventually([&] { return lp_args().size() == 2; }));

    // D arrives during the second pass, without a wake: it must wait for the long wait.
    add({.id = "D"});
    // D is released as well although it should not print yet: an unwanted third pass then
    // completes and is caught below instead of hanging in lp.
    release("C");
    release("D");
    ASSERT_TRUE(eventually([&] { return completed().size() == 2; }));
    // Leaves time for a wrong extra pass to show itself. The regular wait is an hour, so it cannot
    // bring D in here.
    std::this_thread::sleep_for(500ms);
    EXPECT_THAT(completed(), ElementsAre("A", "C"));

    manager->wake();
    EXPECT_TRUE(eventually([&] { return completed().size() == 3; }));
    EXPECT_THAT(completed(), ElementsAre("A", "C", "D"));

    // The loop is back in its hour-long wait, so joining within 10 seconds requires the stop
    // request to interrupt that wait.
    loop.abort();
    EXPECT_TRUE(loop.join_for(10s));
}

}  // namespace
}  // namespace nk::print
