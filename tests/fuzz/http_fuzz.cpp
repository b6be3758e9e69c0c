// libFuzzer target over the response head and the header values the client reads: the input
// is a whole HTTP response (status line, headers, body) that a server on 127.0.0.1 sends
// to the HTTP layer, to the archive-address call (Location, 403/404, 509) and to an
// authenticated JSON call (401, token refresh, envelope). Header values come without their
// line's end; Retry-After gives the same seconds written back; an address taken from Location is
// that header's value and visible ASCII. Built by scripts/fuzz.sh.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "fuzz_support.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "support/raw_http_server.hpp"

namespace {

namespace http = nk::platform::http;
using nk::AppError;
using nk::json::ordered;

// A token whose payload is {"exp":4102444800} (the year 2100): no refresh before a call.
constexpr char const* kFarJwt = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln";

struct World {
    nk::test::RawHttpServer server;
    std::optional<http::Client> plain;
    std::shared_ptr<nk::api::ApiClient> api;
};

World& world() {
    static World* const w = [] {
        auto* made = new World();
        auto client = http::Client::create({.stall_limit = std::chrono::seconds(5)});
        if (!client) std::abort();
        made->plain.emplace(std::move(*client));
        auto api =
            nk::api::ApiClient::create({.base = made->server.url(""),
                                        .secrets = std::make_shared<nk::fuzz::MemorySecrets>(),
                                        .stall_timeout = std::chrono::seconds(5)});
        if (!api) std::abort();
        made->api = *api;
        // A reply before the first input: libcurl once read a freed header of the transfer
        // before a hostile head, so no input may be the handle's first.
        made->server.answer("HTTP/1.1 200 OK\r\nX-A: one\r\nContent-Length: 0\r\n\r\n");
        if (!made->plain->send({.method = http::Method::Get, .url = made->server.url("x")})) {
            std::abort();
        }
        return made;
    }();
    return *w;
}

bool visible_ascii(std::string_view s) {
    for (unsigned char const c : s) {
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    }
    return true;
}

std::string head(std::string_view status_line, std::string_view headers, std::string_view body) {
    return std::string(status_line) + "\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void write_seeds() {
    using nk::fuzz::write_seed;
    write_seed("throttled",
               head("HTTP/1.1 509 Bandwidth Limit Exceeded", "Retry-After: 120\r\n", ""));
    write_seed("throttled_blanks", head("HTTP/1.1 509 Limit", "retry-after:  +60 \t\r\n", ""));
    write_seed("throttled_date",
               head("HTTP/1.1 509 Limit", "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", ""));
    write_seed("redirect", head("HTTP/1.1 302 Found",
                                "Location: https://files.example/a.zip?sig=abc%20d\r\n", ""));
    write_seed("folded",
               head("HTTP/1.1 302 Found", "Location: https://files.example/\r\n b\r\n", ""));
    write_seed("gone", head("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\n",
                            R"({"status":false,"error":"Brak pliku"})"));
    write_seed("unauthorized", head("HTTP/1.1 401 Unauthorized", "", R"({"status":false})"));
    write_seed(
        "refreshed",
        head(
            "HTTP/1.1 200 OK", "Content-Type: application/json\r\n",
            nk::json::dump(ordered{
                {"status", true},
                {"data", {{"jwt_token", kFarJwt}, {"refresh_token", "r-2"}, {"licenses", {1}}}}})));
    write_seed("continue", "HTTP/1.1 100 Continue\r\n\r\n" +
                               head("HTTP/1.1 200 OK", "", R"({"status":true,"data":[]})"));
    write_seed("chunked",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\n{\"sta\r\n11\r\ntus\":true,\"x\":1}\r\n0\r\n\r\n");
}

}  // namespace

NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto& w = world();
    w.server.answer(std::string(input));

    auto const response = w.plain->send({.method = http::Method::Get, .url = w.server.url("x")});
    if (response) {
        // A value as received, without the line's end and the blanks after the colon.
        for (auto const& h : response->headers) {
            NK_FUZZ_CHECK(h.value.find('\n') == std::string::npos && !h.value.ends_with('\r') &&
                              !h.value.starts_with(' ') && !h.value.starts_with('\t'),
                          "a header value with its line's end or leading blanks", input);
        }
        auto const retry = nk::api::parse_retry_after(response->header("Retry-After"));
        NK_FUZZ_CHECK(nk::api::throttled_error(*response).retry_after_secs() == retry,
                      "throttling takes other seconds than Retry-After gives", input);
        auto const written = std::to_string(retry);
        NK_FUZZ_CHECK(nk::api::parse_retry_after(written) == retry &&
                          nk::api::parse_retry_after(" +" + written + "\t") == retry,
                      "Retry-After seconds written back read differently", input);
        auto const envelope = nk::api::decode_envelope(*response);
        if (response->status == 509) {
            NK_FUZZ_CHECK(!envelope && envelope.error().is(AppError::Kind::Throttled) &&
                              envelope.error().retry_after_secs() == retry,
                          "509 is not the throttling error", input);
        }
    }

    (void)w.api->tokens().set_pair(kFarJwt, "r-1");
    auto const location = w.api->get_redirect_location("orders/zip/1");
    if (location) {
        NK_FUZZ_CHECK(visible_ascii(*location), "an archive address that is not visible ASCII",
                      input);
        if (response && response->status != 401) {
            NK_FUZZ_CHECK(response->header("Location") == *location,
                          "an archive address that is not the Location header", input);
        }
    }
    (void)w.api->tokens().set_pair(kFarJwt, "r-1");
    (void)w.api->request(http::Method::Get, "licenses");
    return 0;
}
