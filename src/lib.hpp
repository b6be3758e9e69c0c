#pragma once
// The shared application context and the setup step that builds it: one place that the window
// and the devhost both call.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "db/db.hpp"
#include "download/queue.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"
#include "settings.hpp"

namespace nk {

namespace print {
class PrintManager;
}

// Registered once by the setup step and handed to every command; never replaced.
struct AppCtx {
    std::shared_ptr<api::ApiClient> api;
    db::Db db;
    settings::SettingsHandle settings;
    std::shared_ptr<platform::WakeSignal> sync_trigger;
    download::queue::DownloadManager downloads;
    std::shared_ptr<print::PrintManager> print;

    // Platform services the commands use.
    events::AppHandle app;
    std::filesystem::path data_dir;
    std::shared_ptr<platform::Opener> opener;
    // Held for the life of the process: one process per data folder.
    std::shared_ptr<void> instance_lock;
};

struct SetupOptions {
    // Target of every event: the window, or the devhost's event stream.
    events::AppHandle app;
    // Where the session is kept: the keyring in the application.
    std::shared_ptr<platform::SecretStore> secrets;
    // The system opener when empty.
    std::shared_ptr<platform::Opener> opener;
    // The XDG folders of the application when empty.
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
};

// The setup step: client and saved session, settings, the store and its repair, the three
// loops, the one-off partial cleanup, the context. Fails when the folders, the settings
// holder or the store cannot be had, or when another process uses the data folder.
[[nodiscard]] Result<std::shared_ptr<AppCtx>> setup(SetupOptions options);

}  // namespace nk
