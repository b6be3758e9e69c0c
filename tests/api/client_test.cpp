/*
 * Checks the service client at two levels: pure functions (URL joining, segment encoding, envelope
 * and Retry-After decoding) on literal input, then whole exchanges with a FakeService. A fixture
 * test prepares the fake's tokens or replies, calls the client, and reads the result from the
 * returned value, the fake's request log and the recorded events. Replies and token lifetimes have
 * to be set before the call that is to meet them. The refresh tests together fix one rule: a
 * rejected login pair is dropped, while a refresh that merely failed leaves it in place.
 */
#include "api/client.hpp"

#include <cstdlib>
#include <latch>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nk/version.hpp>

#include "platform/clock.hpp"
#include "support/fake_jwt.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk::api {
namespace {

using platform::http::Method;
using platform::http::Response;
using test::FakeService;
using test::Reply;

// GoogleTest builds a new fixture for each test, so tokens, log and events start afresh. The
// member order matters: `client` is initialised through `make()`, which reads the address of
// `service`, so `service` has to be declared above it. Destruction runs the other way and ends the
// client first.
struct ClientFixture : ::testing::Test {
    FakeService service;
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
    std::shared_ptr<ApiClient> client = make();

    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. The stall timeout of 5 s leaves ample room for the slowest scripted reply,
    // which waits 500 ms.
    std::shared_ptr<ApiClient> make() {
        auto c = ApiClient::create({.base = service.base_url(),
                                    .secrets = platform::make_memory_store(),
                                    .stall_timeout = std::chrono::seconds(5)});
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    // Puts a pair issued by the fake straight into the token store, with no login request. A
    // failed ASSERT leaves only this function, and the calling test goes on without a pair.
    void sign_in() {
        auto pair = service.issue_tokens();
        ASSERT_TRUE(client->tokens().set_pair(pair.jwt, pair.refresh_token));
    }
};

// Slashes are dropped on both sides of the joint and one is put back: "api//" and "//orders" meet
// as "api/orders", and "licenses", which brings none, still gets one. Nothing is sent here, so a
// null secret store is enough.
TEST(ApiClientPure, UrlJoinsWithExactlyOneSlash) {
    auto c = ApiClient::create({.base = "https://h.example/api//", .secrets = nullptr});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->url("//orders/list/0/50/0"), "https://h.example/api/orders/list/0/50/0");
    EXPECT_EQ((*c)->url("licenses"), "https://h.example/api/licenses");
}

// A segment is one piece of a path, so whatever could end it is escaped: "/", "?", "#". The dots
// of "." and ".." are escaped when they are the whole segment, as URL handling would otherwise
// resolve them and climb a level. In "a/../b" they may stay, since the escaped slashes keep the
// text in one segment. Other text goes byte by byte in UTF-8: "ż" is C5 BC and becomes "%C5%BC".
TEST(ApiClientPure, PathSegmentsCannotReachAnotherEndpoint) {
    std::pair<char const*, char const*> const cases[] = {
        {"A-1_b.c~", "A-1_b.c~"},
        {"12345", "12345"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a/../b", "a%2F..%2Fb"},
        {"x?y#z", "x%3Fy%23z"},
        {"zażółć", "za%C5%BC%C3%B3%C5%82%C4%87"},
        {"a b", "a%20b"},
    };
    for (auto const& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

// A boolean `status` counts for more than the HTTP status: true is accepted even with 500, and
// false is accepted with 200 but is an error with 400 or 404. The message comes from a textual
// `error`, or from `message` when there is no `error` member. An `error` of null therefore gives
// the general text with the status number, although a `message` stands beside it. A body that is
// not JSON has a text of its own.
TEST(ApiClientPure, EnvelopeDecoding) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // nothing: accepted
    };
    std::vector<Case> const cases = {
        {500, R"({"status":true,"data":1})", std::nullopt},
        {200, R"({"status":false})", std::nullopt},
        {404, R"({"status":false,"error":"Nie ma"})", "Nie ma"},
        {400, R"({"status":false,"error":null,"message":"m"})", "Błąd serwera (HTTP 400)."},
        {400, R"({"status":false,"message":"tylko message"})", "tylko message"},
        {200, R"({"status":"true"})", "Błąd serwera (HTTP 200)."},
        {502, "<html>Bad gateway</html>", "Nieprawidłowa odpowiedź serwera (HTTP 502)."},
        {200, R"([1,2])", "Błąd serwera (HTTP 200)."},
        {200, "{\"status\":true,\"data\":\"\xff\"}", std::nullopt},  // bad UTF-8 replaced
        // One U+FFFD for the cut character, then the letter after it.
        {404,
         "{\"status\":false,\"error\":\"z\xE2\x82"
         "A\"}",
         "z\xEF\xBF\xBD"
         "A"},
    };
    for (auto const& c : cases) {
        auto r = decode_envelope(Response{.status = c.status, .headers = {}, .body = c.body});
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.body << " " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error().kind(), AppError::Kind::Api);
            EXPECT_EQ(r.error().message(), *c.error) << c.body;
        }
    }
    // 509 is decided before the body is looked at: "not read" is no JSON, yet the result is the
    // throttled error with its 120 seconds and not an invalid reply.
    auto throttled = decode_envelope(
        Response{.status = 509, .headers = {{"Retry-After", "120"}}, .body = "not read"});
    ASSERT_FALSE(throttled.has_value());
    EXPECT_EQ(throttled.error(), AppError::throttled(120));
}

