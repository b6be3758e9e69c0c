// libFuzzer target over the decoding of a service reply: the input is the HTTP status as
// three digits followed by the body. Whatever the bytes: the accepted envelope (an object
// whose `status` is true, or false with a 2xx status) or an error whose text is clean UTF-8;
// 509 is always the throttling error. The UTF-8 repair gives valid text, leaves valid text
// alone and repairs nothing twice. Built by scripts/fuzz.sh.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/orders_reply.hpp"
#include "api/types.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"

namespace {

namespace json = nk::json;
namespace types = nk::api::types;
using json::ordered;
using nk::AppError;

// The seeds cover each way a reply can go: accepted, refused by the service, throttled, not JSON,
// and text with broken UTF-8.
void write_seeds() {
    using nk::fuzz::write_seed;
    // Builds an input in the form the target splits again: "401" and an object become
    // 401{"status":false,...} with nothing between them.
    auto const reply = [](std::string_view status, ordered const& body) {
        return std::string(status) + json::dump(body);
    };
    ordered const pair = {{"jwt_token", "aGVhZA.eyJleHAiOjE3fQ.c2ln"}, {"refresh_token", "r-1"}};
    write_seed("login", reply("200", {{"status", true}, {"data", pair}}));
    write_seed("verify",
               reply("200", {{"status", true}, {"data", {{"userId", 5}, {"licenses", {3, 5}}}}}));
    // A false status under a 2xx code is still an accepted envelope, here with no data in it.
    write_seed("no_page", reply("200", {{"status", false}}));
    write_seed("rejected", reply("401", {{"status", false}, {"error", "Złe hasło"}}));
    write_seed("message",
               reply("400", {{"status", false}, {"error", nullptr}, {"message", "Brak"}}));
    // The status is the string "true", not a boolean, so the status rule cannot accept it.
    write_seed("status_text", reply("200", {{"status", "true"}}));
    // A true status is enough under any code but 509, even 500.
    write_seed("true_500", reply("500", {{"status", true}, {"data", ordered::array()}}));
    write_seed("throttled", reply("509", {{"status", false}}));
    write_seed(
        "orders_page",
        "200" +
            std::string(R"({"status":true,"data":{"orders":[{"id":12345,"name":"Zam\u00f3wienie",)"
                        R"("created_at":"2026-01-01 10:00:00","deleted_at":null,"size":7340,)"
                        R"("total_photos":120,"md5":"d41d8","status":"new","license_id":7,)"
                        R"("file_names":["a.zip"],"urls":["https://f/1"],"carts":[1]},)"
                        R"({"id":"A-1","name":"x","created_at":"2025-03-01T10:00:00Z",)"
                        R"("status":"done","license_id":null,"size":-3,"carts":[-1]}]}})"));
    write_seed("html", "502<html><body>Bad gateway</body></html>");
    // B3 and B9 are lone continuation bytes in UTF-8. The literal is split before the d, which
    // would otherwise be read as one more hex digit of \xB9.
    write_seed("latin2", std::string("404{\"status\":false,\"error\":\"b\xB3\xB9"
                                     "d\"}"));
    // C0 AF is an overlong form of the slash, and E2 82 starts a three-byte character that the
    // letter A cuts short.
    write_seed("overlong", std::string("200{\"status\":true,\"data\":\"\xC0\xAF\xE2\x82\x41\"}"));
}

}  // namespace

// Stands outside the unnamed namespace, because libFuzzer has to find the function it defines by
// its external name.
NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    if (input.size() < 3) return 0;
    int status = 0;
    for (char const c : input.substr(0, 3)) {
        if (c < '0' || c > '9') return 0;
        // For "509" the value goes 5, 50, 509. Three digits keep it within 0 to 999, so it cannot
        // overflow.
        status = status * 10 + (c - '0');
    }
    std::string_view const body = input.substr(3);

    auto const repaired = json::sanitize_utf8(body);
    NK_FUZZ_CHECK(json::is_valid_utf8(repaired), "the repair left invalid UTF-8", input);
    NK_FUZZ_CHECK(json::sanitize_utf8(repaired) == repaired, "the repair changed its own output",
                  input);
    if (json::is_valid_utf8(body)) {
        NK_FUZZ_CHECK(repaired == body, "the repair changed valid UTF-8", input);
    }

    nk::platform::http::Response response;
    // No header is set on this response, which is why a 509 below must give the default wait.
    response.status = status;
    response.body = std::string(body);
    auto const envelope = nk::api::decode_envelope(response);
    // The sync's one-pass reader takes only a page the general way reads the same.
    if (auto const fast = nk::api::read_orders_reply(response)) {
        // The check runs one way only: when the fast reader declines a reply, nothing is asked of
        // the general one. The tests are ordered so that a failed envelope is not dereferenced.
        bool const accepted = envelope && envelope->is_object() && envelope->contains("data");
        NK_FUZZ_CHECK(accepted, "a page read in one pass from a reply the envelope refuses", input);
        auto const page = types::read_orders_page(nk::api::envelope_data(*envelope));
        NK_FUZZ_CHECK(page && *page == *fast,
                      "a page read in one pass differs from the general way", input);
    }
    // Handled before the other errors, since throttling has its own kind and would fail the check
    // for Api. The 3600 seconds are the wait used when Retry-After is absent.
    if (status == 509) {
        NK_FUZZ_CHECK(!envelope && envelope.error().is(AppError::Kind::Throttled) &&
                          envelope.error().retry_after_secs() == 3600,
                      "509 without Retry-After is not throttling for an hour", input);
        return 0;
    }
    if (!envelope) {
        NK_FUZZ_CHECK(envelope.error().is(AppError::Kind::Api), "a reply error that is not Api",
                      input);
        // The text may come from the body, as in the latin2 seed, so broken bytes there must not
        // reach the message.
        NK_FUZZ_CHECK(json::is_valid_utf8(envelope.error().message()),
                      "an error text that is not UTF-8", input);
        return 0;
    }
    // A value that is not an object gives end(), which the next check reports as a violation.
    auto const it = envelope->is_object() ? envelope->find("status") : envelope->end();
    // True with 500 passes and so does false with 200; false with 401 must have been an error
    // already.
    NK_FUZZ_CHECK(it != envelope->end() && it->is_boolean() &&
                      (it->get<bool>() || (status >= 200 && status <= 299)),
                  "an envelope accepted against the status rule", input);
    // What the callers read from an accepted envelope.
    if (auto const d = envelope->find("data"); d != envelope->end()) {
        (void)types::read_token_pair(*d);
        (void)types::read_session_info(*d);
        (void)types::read_orders_page(*d);
        (void)types::read_licenses(*d);
        (void)types::read_order_statuses(*d);
    }
    return 0;
}
