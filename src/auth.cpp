#include "auth.hpp"

namespace nk::auth {

Result<api::types::SessionInfo> verify(api::ApiClient& api) {
    auto envelope = api.post_json("auth/verify", nlohmann::json::object());
    if (!envelope) return fail(envelope.error());
    return parse_session(*envelope);
}

api::types::SessionInfo parse_session(json::ordered const& envelope) {
    auto info = api::types::read_session_info(api::envelope_data(envelope));
    return info ? *info : api::types::SessionInfo{};
}

Result<api::types::SessionInfo> login(api::ApiClient& api, std::string const& login,
                                      std::string const& password, bool* pair_stored) {
    if (pair_stored != nullptr) *pair_stored = false;
    nlohmann::json body = nlohmann::json::object();
    body["login"] = login;
    body["password"] = password;
    auto envelope = api.post_public("auth/login", body);
    if (!envelope) return fail(envelope.error());
    auto pair = api::types::read_token_pair(api::envelope_data(*envelope));
    if (!pair) return fail(AppError::api("Nieprawidłowa odpowiedź auth/login."));
    if (auto st = api.tokens().set_pair(pair->jwt_token, pair->refresh_token); !st) {
        return fail(st.error());
    }
    if (pair_stored != nullptr) *pair_stored = true;
    return verify(api);
}

Result<std::optional<api::types::SessionInfo>> restore(api::ApiClient& api) {
    if (!api.tokens().has_session()) return std::optional<api::types::SessionInfo>{};
    auto info = verify(api);
    if (info) return std::optional<api::types::SessionInfo>(std::move(*info));
    if (info.error().is(AppError::Kind::AuthExpired)) {
        return std::optional<api::types::SessionInfo>{};
    }
    return fail(info.error());
}

}  // namespace nk::auth
