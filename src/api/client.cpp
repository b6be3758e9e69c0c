/*
 * Sends the authenticated and public requests of the API client and turns the replies into JSON
 * envelopes, documents or redirect addresses. Session calls go from request through
 * send_with_session to send_authed, which reads the current token anew for each send, and then
 * into decode_envelope. When a token is close to expiry or refused, refresh swaps the token pair
 * while holding a ticket lock, so parallel callers share one exchange. The token manager, locale
 * and app handle are state shared between threads, the last two behind mutexes of their own.
 * Failures come back as AppError values, with separate kinds for an ended session, throttling and
 * files that cannot be had.
 */
#include "api/client.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "api/endpoints.hpp"
#include "api/types.hpp"
#include "config.hpp"
#include "platform/log.hpp"

namespace nk::api {
namespace {

using platform::http::Method;
using platform::http::Response;

auto logger() {
    return platform::log::get("nk_downloader_lib::api::client");
}

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// Visible ASCII and tabs only: what may travel in a header we send or trust.
bool visible_ascii(std::string_view s) {
    for (unsigned char const c : s) {
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    }
    return true;
}

std::optional<std::string> body_text(std::optional<nlohmann::json> const& body) {
    if (!body) return std::nullopt;
    return json::dump(*body);  // nlohmann::json keeps keys sorted
}

// A failure to read the extra roots is logged but not returned: the client is then built without
// them, and only Client::create decides whether this call fails.
Result<platform::http::Client> build_client(bool follow_redirects,
                                            std::chrono::milliseconds stall) {
    platform::http::ClientOptions options;
    options.follow_redirects = follow_redirects;
    options.stall_limit = stall;
    auto roots = platform::http::extra_roots_from_env();
    if (roots) {
        options.extra_roots = *roots;
    } else {
        char const* path = std::getenv(platform::http::kExtraCaEnv);
        logger()->error("Nie można wczytać NK_EXTRA_CA ({}): {}", path != nullptr ? path : "",
                        roots.error().message());
    }
    return platform::http::Client::create(std::move(options));
}

// FIFO refresh lock: waiters are served in the order of arrival.
class TicketGuard {
  public:
    // Draws a number and blocks until it is served. Only the ticket is held afterwards, not the
    // mutex, so later callers can still queue while the holder does network work. The first caller
    // gets through only if both counters start out equal.
    TicketGuard(std::mutex& mu, std::condition_variable& cv, std::uint64_t& next,
                std::uint64_t& serving)
        : mu_(mu), cv_(cv), serving_(serving) {
        std::unique_lock lock(mu_);
        auto const mine = next++;
        cv_.wait(lock, [&] { return serving_ == mine; });
    }
    ~TicketGuard() {
        {
            std::lock_guard lock(mu_);
            ++serving_;
        }
        // Each waiter waits for its own number, so all are woken; waking just one could pick a
        // thread whose turn has not come and leave the right one asleep.
        cv_.notify_all();
    }
    TicketGuard(TicketGuard const&) = delete;
    TicketGuard& operator=(TicketGuard const&) = delete;

