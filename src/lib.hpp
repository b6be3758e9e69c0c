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
#include "error.hpp"
#include "events.hpp"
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
};

}  // namespace nk
