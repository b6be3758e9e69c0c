/*
 * Reads and changes the settings and reports whether the download folder can be reached. A change
 * passes through the settings handle, which calls back into this code to reset order eligibility;
 * only after it succeeds are the API locale, the log and the print manager brought up to date.
 */
#include "commands/settings.hpp"

#include "db/orders_repo.hpp"
#include "download/folder_check.hpp"
#include "platform/log.hpp"
#include "print/manager.hpp"

namespace nk::commands::settings {

json::ordered FolderCheck::to_json() const {
    json::ordered j = json::ordered::object();
    // The path is always present, null when no folder is set, while the reason key is left out if
    // empty: an unset folder gives available false, path null, reason "not_set".
    j["available"] = available;
    j["path"] = path ? json::ordered(*path) : json::ordered(nullptr);
    if (reason) j["reason"] = *reason;
    return j;
}

json::ordered get_settings(AppCtx const& ctx) {
    return ctx.settings.get().to_json();
}

Result<json::ordered> update_settings(AppCtx const& ctx, json::ordered const& patch) {
    auto const log = platform::log::get("nk_downloader_lib::commands::settings");
    // The reset runs inside the update, under its lock and before the new settings are written
    // and published: there is no moment in which orders stored earlier count as eligible.
    bool download_reset = false;
    bool print_reset = false;
    auto reset = [&](nk::settings::Settings const& before,
                     nk::settings::Settings const& after) -> Status {
        // Only a switch from off to on counts. If auto_download goes from false to true and
        // auto_print stays true, only the download side is reset.
        bool const download_on = !before.auto_download && after.auto_download;
        bool const print_on = !before.auto_print && after.auto_print;
        if (!download_on && !print_on) return {};
        // This takes the database mutex while the settings lock is held, so work passed to
        // ctx.db.call must not wait for the settings.
        auto done = ctx.db.call([&](sqlite3* conn) {
            return db::orders_repo::reset_eligibility(conn, download_on, print_on);
        });
        if (done) {
            download_reset = download_on;
            print_reset = print_on;
        }
        return done;
    };
    auto updated = ctx.settings.update(patch, reset);
    if (!updated) return fail(updated.error());
    ctx.api->set_locale(nk::settings::resolved_locale(*updated));
    if (download_reset)
        log->info("Auto-download włączony — baseline zresetowany do bieżącej chwili");
    if (print_reset) log->info("Auto-druk włączony — baseline zresetowany do bieżącej chwili");
    if (ctx.print) ctx.print->wake();
    return updated->to_json();
}

FolderCheck check_folder(AppCtx const& ctx, std::chrono::milliseconds limit) {
    auto const folder = ctx.settings.get().download_folder;
    if (!folder) return FolderCheck{false, std::nullopt, std::string("not_set")};
    if (download::folder_check::is_available(*folder, limit)) {
        return FolderCheck{true, *folder, std::nullopt};
    }
    return FolderCheck{false, *folder, std::string("unavailable")};
}

}  // namespace nk::commands::settings
