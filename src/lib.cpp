/*
 * Builds the application's context in one pass: client, settings, locked data folder, database,
 * then the background loops. The steps whose failure is returned come before the first loop
 * starts, so an early return leaves no loop running. The lock precedes the opening and repair of
 * the database, since another process might be working on the same rows. The finished context
 * carries the lock, which keeps the folder reserved.
 */
#include "lib.hpp"

#include <system_error>

#include "config.hpp"
#include "db/files_repo.hpp"
#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "print/manager.hpp"
#include "sync.hpp"

namespace nk {
namespace {

// One process per data folder: a second window or devhost on the same folder would run a
// second set of loops over the same store and download folder.
Result<std::shared_ptr<void>> lock_data_folder(std::filesystem::path const& data_dir) {
    // The folder has to exist before the lock file can be opened in it.
    if (auto st = platform::paths::create_private_dirs(data_dir); !st) return fail(st.error());
    auto const path = data_dir / ".nk-instance.lock";
    auto lock = platform::FileLock::open(path);
    if (!lock) return fail(AppError::io(platform::errno_text(lock.error().value())));
    if (auto const err = lock->try_lock()) {
        // Only a lock held elsewhere means another copy; anything else is the system's failure.
        if (err != std::errc::operation_would_block) {
            return fail(platform::io_error(path.string(), err.value()));
        }
        return fail(AppError::other("Folder danych " + data_dir.string() +
                                    " jest używany przez inny działający proces aplikacji."));
    }
    // A `shared_ptr<void>` remembers how to destroy the `FileLock`, so the header needs no lock
    // type; the lock object goes with the last copy.
    return std::make_shared<platform::FileLock>(std::move(*lock));
}

}  // namespace

Result<std::shared_ptr<AppCtx>> setup(SetupOptions options) {
    auto client = api::ApiClient::create({.secrets = options.secrets});
    if (!client) return fail(client.error());
    (*client)->tokens().load_from_keyring();
    (*client)->set_app_handle(options.app);

    // A folder given in the options wins over the platform's. Wrapping it in a `Result` gives both
    // branches one type.
    auto config_dir = options.config_dir.empty()
                          ? platform::paths::config_dir()
                          : Result<std::filesystem::path>(options.config_dir);
    if (!config_dir) return fail(config_dir.error());
    auto settings = settings::SettingsHandle::load(*config_dir);
    if (!settings) return fail(settings.error());

    auto const found_data_dir = options.data_dir.empty()
                                    ? platform::paths::data_dir()
                                    : Result<std::filesystem::path>(options.data_dir);
    if (!found_data_dir) return fail(found_data_dir.error());
    auto const& data_dir = *found_data_dir;
    // A failure further down returns and drops this local, and with it the hold on the folder.
    auto lock = lock_data_folder(data_dir);
    if (!lock) return fail(lock.error());
    auto db = db::Db::open(data_dir / "nk-downloader.db");
    if (!db) return fail(db.error());
    bool const auto_extract = settings->get().auto_extract;
    // Has to run before the download manager starts: no job of this process exists yet, so the
    // repair cannot touch a row that one is working on.
    auto repaired = db->call(
        [&](sqlite3* conn) { return db::files_repo::recover_interrupted(conn, auto_extract); });
    if (!repaired) return fail(repaired.error());

    (*client)->set_locale(settings::resolved_locale(settings->get()));

    auto sync = sync::start(sync::Deps{options.app, *client, *db, *settings, data_dir});
    auto downloads = download::queue::DownloadManager::start(options.app, *client, *db, *settings);
    auto printer = print::PrintManager::start(options.app, *client, *db, *settings, data_dir);
    // The task captures its own copy of the manager and does not depend on this function's locals.
    platform::spawn([downloads](std::stop_token) { downloads.cleanup_partials(); });

    // Designated initializers must follow the order of the fields in `AppCtx`, so a new field
    // needs the same place in both.
    auto ctx = std::make_shared<AppCtx>(AppCtx{
        .api = *client,
        .db = *db,
        .settings = *settings,
        .sync_trigger = sync.wake,
        .downloads = downloads,
        .print = printer,
        .app = options.app,
        .data_dir = data_dir,
        .opener = options.opener ? options.opener : platform::make_system_opener(),
        .instance_lock = *lock,
    });
    platform::log::get("nk_downloader_lib")
        ->info("Nubo.Kesk GUI {} — API: {}", config::kAppVersion, config::api_base());
    return ctx;
}

}  // namespace nk
