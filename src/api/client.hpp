#pragma once
// The one client of the service's JSON API: headers, envelope, token refresh, throttling,
// and the end of a session the service rejects for good ("auth-expired").

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/token.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/secret_store.hpp"

namespace nk::api {

// One path segment, percent-encoded: letters, digits and -._~ stay, the rest becomes %XX; a
// segment of dots only is encoded whole, so an id can never climb to another endpoint.
[[nodiscard]] std::string encode_path_segment(std::string_view id);

// The longest reply of the service API that is read; a longer one ends its transfer.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// A document as the service sent it. `cut`: it was longer than the caller's bound, its
// transfer was ended, and `bytes` holds only its first bytes.
struct Document {
    std::string bytes;
    bool cut = false;
};

struct ClientOptions {
    // Base address of the service; config::api_base() when absent.
    std::optional<std::string> base;
    // Where the session is kept.
    std::shared_ptr<platform::SecretStore> secrets;
    // A transfer that receives no byte for this long fails.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

class ApiClient {
  public:
    [[nodiscard]] static Result<std::shared_ptr<ApiClient>> create(ClientOptions options);

    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string const& base() const { return base_; }

    [[nodiscard]] std::string locale() const;
    void set_locale(std::string locale);

    // Set once by the setup step; later calls are ignored.
    void set_app_handle(events::AppHandle app);

    [[nodiscard]] TokenManager& tokens() const { return *tokens_; }

    // One authenticated request; the response whatever its status. AuthExpired without a JWT.
    // A body longer than `max_body` ends the transfer (the response says `body_cut`).
    [[nodiscard]] Result<platform::http::Response> send_authed(
        platform::http::Method method, std::string_view path,
        std::optional<nlohmann::json> const& body = std::nullopt,
        std::size_t max_body = kMaxReplyBytes);
    // An authenticated call with the session rules (refresh when the JWT is near its end, one
    // refresh and resend after a first 401, the end of the session after a second): the last
    // response, not yet decoded.
    [[nodiscard]] Result<platform::http::Response> send_with_session(
        platform::http::Method method, std::string_view path,
        std::optional<nlohmann::json> const& body = std::nullopt);
    // An authenticated JSON call with the session rules; the accepted envelope.
    [[nodiscard]] Result<json::ordered> request(
        platform::http::Method method, std::string_view path,
        std::optional<nlohmann::json> const& body = std::nullopt);
    [[nodiscard]] Result<json::ordered> post_json(std::string_view path,
                                                  nlohmann::json const& body);
    // Replaces the token pair through the service; one refresh at a time, first come first served.
    [[nodiscard]] Status refresh();

    [[nodiscard]] Result<json::ordered> get_public(std::string_view path);
    [[nodiscard]] Result<json::ordered> post_public(std::string_view path,
                                                    nlohmann::json const& body);

    // The body of an authenticated GET (order cards), read up to `max_bytes`.
    [[nodiscard]] Result<Document> get_bytes(std::string_view path, std::size_t max_bytes);
    // The address the service's redirect names (order archives).
    [[nodiscard]] Result<std::string> get_redirect_location(std::string_view path);

    // The client of the file host: follows up to 10 redirects, sends none of our headers.
    [[nodiscard]] platform::http::Client const& files_http() const { return *files_http_; }
    [[nodiscard]] std::chrono::milliseconds stall_timeout() const { return stall_timeout_; }

  private:
    ApiClient() = default;

    [[nodiscard]] platform::http::Request build(platform::http::Method method,
                                                std::string_view path,
                                                std::optional<std::string> const& bearer,
                                                std::optional<nlohmann::json> const& body,
                                                std::size_t max_body = kMaxReplyBytes) const;
    void broadcast_auth_expired();
    // A GET that, after a first 401, refreshes once and sends again (whatever that answers).
    [[nodiscard]] Result<platform::http::Response> get_with_one_refresh(
        std::string_view path, std::size_t max_body = kMaxReplyBytes);

    std::optional<platform::http::Client> http_;
    std::optional<platform::http::Client> files_http_;
    std::chrono::milliseconds stall_timeout_{std::chrono::seconds(60)};
    std::string base_;
    std::shared_ptr<TokenManager> tokens_;

    // First-come first-served refresh lock (a ticket lock).
    std::mutex refresh_mu_;
    std::condition_variable refresh_cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;

    mutable std::mutex app_mu_;
    events::AppHandle app_;
    bool app_set_ = false;

    mutable std::shared_mutex locale_mu_;
    std::string accept_language_ = "en";
};

// The member `data` of an envelope (null when it has none), read in place: documents from
// outside are never copied whole.
[[nodiscard]] json::ordered const& envelope_data(json::ordered const& envelope);

// The accepted envelope of a response, or the error it stands for.
[[nodiscard]] Result<json::ordered> decode_envelope(platform::http::Response const& response);
// Throttled with Retry-After seconds, or 3600 when the header is absent or unreadable.
[[nodiscard]] AppError throttled_error(platform::http::Response const& response);
[[nodiscard]] std::uint64_t parse_retry_after(std::optional<std::string> const& value);

}  // namespace nk::api