// The innermost array is empty, so a depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The envelope object takes one of the 512 levels, so 511 arrays inside it are read and 512 are
// not. Going beyond the limit is an ordinary error value, also at 100000 levels, where a reader
// that recursed without a limit could exhaust its stack.
TEST(ApiClientPure, NestingIsReadUpToTheLimitAndIsAnInvalidReplyBeyond) {
    constexpr int kLimit = 512;  // the reader's depth limit; the envelope is one level
    auto decode = [](std::string body) {
        return decode_envelope(Response{.status = 200, .headers = {}, .body = std::move(body)});
    };
    auto within = decode(R"({"status":true,"data":)" + nested_arrays(kLimit - 1) + "}");
    ASSERT_TRUE(within.has_value()) << within.error().message();
    json::ordered const* inner = &(*within)["data"];
    // `data` is itself the first array. The loop runs from 2 to 511, which is 510 steps down, and
    // so ends at array 511, the empty innermost one. This shows that the whole depth was kept and
    // not just accepted.
    for (int depth = 2; depth < kLimit; ++depth) inner = &inner->at(0);
    EXPECT_EQ(*inner, json::ordered::array());

    std::string nested_objects;
    // Builds 512 objects around the number 1. With the envelope that makes 513 levels, one too
    // many, so objects are shown to count towards the limit just as arrays do.
    for (int i = 0; i < kLimit; ++i) nested_objects += R"({"a":)";
    nested_objects += "1" + std::string(kLimit, '}');
    for (auto const& data : {nested_arrays(kLimit), nested_arrays(100000), nested_objects}) {
        auto beyond = decode(R"({"status":true,"data":)" + data + "}");
        ASSERT_FALSE(beyond.has_value()) << data.size();
        EXPECT_EQ(beyond.error(), AppError::api("Nieprawidłowa odpowiedź serwera (HTTP 200)."));
    }
}

