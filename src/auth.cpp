/*
 * Joins the service's sign-in calls to the token manager: a new pair is stored first and then
 * verified, and a saved one is only verified.
 */
#include "auth.hpp"

#include "api/service.hpp"

namespace nk::auth {

Result<api::types::SessionInfo> login(api::ApiClient& api, std::string const& login,
                                      std::string const& password, bool* pair_stored) {
    if (pair_stored != nullptr) *pair_stored = false;
    auto pair = api::service::login(api, login, password);
    if (!pair) return fail(pair.error());
    if (auto st = api.tokens().set_pair(pair->jwt_token, pair->refresh_token); !st) {
        return fail(st.error());
    }
    // Set before verifying, so a caller seeing an error can tell whether a new pair is now held.
    if (pair_stored != nullptr) *pair_stored = true;
    return api::service::verify(api);
}

Result<std::optional<api::types::SessionInfo>> restore(api::ApiClient& api) {
    if (!api.tokens().has_session()) return std::optional<api::types::SessionInfo>{};
    auto info = api::service::verify(api);
    if (info) return std::optional<api::types::SessionInfo>(std::move(*info));
    // An expired session is a normal answer; other errors are passed on.
    if (info.error().is(AppError::Kind::AuthExpired)) {
        return std::optional<api::types::SessionInfo>{};
    }
    return fail(info.error());
}

}  // namespace nk::auth
