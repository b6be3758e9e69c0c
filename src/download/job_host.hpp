#pragma once
// What a file job needs of the manager that runs it, and nothing more: the application's
// handles, the waits between file attempts, the archive paths the jobs write, the folders the
// unpackings use, its turn to write its row, and the report of its end. The job (worker) and its
// transfer (archive_download) reach the manager only through it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "db/db.hpp"
#include "download/placing.hpp"
#include "download/running_jobs.hpp"
#include "events.hpp"
#include "settings.hpp"

namespace nk::download {

class JobHost {
  public:
    JobHost(events::AppHandle app_handle, std::shared_ptr<api::ApiClient> client, db::Db store,
            settings::SettingsHandle settings_handle, std::chrono::milliseconds rename_pause,
            std::chrono::milliseconds delete_pause)
        : app_(std::move(app_handle)),
          api_(std::move(client)),
          db_(std::move(store)),
          settings_(std::move(settings_handle)),
          rename_wait_(rename_pause),
          delete_wait_(delete_pause) {}
    JobHost(JobHost const&) = delete;
    JobHost& operator=(JobHost const&) = delete;
    virtual ~JobHost() = default;

    [[nodiscard]] events::AppHandle const& app() const { return app_; }
    [[nodiscard]] std::shared_ptr<api::ApiClient> const& api() const { return api_; }
    [[nodiscard]] db::Db const& db() const { return db_; }
    [[nodiscard]] settings::SettingsHandle const& settings() const { return settings_; }
    // Between the attempts to rename a finished download, and to delete an unpacked archive.
    [[nodiscard]] std::chrono::milliseconds rename_wait() const { return rename_wait_; }
    [[nodiscard]] std::chrono::milliseconds delete_wait() const { return delete_wait_; }

    // The archive paths the jobs write, the rows' unpacking folders and their placing.
    [[nodiscard]] Placing& placing() { return placing_; }

    // The job's turn to write its row ("downloaded", "extracting", "done", "extract_failed",
    // "failure": the `moment`) and send the event that reports it; nothing once the job is
    // stopped. A cancel aborts jobs only between turns.
    [[nodiscard]] virtual std::optional<std::unique_lock<std::mutex>> write_turn(
        std::stop_token const& stop, std::string_view moment) = 0;
    // Puts what an unpacking placed below `folder` on the disk, before its row says "done".
    [[nodiscard]] virtual Status sync_disk(std::filesystem::path const& folder) = 0;
    // Job `job_id` for `key` ended by itself: its entry goes (only while it is still its own),
    // the scheduler wakes and a snapshot is broadcast.
    virtual void job_ended(JobKey const& key, std::uint64_t job_id) = 0;

  private:
    events::AppHandle const app_;
    std::shared_ptr<api::ApiClient> const api_;
    db::Db const db_;
    settings::SettingsHandle const settings_;
    std::chrono::milliseconds const rename_wait_;
    std::chrono::milliseconds const delete_wait_;
    Placing placing_;
};

}  // namespace nk::download