// Blanks around the number and one leading plus are accepted, and all else falls back to 3600
// seconds: a missing or empty value, a date, a negative number, a lone plus, a stray byte. The
// range is that of an unsigned 64-bit number: 18446744073709551615 is its largest value and is
// kept, while one more overflows and gives the fallback.
TEST(ApiClientPure, RetryAfter) {
    std::pair<std::optional<std::string>, std::uint64_t> const cases[] = {
        {"120", 120},
        {"  +60\t", 60},
        {"-5", 3600},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 3600},
        {"18446744073709551616", 3600},
        {"18446744073709551615", 18446744073709551615ull},
        {std::nullopt, 3600},
        {"", 3600},
        {"1\x80", 3600},
        {"+", 3600},
    };
    for (auto const& [value, secs] : cases) {
        EXPECT_EQ(parse_retry_after(value), secs) << value.value_or("<none>");
    }
}

TEST_F(ClientFixture, SendsTheServiceHeadersAndSortedBodies) {
    sign_in();
    client->set_locale("pl");
    service.set_reply("orders/status", Reply::ok(nullptr));
    // The members are given with `status` first but leave with `paloma_order_id` first. Sorted
    // names give one predictable text for a body, whatever order the caller writes them in.
    auto posted = client->post_json("orders/status", {{"status", "s"}, {"paloma_order_id", "1"}});
    ASSERT_TRUE(posted.has_value()) << posted.error().message();
    auto const req = service.requests("orders/status").back();
    EXPECT_TRUE(req.header("Authorization")->starts_with("Bearer "));
    EXPECT_EQ(req.header("X-API-App-Version"), kVersion);
    EXPECT_EQ(req.header("Accept-Language"), "pl");
    EXPECT_EQ(req.body, R"({"paloma_order_id":"1","status":"s"})");

    // A locale holding a line break would start a header line of its own if it were copied as it
    // stands. It is replaced by "en" as a whole, not trimmed to "pl". The call is a public one, so
    // it also shows that no bearer token goes out there although a pair is held.
    client->set_locale("pl\r\nX-Evil: 1");
    ASSERT_TRUE(client->get_public("order_statuses"));
    auto const pub = service.requests("order_statuses").back();
    EXPECT_EQ(pub.header("Accept-Language"), "en");
    EXPECT_FALSE(pub.header("Authorization").has_value());
    EXPECT_FALSE(pub.header("X-Evil").has_value());
}

// A token with 119 seconds left is refreshed before the request, and one with 300 is used as it
// is. Clearing the log in each round keeps the refresh of the first out of the count of the
// second.
TEST_F(ClientFixture, RefreshesBeforeExpiryOnlyBelow120Seconds) {
    for (auto const& [lifetime, refreshes] : {std::pair{119, 1u}, std::pair{300, 0u}}) {
        service.clear_log();
        service.set_token_lifetime(std::chrono::seconds(lifetime));
        sign_in();
        // `sign_in` has to stand between the two settings: the held token gets the short lifetime,
        // and the one that the refresh brings gets an hour, well above the threshold.
        service.set_token_lifetime(std::chrono::seconds(3600));
        ASSERT_TRUE(client->request(Method::Get, "licenses"));
        EXPECT_EQ(service.requests("auth/refresh_token").size(), refreshes) << lifetime;
    }
}

// Two cases without a known expiry. With no pair the call fails inside the client, and the empty
// log shows that nothing was sent. With a pair the token counts as due and is refreshed first.
TEST_F(ClientFixture, UnreadableExpiryRefreshesWhileAPairIsHeld) {
    EXPECT_EQ(client->request(Method::Get, "licenses").error(), AppError::auth_expired());
    EXPECT_TRUE(service.requests().empty());

    auto pair = service.issue_tokens();
    // "!!" is no base64url text, so the expiry cannot be read from this token. The refresh token
    // beside it is a genuine one, which is why the refresh succeeds and the request goes through.
    ASSERT_TRUE(
        client->tokens().set_pair(test::jwt_with_payload_segment("!!"), pair.refresh_token));
    ASSERT_TRUE(client->request(Method::Get, "licenses"));
    EXPECT_EQ(service.requests("auth/refresh_token").size(), 1u);
}

