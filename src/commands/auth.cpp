/*
 * Carries out the sign-in commands and keeps the local order database tied to the account that is
 * signed in. Login and restore both get a session from the sign-in module, reconcile it with the
 * license set stored locally, and only then notify the sync trigger. The stored set is the sole
 * mark of whose data is held: a set with nothing in common counts as another account.
 */
#include "commands/auth.hpp"

#include <algorithm>
#include <set>

#include "../auth.hpp"  // the sign-in module, not this file's own header
#include "db/sync_state_repo.hpp"
#include "platform/log.hpp"

namespace nk::commands::auth {
namespace {

// Empty pieces are dropped: "12,,7" gives 12 and 7. The loop bound includes text.size() so that a
// trailing comma leads to one last, empty piece.
std::set<std::string> stored_pieces(std::string const& text) {
    std::set<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const comma = text.find(',', start);
        auto const end = comma == std::string::npos ? text.size() : comma;
        if (end > start) pieces.insert(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

// Sorted as text, not by number: 9 and 10 give "10,9". The order the service sends them in
// therefore does not matter when texts are compared.
std::string license_text(std::vector<std::int64_t> const& licenses) {
    std::vector<std::string> texts;
    texts.reserve(licenses.size());
    for (auto const id : licenses) texts.push_back(std::to_string(id));
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += ',';
        joined += texts[i];
    }
    return joined;
}

Status reconcile_local_account(AuthDeps const& deps, api::types::SessionInfo const& session) {
    auto const text = license_text(session.licenses);
    auto stored = deps.db.call(
        [](sqlite3* conn) { return db::sync_state_repo::get_state(conn, "session_licenses"); });
    if (!stored) return fail(stored.error());

    if (*stored) {
        auto const previous = stored_pieces(**stored);
        bool const shares =
            std::any_of(session.licenses.begin(), session.licenses.end(),
                        [&](std::int64_t id) { return previous.contains(std::to_string(id)); });
        // With "3,5" stored, licenses 5 and 8 share one and keep the data; 8 alone wipes it. An
        // empty list proves no change of account, so it wipes nothing.
        if (!session.licenses.empty() && !shares) {
            platform::log::get("nk_downloader_lib::commands::auth")
                ->info("Rozłączne zestawy licencji — inne konto, czyszczę lokalną bazę zamówień");
            auto wiped =
                deps.db.call([](sqlite3* conn) { return db::sync_state_repo::wipe(conn); });
            if (!wiped) return wiped;
            nlohmann::ordered_json patch = nlohmann::ordered_json::object();
            // The selection was made among the previous account's licenses, so it is emptied along
            // with the orders.
            patch["selectedLicenses"] = nlohmann::ordered_json::array();
            if (auto updated = deps.settings.update(patch); !updated) return fail(updated.error());
            // Treats the old set as gone, so the step below records the new one.
            stored->reset();
        }
    }

    // Skips the write when the set is unchanged.
    if (!*stored || **stored != text) {
        return deps.db.call(
            [&](sqlite3* conn) { return db::sync_state_repo::set_session_licenses(conn, text); });
    }
    return {};
}

Result<api::types::SessionInfo> login(AuthDeps const& deps, std::string const& login,
                                      std::string const& password) {
    bool stored_new_pair = false;
    auto info = nk::auth::login(*deps.api, login, password, &stored_new_pair);
    if (!info) {
        // The operator is told the sign-in failed: no loop may go on working with that pair.
        if (stored_new_pair) deps.api->tokens().clear();
        return fail(info.error());
    }
    if (auto st = reconcile_local_account(deps, *info); !st) {
        // The session is valid here, but local data may still be another account's, so the sign-in
        // is undone.
        deps.api->tokens().clear();
        return fail(st.error());
    }
    // Notified last, so that sync is not woken by this call before the database matches the
    // account.
    deps.sync_trigger->notify();
    return info;
}

Result<std::optional<api::types::SessionInfo>> restore_session(AuthDeps const& deps) {
    auto info = nk::auth::restore(*deps.api);
    if (!info) return fail(info.error());
    if (!*info) return std::optional<api::types::SessionInfo>{};
    // Unlike login, a failure here leaves the tokens held.
    if (auto st = reconcile_local_account(deps, **info); !st) return fail(st.error());
    deps.sync_trigger->notify();
    return info;
}

// Leaves the orders and the stored license set in place; the next sign-in compares against them.
void logout(AuthDeps const& deps) {
    deps.api->tokens().clear();
}

}  // namespace nk::commands::auth