  private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    std::uint64_t& serving_;
};

// Returns a pointer into obj, valid only as long as obj lives and is not changed. A key holding
// JSON null still gives a non-null pointer; nullptr means the key is absent or obj is not an
// object.
json::ordered const* member(json::ordered const& obj, char const* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Escapes an id so that it stays a single path segment: "a/b" becomes "a%2Fb". Dots are kept in
// "a.zip", but an id made only of dots is escaped, so ".." becomes "%2E%2E" and is not sent as a
// literal parent step.
std::string encode_path_segment(std::string_view id) {
    bool const dots_only = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (unsigned char const c : id) {
        bool const plain =
            std::isalnum(c) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        // isalnum depends on the C locale and may accept bytes above 127; the extra check makes
        // sure each byte of a UTF-8 letter is percent-encoded.
        if (plain && c < 128) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(ClientOptions options) {
    std::shared_ptr<ApiClient> client(new ApiClient());
    client->stall_timeout_ = options.stall_timeout;
    // Two clients are needed because the redirect policy is fixed per client: http_ must hand back
    // a 3xx reply untouched for get_redirect_location to read, while files_http_ follows
    // redirects.
    auto http = build_client(false, options.stall_timeout);
    if (!http) return fail(http.error());
    auto files = build_client(true, options.stall_timeout);
    if (!files) return fail(files.error());
    client->http_.emplace(std::move(*http));
    client->files_http_.emplace(std::move(*files));
    client->base_ = options.base ? *options.base : config::api_base();
    client->tokens_ = std::make_shared<TokenManager>(std::move(options.secrets));
    return client;
}

// Trims slashes on both sides of the joint, so "base/" and "/orders/list" give "base/orders/list"
// with exactly one slash between them.
std::string ApiClient::url(std::string_view path) const {
    std::string_view base = base_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}/{}", base, path);
}

std::string ApiClient::locale() const {
    std::shared_lock lock(locale_mu_);
    return accept_language_;
}

void ApiClient::set_locale(std::string locale) {
    // A header value must stay one clean line.
    if (locale.empty() || !visible_ascii(locale) || locale.find('\t') != std::string::npos) {
        locale = "en";
    }
    std::unique_lock lock(locale_mu_);
    accept_language_ = std::move(locale);
}

// The first handle wins; later calls are ignored.
void ApiClient::set_app_handle(events::AppHandle app) {
    std::lock_guard lock(app_mu_);
    if (app_set_) return;
    app_ = std::move(app);
    app_set_ = true;
}

void ApiClient::broadcast_auth_expired() {
    events::AppHandle app;
    {
        std::lock_guard lock(app_mu_);
        // The handle is copied so that the broadcast runs without app_mu_ held; a listener that
        // calls back into this client cannot deadlock on it.
        app = app_;
    }
    if (app) (void)app->broadcast("auth-expired", "{}");
}

platform::http::Request ApiClient::build(Method method, std::string_view path,
                                         std::optional<std::string> const& bearer,
                                         std::optional<nlohmann::json> const& body,
                                         std::size_t max_body) const {
    platform::http::Request req;
    req.method = method;
    req.url = url(path);
    if (bearer) req.headers.push_back({"Authorization", "Bearer " + *bearer});
    req.headers.push_back({"X-API-App-Version", config::kAppVersion});
    req.headers.push_back({"Accept-Language", locale()});
    req.json_body = body_text(body);
    req.max_body = max_body;
    return req;
}

Result<Response> ApiClient::send_authed(Method method, std::string_view path,
                                        std::optional<nlohmann::json> const& body,
                                        std::size_t max_body) {
    auto const jwt = tokens_->jwt();
    if (!jwt) return fail(AppError::auth_expired());
    return http_->send(build(method, path, jwt, body, max_body));
}

// Sends with a refresh beforehand if needed and at most one retry after a 401. Statuses other than
// 401 are returned as they are, for the caller to interpret.
Result<Response> ApiClient::send_with_session(Method method, std::string_view path,
                                              std::optional<nlohmann::json> const& body) {
    auto const expiry = tokens_->seconds_to_expiry();
    if (expiry) {
        // With 119 seconds left the token is renewed first; with 120 it is used as it stands. A
        // session whose expiry is unknown is renewed in the branch below.
        if (*expiry < 120) {
            if (auto st = refresh(); !st) return fail(st.error());
        }
    } else if (tokens_->has_session()) {
        if (auto st = refresh(); !st) return fail(st.error());
    } else {
        return fail(AppError::auth_expired());
    }
    auto response = send_authed(method, path, body);
    if (!response) return fail(response.error());
    if (response->status == 401) {
        if (auto st = refresh(); !st) return fail(st.error());
        response = send_authed(method, path, body);
        if (!response) return fail(response.error());
        if (response->status == 401) {
            // A second 401 came after a successful refresh, so the session is over. Tokens are
            // cleared before the event goes out, so whoever reacts to it no longer finds the old
            // pair.
            tokens_->clear();
            broadcast_auth_expired();
            return fail(AppError::auth_expired());
        }
    }
    return response;
}

Result<json::ordered> ApiClient::request(Method method, std::string_view path,
                                         std::optional<nlohmann::json> const& body) {
    auto response = send_with_session(method, path, body);
    if (!response) return fail(response.error());
    return decode_envelope(*response);
}

Result<json::ordered> ApiClient::post_json(std::string_view path, nlohmann::json const& body) {
    return request(Method::Post, path, body);
}

Status ApiClient::refresh() {
    // The snapshot must be taken before queueing. If two callers both saw token A, the first
    // exchanges it for B; the second then finds B instead of A and returns without spending
    // another refresh token. If the session was ended meanwhile this also returns success, and the
    // following send_authed reports the expiry.
    auto const snapshot = tokens_->jwt();
    TicketGuard const guard(refresh_mu_, refresh_cv_, next_ticket_, serving_);
    if (tokens_->jwt() != snapshot) return {};  // refreshed or ended meanwhile
    auto const jwt = tokens_->jwt();
    auto const refresh_token = tokens_->refresh_token();
    if (!jwt || !refresh_token) return fail(AppError::auth_expired());

    nlohmann::json body = nlohmann::json::object();
    body["refresh_token"] = *refresh_token;
    auto response = http_->send(
        build(endpoints::kRefreshToken.method, endpoints::kRefreshToken.name, jwt, body));
    // A transport failure keeps the tokens, so a later call can try again. Only a 400 or 401 from
    // the refresh endpoint ends the session.
    if (!response) return fail(response.error());
    if (response->status == 400 || response->status == 401) {
        tokens_->clear();
        broadcast_auth_expired();
        return fail(AppError::auth_expired());
    }
    auto envelope = decode_envelope(*response);
    if (!envelope) return fail(envelope.error());
    auto pair = types::read_token_pair(envelope_data(*envelope));
    if (!pair) return fail(AppError::api("Nieprawidłowa odpowiedź auth/refresh_token."));
    if (auto st = tokens_->set_pair(pair->jwt_token, pair->refresh_token); !st) return st;
    logger()->info("JWT odświeżony");
    return {};
}

Result<json::ordered> ApiClient::get_public(std::string_view path) {
    auto response = http_->send(build(Method::Get, path, std::nullopt, std::nullopt));
    if (!response) return fail(response.error());
    return decode_envelope(*response);
}

Result<json::ordered> ApiClient::post_public(std::string_view path, nlohmann::json const& body) {
    auto response = http_->send(build(Method::Post, path, std::nullopt, body));
    if (!response) return fail(response.error());
    return decode_envelope(*response);
}

// Unlike send_with_session, this does not refresh ahead of expiry, and a second 401 is returned to
// the caller with the tokens left in place.
Result<Response> ApiClient::get_with_one_refresh(std::string_view path, std::size_t max_body) {
    auto response = send_authed(Method::Get, path, std::nullopt, max_body);
    if (!response || response->status != 401) return response;
    if (auto st = refresh(); !st) return fail(st.error());
    return send_authed(Method::Get, path, std::nullopt, max_body);
}

Result<Document> ApiClient::get_bytes(std::string_view path, std::size_t max_bytes) {
    auto response = get_with_one_refresh(path, max_bytes);
    if (!response) return fail(response.error());
    if (!is_2xx(response->status)) {
        return fail(AppError::api(
            fmt::format("Serwer zwrócił błąd {} przy pobieraniu dokumentu.", response->status)));
    }
    // A body cut at max_bytes is not an error here; the flag is passed on and the caller decides,
    // whereas decode_envelope rejects a cut body.
    return Document{std::move(response->body), response->body_cut};
}

Result<std::string> ApiClient::get_redirect_location(std::string_view path) {
    auto response = get_with_one_refresh(path);
    if (!response) return fail(response.error());
    int const status = response->status;
    if (status >= 300 && status <= 399) {
        auto location = response->header("Location");
        if (!location || !visible_ascii(*location)) {
            return fail(AppError::api("Brak adresu pliku w odpowiedzi serwera."));
        }
        return *location;
    }
    // These become terminal errors, carrying the text decode_envelope extracted. The fixed message
    // covers a reply whose envelope decodes as a success, or an error of another kind.
    if (status == 403 || status == 404) {
        auto decoded = decode_envelope(*response);
        if (!decoded && decoded.error().is(AppError::Kind::Api)) {
            return fail(AppError::terminal(decoded.error().text()));
        }
        return fail(AppError::terminal("Plik archiwum nie jest dostępny."));
    }
    if (status == 509) return fail(throttled_error(*response));
    auto decoded = decode_envelope(*response);
    if (!decoded) return fail(decoded.error());
    // Reached when the envelope is valid but the reply was no redirect, so there is no address to
    // return.
    return fail(AppError::api("Nieoczekiwana odpowiedź serwera przy pobieraniu pliku."));
}

// The result refers into the envelope, which must outlive it. Without a "data" member it refers to
// a static null value, so callers need no separate check for absence.
json::ordered const& envelope_data(json::ordered const& envelope) {
    static json::ordered const absent;
    auto const* data = member(envelope, "data");
    return data != nullptr ? *data : absent;
}

Result<json::ordered> decode_envelope(Response const& response) {
    // Throttling is checked before the body, since the wait comes from a header and the reply need
    // not hold JSON.
    if (response.status == 509) return fail(throttled_error(response));
    if (response.body_cut) {
        return fail(AppError::api(
            fmt::format("Nieprawidłowa odpowiedź serwera (HTTP {}).", response.status)));
    }
    auto parsed = json::parse_marking_duplicates(json::sanitize_utf8(response.body));
    if (!parsed) {
        return fail(AppError::api(
            fmt::format("Nieprawidłowa odpowiedź serwera (HTTP {}).", response.status)));
    }
    auto const* status = member(*parsed, "status");
    // A boolean "status" is required. True is accepted whatever the HTTP code; false is accepted
    // only with a 2xx code, so callers can receive an envelope whose status is false.
    if (status != nullptr && status->is_boolean() &&
        (status->get<bool>() || is_2xx(response.status))) {
        return std::move(*parsed);
    }
    json::ordered const* text = member(*parsed, "error");
    // "message" is tried only when "error" is absent; an "error" that is not a string leads to the
    // generic text.
    if (text == nullptr) text = member(*parsed, "message");
    if (text != nullptr && text->is_string()) return fail(AppError::api(text->get<std::string>()));
    return fail(AppError::api(fmt::format("Błąd serwera (HTTP {}).", response.status)));
}

// Reads whole seconds: " +120 " gives 120. A missing, empty, negative, date-form or overflowing
// value gives 3600.
std::uint64_t parse_retry_after(std::optional<std::string> const& value) {
    constexpr std::uint64_t kDefault = 3600;
    if (!value || !visible_ascii(*value)) return kDefault;
    std::string_view s = *value;
    auto const blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefault;
    std::uint64_t n = 0;
    for (char const c : s) {
        if (c < '0' || c > '9') return kDefault;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n cannot wrap. For the 64-bit maximum 18446744073709551615
        // the last digit 5 still fits; a 6 there lowers the limit to 1844674407370955160, n
        // exceeds it, and the default is returned.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
        n = n * 10 + digit;
    }
    return n;
}

AppError throttled_error(Response const& response) {
    return AppError::throttled(parse_retry_after(response.header("Retry-After")));
}

}  // namespace nk::api