TEST_F(ClientFixture, TwoRequestsRejectedAtOnceShareOneRefresh) {
    sign_in();
    service.expire_jwts();
    // The refresh answers slowly, so that both rejections arrive while it runs.
    auto const fresh = service.issue_tokens();
    // The reply is built by hand because the test needs both a delay and a token known in advance.
    // Its pair is issued after `expire_jwts`, so the fake accepts it when the requests are
    // repeated.
    test::Reply slow =
        test::Reply::ok({{"jwt_token", fresh.jwt}, {"refresh_token", fresh.refresh_token}});
    slow.delay = std::chrono::milliseconds(500);
    service.push_reply("auth/refresh_token", slow);
    // The latch holds both threads until both exist, so that their requests leave close together.
    // Each thread writes its own element of `results`, which is sized beforehand and read after
    // the joins, so no lock is needed.
    std::latch go(1);
    std::vector<Result<json::ordered>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            go.wait();
            results[i] = client->request(Method::Get, "licenses");
        });
    }
    go.count_down();
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(service.requests("auth/refresh_token").size(), 1u);
    // Each went out twice: rejected with the old token, then accepted with the new one.
    auto const licenses = service.requests("licenses");
    ASSERT_EQ(licenses.size(), 4u);
    // Counts the four requests by their token. Two carry the fresh one and there are two different
    // tokens in all, so the other two must have carried the old one.
    std::map<std::string, int> by_token;
    for (auto const& r : licenses) ++by_token[r.header("Authorization").value_or("")];
    EXPECT_EQ(by_token["Bearer " + fresh.jwt], 2);
    EXPECT_EQ(by_token.size(), 2u);
}

// Revoking takes the refresh token as well, so the refresh that follows the rejection is itself
// rejected. That drops the pair and sends one event with an empty object as its payload.
TEST_F(ClientFixture, ARejectedRefreshEndsTheSessionOnce) {
    sign_in();
    client->set_app_handle(events);
    service.revoke_all_tokens();
    EXPECT_EQ(client->request(Method::Get, "licenses").error(), AppError::auth_expired());
    EXPECT_FALSE(client->tokens().has_session());
    EXPECT_EQ(events->count("auth-expired"), 1u);
    EXPECT_EQ(events->named("auth-expired")[0].payload, "{}");
    // Without a pair nothing more is sent and nothing broadcast.
    EXPECT_EQ(client->request(Method::Get, "licenses").error(), AppError::auth_expired());
    EXPECT_EQ(events->count("auth-expired"), 1u);
}

// The pair is dropped even while there is nobody to tell. The event is not kept for later either:
// setting the handle afterwards brings nothing.
TEST_F(ClientFixture, RejectedRefreshBeforeTheHandleIsSetBroadcastsNothing) {
    sign_in();
    service.revoke_all_tokens();
    EXPECT_EQ(client->refresh().error(), AppError::auth_expired());
    EXPECT_FALSE(client->tokens().has_session());
    client->set_app_handle(events);
    EXPECT_EQ(events->count("auth-expired"), 0u);
}

// A server error and an incomplete answer say nothing about whether the pair is still good, so it
// is kept and a later refresh can use it. The second reply has a new `jwt_token` but no
// `refresh_token`, and half a pair is refused.
TEST_F(ClientFixture, RefreshFailuresThatKeepThePair) {
    sign_in();
    service.set_reply("auth/refresh_token", Reply::error(500, "awaria"));
    EXPECT_EQ(client->refresh().error(), AppError::api("awaria"));
    EXPECT_TRUE(client->tokens().has_session());
    service.set_reply("auth/refresh_token", Reply::ok({{"jwt_token", "x"}}));
    EXPECT_EQ(client->refresh().error(),
              AppError::api("Nieprawidłowa odpowiedź auth/refresh_token."));
    EXPECT_TRUE(client->tokens().has_session());
}

