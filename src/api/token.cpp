/*
 * Holds one pair of session tokens in memory behind a shared mutex and mirrors it to the secret
 * store as a small JSON object. The getters answer from memory; the store is read only on load.
 * Store calls run outside the lock, so readers wait just for the assignment of the pair. The time
 * left is worked out from the held token's own payload.
 */
#include "api/token.hpp"

#include <limits>
#include <mutex>

#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace nk::api {
namespace {

// All or nothing: text that is not an object, or lacks either string, gives no pair.
std::optional<TokenPair> read_pair(std::string const& text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto const jwt = parsed->find("jwt");
    auto const refresh = parsed->find("refresh_token");
    if (jwt == parsed->end() || refresh == parsed->end() || !jwt->is_string() ||
        !refresh->is_string()) {
        return std::nullopt;
    }
    return TokenPair{jwt->get<std::string>(), refresh->get<std::string>()};
}

}  // namespace

TokenManager::TokenManager(std::shared_ptr<platform::SecretStore> store)
    : store_(std::move(store)) {}

void TokenManager::load_from_keyring() {
    std::optional<TokenPair> loaded;
    if (store_) {
        // The load can fail or succeed without an item, hence the two checks before the double
        // dereference.
        if (auto secret = store_->load(); secret && *secret) loaded = read_pair(**secret);
    }
    std::unique_lock lock(mu_);
    // Assigned even when empty, so an earlier pair does not outlive a reload.
    pair_ = std::move(loaded);
}

Status TokenManager::set_pair(std::string jwt, std::string refresh_token) {
    json::ordered doc = json::ordered::object();
    doc["jwt"] = jwt;
    doc["refresh_token"] = refresh_token;
    auto const text = json::dump(doc);
    // Without a store the save counts as failed; the pair still goes into memory below and the
    // call succeeds.
    Status saved = store_ ? store_->save(text) : fail(AppError::other("no keyring"));
    if (!saved) {
        platform::log::get("nk_downloader_lib::api::token")
            ->error("Nie udało się zapisać sesji w keychainie: keyring: {}",
                    saved.error().message());
    }
    std::unique_lock lock(mu_);
    pair_ = TokenPair{std::move(jwt), std::move(refresh_token)};
    return {};
}

void TokenManager::clear() {
    {
        std::unique_lock lock(mu_);
        pair_.reset();
    }
    if (store_) (void)store_->clear();
}

bool TokenManager::has_session() const {
    std::shared_lock lock(mu_);
    return pair_.has_value();
}

// Hands out a copy made under the lock, so a later set_pair or clear cannot change the caller's
// string.
std::optional<std::string> TokenManager::jwt() const {
    std::shared_lock lock(mu_);
    if (!pair_) return std::nullopt;
    return pair_->jwt;
}

std::optional<std::string> TokenManager::refresh_token() const {
    std::shared_lock lock(mu_);
    if (!pair_) return std::nullopt;
    return pair_->refresh_token;
}

std::optional<std::int64_t> TokenManager::seconds_to_expiry() const {
    auto const token = jwt();
    if (!token) return std::nullopt;
    auto const exp = jwt_expiry(*token);
    if (!exp) return std::nullopt;
    // An expiry near the 64-bit limits saturates instead of overflowing.
    std::int64_t left = 0;
    // With `exp` 1000 and the clock at 1060 the result is -60.
    if (__builtin_sub_overflow(*exp, platform::clock::unix_now(), &left)) {
        return *exp < 0 ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    }
    return left;
}

std::optional<std::int64_t> jwt_expiry(std::string const& jwt) {
    auto const first = jwt.find('.');
    if (first == std::string::npos) return std::nullopt;
    auto const second = jwt.find('.', first + 1);
    // For "a.b.c" the dots are at 1 and 3, so the piece is 3 - 1 - 1 = 1 character, "b". Without a
    // second dot the rest of the text is taken.
    auto const piece = std::string_view(jwt).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    auto const bytes = platform::base64::decode_url_nopad(piece);
    if (!bytes) return std::nullopt;
    auto const payload = json::parse_marking_duplicates(*bytes);
    if (!payload || !payload->is_object()) return std::nullopt;
    auto const exp = payload->find("exp");
    if (exp == payload->end()) return std::nullopt;
    return json::as_i64(*exp);
}

}  // namespace nk::api
