/*
 * Runs sign-in, session restore and account reconciliation against a fake HTTP service, with a
 * real database and settings in a temporary folder. A sign-in gets a token pair, stores it,
 * verifies the session, reconciles the local data with the account's licences and then wakes the
 * sync. The tests break this chain at different points and check what is left: the token pair, the
 * stored licences and the wake signal. A failed sign-in must leave neither a pair nor a pending
 * wake-up, while a failed restore keeps the pair unless the service rejected it.
 */
#include "auth.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "commands/auth.hpp"
#include "db/sqlite.hpp"
#include "db/sync_state_repo.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk::commands::auth {
namespace {

using test::FakeService;
using test::Reply;

// Member order matters: deps is initialised by make(), which reads dir, service and events, so
// these must be declared before it.
struct AuthFixture : ::testing::Test {
    test::TempDir dir;
    FakeService service;
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
    AuthDeps deps = make();

    AuthDeps make() {
        auto client = api::ApiClient::create(
            {.base = service.base_url(), .secrets = platform::make_memory_store()});
        auto db = db::Db::open(dir / "nk-downloader.db");
        auto settings = nk::settings::SettingsHandle::load(dir / "config");
        EXPECT_TRUE(client && db && settings);
        (*client)->set_app_handle(events);
        return AuthDeps{*client, *db, *settings, std::make_shared<platform::WakeSignal>()};
    }

    // The outer dereference unwraps the database result; the optional that remains is empty when
    // the key has no row.
    std::optional<std::string> state(std::string const& key) {
        return *deps.db.call([&](sqlite3* c) { return db::sync_state_repo::get_state(c, key); });
    }
    // A table name cannot be bound as an SQL parameter, so it is joined into the statement;
    // callers pass fixed names.
    std::int64_t count(std::string const& table) {
        return *deps.db.call([&](sqlite3* c) -> Result<std::int64_t> {
            auto s = db::sql::Stmt::prepare(c, "SELECT COUNT(*) FROM " + table);
            if (!s) return fail(s.error());
            (void)s->step();
            return s->int64(0);
        });
    }
    // Puts one order into each order table and sets the initial sync marker, so that a wipe is
    // visible everywhere it should reach. The licences are joined into an SQL literal and must not
    // contain a quote. A failed ASSERT here leaves this helper, not the calling test.
    void seed_store(std::string const& licenses) {
        ASSERT_TRUE(deps.db.call([&](sqlite3* c) {
            return db::sql::exec(
                c,
                "INSERT INTO orders(id,name,created_at,status,raw_json,last_seen_at) "
                "VALUES('o1','n','2026-01-01 00:00:00','new','{}','x');"
                "INSERT INTO order_files(order_id,cart,updated_at) VALUES('o1',0,'x');"
                "INSERT INTO local_meta(order_id) VALUES('o1');"
                "INSERT INTO sync_state(key,value) VALUES('initial_sync_done','1'),"
                "('session_licenses','" +
                    licenses + "')");
        }));
    }
};

// Opens and closes the given number of arrays: depth 2 gives [[]].
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Counts processor time of the calling thread, so waiting for the service and work on other
// threads do not distort the measurement.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The numbers are compared as text, so "10" comes before "9" because "1" sorts before "9". The
// result does not depend on the input order.
TEST(LicenseText, SortedAsTextWithDuplicatesKept) {
    EXPECT_EQ(license_text({9, 10}), "10,9");
    EXPECT_EQ(license_text({10, 9}), "10,9");
    EXPECT_EQ(license_text({5, 5}), "5,5");
    EXPECT_EQ(license_text({-5}), "-5");
    EXPECT_EQ(license_text({}), "");
}

TEST_F(AuthFixture, ReconciliationWipesOnlyForADisjointAccount) {
    struct Case {
        std::optional<std::string> stored;
        std::vector<std::int64_t> licenses;
        bool wiped;
        std::string stored_after;
    };
    // A shared licence keeps the data: "12,40" and {3, 12} have 12 in common. "5,6" and {7} share
    // nothing, so the store is wiped. An account without licences wipes nothing, but a stored
    // empty text counts as disjoint from {1}. Empty pieces in ",5,,6," are skipped. With nothing
    // stored there is no earlier account to compare, and the licences are just recorded.
    std::vector<Case> const cases = {
        {std::nullopt, {12}, false, "12"},
        {"12,40", {3, 12}, false, "12,3"},
        {"5,6", {7}, true, "7"},
        {"5", {5, 5}, false, "5,5"},
        {"", {1}, true, "1"},
        {"5,6", {}, false, ""},
        {",5,,6,", {6}, false, "6"},
    };
    for (auto const& c : cases) {
        // All cases share one database, so the rows of the previous case have to go before the
        // next is seeded.
        ASSERT_TRUE(deps.db.call([](sqlite3* conn) {
            return db::sql::exec(conn,
                                 "DELETE FROM orders; DELETE FROM order_files; DELETE FROM "
                                 "local_meta; DELETE FROM sync_state;");
        }));
        if (c.stored) seed_store(*c.stored);
        // A non-empty selection is needed to see that a wipe clears it and that keeping the data
        // leaves it alone.
        ASSERT_TRUE(deps.settings.update({{"selectedLicenses", {"5"}}}));
        test::LogCapture logs;
        ASSERT_TRUE(reconcile_local_account(deps, {.user_id = 1, .licenses = c.licenses}));
        std::string const label = c.stored.value_or("<none>") + " -> " + license_text(c.licenses);
        EXPECT_EQ(state("session_licenses"), c.stored_after) << label;
        // Without a stored value nothing was seeded, so the row counts are zero whether or not a
        // wipe ran and would prove nothing.
        if (!c.stored) continue;
        EXPECT_EQ(count("orders") == 0, c.wiped) << label;
        EXPECT_EQ(count("local_meta") == 0, c.wiped) << label;
        EXPECT_EQ(state("initial_sync_done").has_value(), !c.wiped) << label;
        EXPECT_EQ(deps.settings.get().selected_licenses.empty(), c.wiped) << label;
        EXPECT_EQ(logs.matching("Rozłączne zestawy licencji — inne konto, czyszczę lokalną bazę "
                                "zamówień")
                      .size(),
                  c.wiped ? 1u : 0u)
            << label;
    }
}

TEST_F(AuthFixture, LoginStoresThePairReconcilesAndWakesTheSyncOnce) {
    auto info = login(deps, FakeService::kLogin, FakeService::kPassword);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_TRUE(deps.api->tokens().has_session());
    // The first take consumes the signal; the second must find nothing, which shows that one
    // sign-in leaves a single wake-up.
    EXPECT_TRUE(deps.sync_trigger->try_take());
    EXPECT_FALSE(deps.sync_trigger->try_take());
    EXPECT_TRUE(state("session_licenses").has_value());
    auto const body = service.requests("auth/login").back().body;
    EXPECT_EQ(body, std::string(R"({"login":")") + FakeService::kLogin + R"(","password":")" +
                        FakeService::kPassword + R"("})");
}