// The endpoint answers 401 whatever the token. The first rejection leads to one refresh and one
// repeat, and the second ends the session instead of starting another round: two requests, one
// refresh, one event.
TEST_F(ClientFixture, SecondRejectionOfARequestEndsTheSession) {
    sign_in();
    client->set_app_handle(events);
    service.set_reply("licenses", Reply::error(401, "no"));
    EXPECT_EQ(client->request(Method::Get, "licenses").error(), AppError::auth_expired());
    EXPECT_EQ(service.requests("auth/refresh_token").size(), 1u);
    EXPECT_EQ(service.requests("licenses").size(), 2u);
    EXPECT_FALSE(client->tokens().has_session());
    EXPECT_EQ(events->count("auth-expired"), 1u);
}

// On a public call 401 means what the service says, here a wrong password. It is passed on as an
// ordinary error even though a pair is held that could be refreshed.
TEST_F(ClientFixture, PublicCallsNeverRefresh) {
    sign_in();
    service.set_reply("auth/login", Reply::error(401, "Złe hasło"));
    EXPECT_EQ(client->post_public("auth/login", {{"login", "a"}, {"password", "b"}}).error(),
              AppError::api("Złe hasło"));
    EXPECT_TRUE(service.requests("auth/refresh_token").empty());
}

// The call wants a redirect, and the other outcomes fall into kinds: 403 and 404 are terminal, 509
// is throttled, the rest are plain service errors. A Location with a control character counts as
// missing. A 404 whose envelope says true has no error text to show, so a fixed text takes its
// place, and a 200 is refused because it names no address.
TEST_F(ClientFixture, RedirectLocationAndItsRefusals) {
    sign_in();
    struct Case {
        Reply reply;
        Result<std::string> expected;
    };
    std::vector<Case> const cases = {
        {Reply{.status = 302, .headers = {{"Location", "http://files/x.zip"}}},
         std::string("http://files/x.zip")},
        {Reply{.status = 302, .headers = {{"Location", "http://files/\x7f"}}},
         fail(AppError::api("Brak adresu pliku w odpowiedzi serwera."))},
        {Reply{.status = 302}, fail(AppError::api("Brak adresu pliku w odpowiedzi serwera."))},
        {Reply::error(404, "Brak pliku"), fail(AppError::terminal("Brak pliku"))},
        {Reply{.status = 403, .body = "<html>"},
         fail(AppError::terminal("Nieprawidłowa odpowiedź serwera (HTTP 403)."))},
        {Reply::json(404, {{"status", true}}),
         fail(AppError::terminal("Plik archiwum nie jest dostępny."))},
        {Reply{.status = 509, .headers = {{"Retry-After", "60"}}}, fail(AppError::throttled(60))},
        {Reply::ok(nullptr),
         fail(AppError::api("Nieoczekiwana odpowiedź serwera przy pobieraniu pliku."))},
        {Reply::error(500, "zły"), fail(AppError::api("zły"))},
    };
    for (auto const& c : cases) {
        // The reply is set under the endpoint's name, and the request for "orders/zip/1" below is
        // answered with it.
        service.set_reply("orders/zip", c.reply);
        EXPECT_EQ(client->get_redirect_location("orders/zip/1"), c.expected) << c.reply.status;
    }
}

// The document is raw bytes and not an envelope. Its 10 bytes lie far under the limit of 1024, so
// `cut` stays false. On a failing status the message is made from the number alone, and the body
// "x" does not appear in it.
TEST_F(ClientFixture, DocumentsAreReadWholeOrRefusedByStatus) {
    sign_in();
    service.set_reply("orders/summary", Reply{.status = 200,
                                              .headers = {{"Content-Type", "application/pdf"}},
                                              .body = "%PDF-1.4 x"});
    auto const doc = client->get_bytes("orders/summary/1", 1024);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->bytes, "%PDF-1.4 x");
    EXPECT_FALSE(doc->cut);
    service.set_reply("orders/summary", Reply::error(500, "x"));
    EXPECT_EQ(client->get_bytes("orders/summary/1", 1024).error(),
              AppError::api("Serwer zwrócił błąd 500 przy pobieraniu dokumentu."));
}

