#include "commands/downloads.hpp"

#include <system_error>

#include "db/files_repo.hpp"

namespace nk::commands::downloads {

Status open_download_folder(AppCtx const& ctx) {
    auto const folder = ctx.settings.get().download_folder;
    if (!folder) return fail(AppError::other("Nie wybrano folderu pobierania."));
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) {
        return fail(AppError::folder_unavailable(*folder));
    }
    // Only a path the backend itself holds is ever handed to the opener.
    return ctx.opener->open(*folder);
}

Status open_order_folder(AppCtx const& ctx, std::string const& order_id) {
    auto files =
        ctx.db.call([&](sqlite3* conn) { return db::files_repo::files_for_order(conn, order_id); });
    if (!files) return fail(files.error());
    auto const folder = ctx.settings.get().download_folder;

    std::optional<std::string> target;
    for (auto const& f : *files) {
        // After a failed unpacking the folder it was meant for may be missing or hold part of
        // the cart: the archive is what there is to show.
        if (f.extracted_path && f.status != db::files_repo::kExtractFailed) {
            target = f.extracted_path;
            break;
        }
    }
    if (!target) {
        for (auto const& f : *files) {
            if (f.zip_path) {
                target = f.zip_path;
                break;
            }
        }
    }
    if (!target) target = folder;
    if (!target) return fail(AppError::other("Brak folderu do otwarcia."));

    std::error_code ec;
    if (std::filesystem::is_regular_file(*target, ec)) return ctx.opener->reveal(*target);
    if (std::filesystem::is_directory(*target, ec)) return ctx.opener->open(*target);
    return fail(AppError::other("Folder nie istnieje na dysku."));
}

}  // namespace nk::commands::downloads