TEST_F(AuthFixture, LoginRefusalsStoreNothing) {
    struct Case {
        Reply reply;
        AppError error;
    };
    // A service error passes its own text on. A 200 reply with a false status gives a fixed text
    // instead of its "x", and a body that is not JSON gives a text with the HTTP status.
    std::vector<Case> const cases = {
        {Reply::error(401, "Nieprawidłowe dane logowania"),
         AppError::api("Nieprawidłowe dane logowania")},
        {Reply::json(200, {{"status", false}, {"error", "x"}}),
         AppError::api("Nieprawidłowa odpowiedź auth/login.")},
        {Reply{.status = 502, .body = "<html>"},
         AppError::api("Nieprawidłowa odpowiedź serwera (HTTP 502).")},
    };
    for (auto const& c : cases) {
        service.set_reply("auth/login", c.reply);
        EXPECT_EQ(login(deps, "a@b.pl", "x").error(), c.error);
        EXPECT_FALSE(deps.api->tokens().has_session());
        EXPECT_FALSE(deps.sync_trigger->try_take());
    }
}

TEST_F(AuthFixture, DeeplyNestedRepliesAreInvalidAtSignInAndRestore) {
    auto const invalid = AppError::api("Nieprawidłowa odpowiedź serwera (HTTP 200).");
    // The forged replies carry tokens the service really issued, because login goes on to call
    // auth/verify with them.
    auto const pair = service.issue_tokens();
    // Nested in a member that no record reads.
    auto const login_reply = [&](std::string const& nested) {
        return Reply{.body = R"({"status":true,"data":{"jwt_token":")" + pair.jwt +
                             R"(","refresh_token":")" + pair.refresh_token + R"(","x":)" + nested +
                             "}}"};
    };
    // 100000 levels make the whole reply invalid, although the nested member itself is of no
    // interest to the reader.
    service.set_reply("auth/login", login_reply(nested_arrays(100000)));
    EXPECT_EQ(login(deps, FakeService::kLogin, FakeService::kPassword).error(), invalid);
    EXPECT_FALSE(deps.api->tokens().has_session());
    // Well within the limit such a member is simply not read.
    service.set_reply("auth/login", login_reply(nested_arrays(500)));
    auto info = login(deps, FakeService::kLogin, FakeService::kPassword);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(deps.api->tokens().jwt(), pair.jwt);
    // Takes the signal left by the successful sign-in; otherwise the last check of this test could
    // not tell whether the restore raised one.
    ASSERT_TRUE(deps.sync_trigger->try_take());

    service.set_reply("auth/verify", Reply{.body = R"({"status":true,"data":{"userId":1,)"
                                                   R"("licenses":[1],"x":)" +
                                                   nested_arrays(100000) + "}}"});
    // An unreadable reply says nothing about whether the tokens are still valid, so the restore
    // reports an error and keeps the pair.
    EXPECT_EQ(restore_session(deps).error(), invalid);
    EXPECT_TRUE(deps.api->tokens().has_session());
    EXPECT_FALSE(deps.sync_trigger->try_take());
}

