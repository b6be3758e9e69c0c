#pragma once
// Bodies of the commands login, restore_session and logout, and the account reconciliation
// that keeps one account's orders from mixing with another's.

#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/types.hpp"
#include "db/db.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "settings.hpp"

namespace nk::commands::auth {

// What the three commands use of the application context.
struct AuthDeps {
    std::shared_ptr<api::ApiClient> api;
    db::Db db;
    nk::settings::SettingsHandle settings;
    std::shared_ptr<platform::WakeSignal> sync_trigger;
};

// The account's licence ids as decimal texts, sorted as text, joined with ",".
[[nodiscard]] std::string license_text(std::vector<std::int64_t> const& licenses);

// Wipes the local order data when the account shares no licence with the previous one, then
// records the account's licences.
[[nodiscard]] Status reconcile_local_account(AuthDeps const& deps,
                                             api::types::SessionInfo const& session);

[[nodiscard]] Result<api::types::SessionInfo> login(AuthDeps const& deps, std::string const& login,
                                                    std::string const& password);
[[nodiscard]] Result<std::optional<api::types::SessionInfo>> restore_session(AuthDeps const& deps);
void logout(AuthDeps const& deps);

}  // namespace nk::commands::auth