// A reply longer than 16 MiB is refused as it arrives: the transfer ends, so a huge reply never
// fills memory. One exactly at the bound is read.
TEST_F(ClientFixture, RepliesBeyond16MiBEndTheirTransferAsAnInvalidReply) {
    std::string const envelope = R"({"status":true,"data":{"jwt_token":"j","refresh_token":"r"}})";
    std::uint64_t const bound = kMaxReplyBytes;
    struct Case {
        char const* name;
        std::uint64_t length;
        bool chunked;
        bool accepted;
    };
    // Without an announced length the client has to count bytes as they arrive, which the chunked
    // cases cover; the last case announces its length. `c.length` is the size of the whole body,
    // as the padding is that length less the envelope.
    for (auto const& c : {Case{"exactly the bound", bound, true, true},
                          Case{"one byte more, without a length", bound + 1, true, false},
                          Case{"far more, without a length", 4 * bound, true, false},
                          Case{"far more, announced", 4 * bound, false, false}}) {
        SCOPED_TRACE(c.name);
        // The fake counts what it has sent while the test runs, hence an atomic. It is shared
        // because the reply kept by the fake refers to it as well.
        auto const sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        service.set_reply("auth/login", Reply{.body = envelope,
                                              .padding = c.length - envelope.size(),
                                              .chunked = c.chunked,
                                              .sent = sent});
        auto const reply = client->post_public("auth/login", {{"login", "a"}, {"password", "b"}});
        if (c.accepted) {
            ASSERT_TRUE(reply.has_value()) << reply.error().message();
            EXPECT_EQ((*reply)["data"]["jwt_token"], "j");
            continue;
        }
        EXPECT_EQ(reply, fail(AppError::api("Nieprawidłowa odpowiedź serwera (HTTP 200).")));
        // Only what the sockets could buffer went out beyond the bound.
        EXPECT_LT(sent->load(), 2 * bound) << sent->load();
    }
}

TEST(ApiClientExtraCa, AMissingFileIsLoggedOncePerClientAndIgnored) {
    test::LogCapture logs;
    ::setenv("NK_EXTRA_CA", "/nonexistent/ca.pem", 1);
    // The variable is set around `create` alone and removed before the checks, so a failing check
    // cannot leave it set for the tests that follow.
    auto c = ApiClient::create({.base = "https://h.example", .secrets = nullptr});
    ::unsetenv("NK_EXTRA_CA");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(
        logs.matching("Nie można wczytać NK_EXTRA_CA (/nonexistent/ca.pem): Błąd pliku: ").size(),
        2u);
}

// The fake's certificate comes from a root made for this test. The client created with that root
// named in NK_EXTRA_CA reaches the service, and goes on trusting it after the variable is gone.
TEST(ApiClientExtraCa, TheServiceOverHttpsWithTheExtraRoot) {
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path());
    FakeService service({.tls = pki});
    ::setenv("NK_EXTRA_CA", pki.ca_cert.c_str(), 1);
    auto c =
        ApiClient::create({.base = service.base_url(), .secrets = platform::make_memory_store()});
    ::unsetenv("NK_EXTRA_CA");
    ASSERT_TRUE(c.has_value());
    auto statuses = (*c)->get_public("order_statuses");
    EXPECT_TRUE(statuses.has_value()) << statuses.error().message();

    // Created once the variable is removed, this client does not know the root, so the extra trust
    // belongs to a client and not to the process. The failure is of the kind Http, not Api: the
    // connection failed before there was a reply to decode.
    auto plain = ApiClient::create({.base = service.base_url(), .secrets = nullptr});
    ASSERT_TRUE(plain.has_value());
    auto refused = (*plain)->get_public("order_statuses");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
}

}  // namespace
}  // namespace nk::api
