#pragma once
// The order service and its file host, on 127.0.0.1 with ephemeral ports, for tests and for
// nk-fake-service. The service speaks the JSON envelope {status, error|data}; every endpoint
// has built-in behaviour over a small in-memory account, and any endpoint can be scripted
// (status, headers, raw body, delay, stall, one-shot replies). Every request is recorded.
//
// Endpoint keys used for scripting and for filtering the log are the names of the program's
// own list (api/endpoints.hpp):
//   "auth/login" "auth/refresh_token" "auth/verify" "orders/list" "order_statuses" "licenses"
//   "orders/status" "orders/downloaded" "orders/zip" "orders/summary"; "files" is the file host.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_tls.hpp"

namespace nk::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string host;      // "service" or "files"
    std::string endpoint;  // the key above; "" for an unknown service path
    std::string method;
    std::string path;    // as received, e.g. "/api/downloader2/orders/list/0/50/0"
    std::string target;  // for the service: the path below the base, e.g. "orders/list/0/50/0"
    FakeHeaders headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A scripted reply. Defaults: 200, JSON content type, no delay.
struct Reply {
    int status = 200;
    FakeHeaders headers;  // a "Content-Type" here replaces the JSON default
    std::string body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool stall = false;                  // send the head, then hang until the service stops
    // Blanks after `body`, made while they are sent, so that a huge reply costs no memory;
    // with a Content-Length of the whole unless `chunked`.
    std::uint64_t padding = 0;
    bool chunked = false;
    // When set, counts the body bytes that went out (a test watches a transfer end early).
    std::shared_ptr<std::atomic<std::uint64_t>> sent;

    [[nodiscard]] static Reply json(int status, nlohmann::ordered_json const& body);
    // {"status": true, "data": data}
    [[nodiscard]] static Reply ok(nlohmann::ordered_json const& data);
    // {"status": false, "error": text}
    [[nodiscard]] static Reply error(int status, std::string const& text);
};

// A file on the file host.
struct FileSpec {
    std::string content;
    int status = 200;
    bool chunked = false;                          // no Content-Length
    std::optional<std::uint64_t> declared_length;  // Content-Length to claim (default: actual)
    std::optional<std::size_t> cut_after;          // close the connection after this many bytes
    std::optional<std::size_t> stall_after;        // send this many bytes, then hang
    std::chrono::milliseconds drip{0};             // spread the body over this long
    FakeHeaders headers;
};

struct TokenPairText {
    std::string jwt;
    std::string refresh_token;
};

struct FakeServiceOptions {
    std::optional<TestPki> tls;  // serve both hosts over https with this certificate
    int service_port = 0;        // 0: any free port
};

class FakeService {
  public:
    static constexpr char const* kBasePath = "/api/downloader2";
    static constexpr char const* kLogin = "lab@example.com";
    static constexpr char const* kPassword = "tajne-haslo";

    explicit FakeService(FakeServiceOptions options = {});
    ~FakeService();
    FakeService(FakeService const&) = delete;
    FakeService& operator=(FakeService const&) = delete;

    // "http://127.0.0.1:PORT/api/downloader2" (https with TLS).
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] int service_port() const;
    [[nodiscard]] int files_port() const;
    // Address of a file on the file host.
    [[nodiscard]] std::string file_url(std::string_view name) const;
    // An address on the file host that redirects `hops` times before reaching file_url(name).
    [[nodiscard]] std::string redirect_url(int hops, std::string_view name) const;

    // Scripting. One-shot replies are used first, in order; then the standing reply; then the
    // built-in behaviour.
    void set_reply(std::string const& endpoint, Reply reply);
    void push_reply(std::string const& endpoint, Reply reply);
    void clear_replies(std::string const& endpoint);

    // Account.
    void set_credentials(std::string login, std::string password);
    void set_token_lifetime(std::chrono::seconds lifetime);
    // A fresh valid pair, as a sign-in would give.
    [[nodiscard]] TokenPairText issue_tokens();
    // Every JWT issued so far becomes unknown (authenticated calls get 401); refresh tokens
    // still work.
    void expire_jwts();
    // JWTs and refresh tokens alike become unknown.
    void revoke_all_tokens();
    // The `data` of "auth/verify"; default {"userId": 1, "licenses": [ids of the licences]}.
    void set_session_info(nlohmann::ordered_json data);
    void set_licenses(nlohmann::ordered_json list);        // [{"id", "name"}...]
    void set_order_statuses(nlohmann::ordered_json list);  // [{"key", "value"}...]

    // Orders, in the service's form, listed in this order. `since` keeps orders whose
    // created_at (UTC) is at or after it, or whose status "orders/status" changed at or after
    // it, as the real service does; unreadable created_at always passes.
    void set_orders(std::vector<nlohmann::ordered_json> orders);
    void add_order(nlohmann::ordered_json order);
    [[nodiscard]] std::vector<nlohmann::ordered_json> orders() const;
    // Archive of (order, cart): "orders/zip" redirects to it on the file host.
    void set_archive(std::string const& order_id, std::int64_t cart, FileSpec file);
    // The order card; without one an order of the fixture gets a generated PDF.
    void set_card(std::string const& order_id, std::string pdf);
    // Acknowledgements received, as (order id, cart text).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> acks() const;

    // File host.
    void add_file(std::string const& name, FileSpec file);

    // Request log.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view endpoint) const;
    void clear_log();

    // Lets every stalled reply go (its connection is closed).
    void release_stalls();
    // A pause before every service reply, scripted or built-in (0: none). Like a Reply's
    // delay, it ends early with a 503 when the service stops or stalls are released.
    void set_latency(std::chrono::milliseconds latency);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace nk::test