TEST_F(AuthFixture, ARecordWithAHundredThousandUnknownKeysIsReadInLinearTime) {
    auto const pair = service.issue_tokens();
    std::string data =
        R"({"jwt_token":")" + pair.jwt + R"(","refresh_token":")" + pair.refresh_token + R"(")";
    // The keys k0, k1 and so on are all different, as a repeated one would be refused as a
    // duplicate instead of being read.
    for (int i = 0; i < 100000; ++i) data += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    service.set_reply("auth/login", Reply{.body = R"({"status":true,"data":)" + data + "}}"});
    auto const start = thread_cpu_seconds();
    auto info = login(deps, FakeService::kLogin, FakeService::kPassword);
    auto const spent = thread_cpu_seconds() - start;
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(deps.api->tokens().jwt(), pair.jwt);
    // Generous: a quadratic read takes minutes here, a linear one well under a second.
    EXPECT_LT(spent, 10.0);
}

// When verification yields no session record, sign-in still succeeds, with no user and no
// licences. The stored licence text is then empty rather than absent, and the sync is woken as
// usual.
TEST_F(AuthFixture, UnreadableVerificationGivesAnEmptySession) {
    service.set_session_info(nullptr);
    auto info = login(deps, FakeService::kLogin, FakeService::kPassword);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(json::dump(info->to_json()), R"({"userId":null,"licenses":[]})");
    EXPECT_EQ(state("session_licenses"), "");
    EXPECT_TRUE(deps.sync_trigger->try_take());
}

TEST_F(AuthFixture, AFailureAfterThePairWasStoredSignsOutAgain) {
    // Verification runs after the pair has been stored, so its failure has to remove the pair
    // again.
    service.set_reply("auth/verify", Reply::error(500, "awaria weryfikacji"));
    EXPECT_EQ(login(deps, FakeService::kLogin, FakeService::kPassword).error(),
              AppError::api("awaria weryfikacji"));
    EXPECT_FALSE(deps.api->tokens().has_session());
    // Verification must succeed again, or the second sign-in would fail there and never reach the
    // reconciliation.
    service.clear_replies("auth/verify");

    // A store that cannot be reconciled: the operator is told sign-in failed, so no pair stays.
    ASSERT_TRUE(deps.db.call([](sqlite3* c) { return db::sql::exec(c, "DROP TABLE sync_state"); }));
    auto failed = login(deps, FakeService::kLogin, FakeService::kPassword);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Db);
    EXPECT_FALSE(deps.api->tokens().has_session());
    EXPECT_FALSE(deps.sync_trigger->try_take());
}

TEST_F(AuthFixture, RestoreAnswersNothingWithoutAUsableSession) {
    // With no pair stored the answer is empty and the service is not contacted at all.
    auto none = restore_session(deps);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(service.requests().empty());

    auto pair = service.issue_tokens();
    ASSERT_TRUE(deps.api->tokens().set_pair(pair.jwt, pair.refresh_token));
    // Expired tokens alone could be renewed with the refresh token; revoking them as well leaves
    // no way back. That is a normal empty answer, not an error: the pair is dropped and
    // auth-expired is emitted once.
    service.expire_jwts();
    service.revoke_all_tokens();
    auto rejected = restore_session(deps);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE(rejected->has_value());
    EXPECT_FALSE(deps.api->tokens().has_session());
    EXPECT_EQ(events->count("auth-expired"), 1u);
    EXPECT_FALSE(deps.sync_trigger->try_take());
}

TEST_F(AuthFixture, RestoreKeepsThePairWhenTheServiceCannotBeReached) {
    auto pair = service.issue_tokens();
    ASSERT_TRUE(deps.api->tokens().set_pair(pair.jwt, pair.refresh_token));
    // A 503 is an error from the service, not a rejection of the tokens. The pair therefore stays,
    // and the same pair restores the session once the forced reply is gone.
    service.set_reply("auth/verify", Reply::error(503, "przerwa"));
    EXPECT_EQ(restore_session(deps).error(), AppError::api("przerwa"));
    EXPECT_TRUE(deps.api->tokens().has_session());
    service.clear_replies("auth/verify");
    auto info = restore_session(deps);
    ASSERT_TRUE(info.has_value() && info->has_value());
    EXPECT_TRUE(deps.sync_trigger->try_take());
}

}  // namespace
}  // namespace nk::commands::auth
