#include "download/scheduler.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "config.hpp"
#include "db/orders_repo.hpp"
#include "db/queue_repo.hpp"
#include "download/folder_check.hpp"
#include "download/names.hpp"
#include "download/worker.hpp"
#include "platform/log.hpp"

namespace nk::download {

using queue::DownloadManager;
using queue::Inner;
using queue::JobKey;

namespace {

constexpr char const* kTarget = "nk_downloader_lib::download::queue";

auto logger() {
    return platform::log::get(kTarget);
}

Status queue_automatic(Inner& state) {
    auto const settings = state.settings.get();
    if (!settings.auto_download) return {};
    auto changed = state.db.call([&](sqlite3* conn) {
        return db::queue_repo::queue_automatic(conn, config::retention_cutoff(),
                                               settings.selected_licenses);
    });
    if (!changed) return fail(changed.error());
    if (*changed > 0) logger()->info("Auto-download: dodano {} plików do kolejki", *changed);
    return {};
}

// The archive path each picked row's job will write (empty when it cannot be told: the job
// then fails before writing anything).
Result<std::vector<std::string>> archive_paths(Inner& state, std::filesystem::path const& folder,
                                               std::vector<JobKey> const& keys) {
    return state.db.call([&](sqlite3* conn) -> Result<std::vector<std::string>> {
        std::vector<std::string> paths;
        paths.reserve(keys.size());
        for (auto const& key : keys) {
            auto basic = db::orders_repo::get_basic(conn, key.order_id);
            if (!basic) return fail(basic.error());
            paths.push_back(
                *basic
                    ? (folder / names::zip_file_name(**basic, key.cart)).lexically_normal().native()
                    : std::string());
        }
        return paths;
    });
}

}  // namespace

namespace queue {

DownloadManager DownloadManager::start(events::AppHandle app, std::shared_ptr<api::ApiClient> api,
                                       db::Db db, settings::SettingsHandle settings,
                                       Timings timings) {
    auto manager =
        create(std::move(app), std::move(api), std::move(db), std::move(settings), timings);
    // The loop runs for the life of the process; its handle is not kept.
    (void)platform::spawn(
        [manager](std::stop_token stop) { scheduler::run_loop(manager, std::move(stop)); });
    return manager;
}

void DownloadManager::retry_pending_acks() const {
    auto keys = inner_->db.call([](sqlite3* conn) { return db::queue_repo::unacked(conn); });
    if (!keys) return;
    for (auto const& key : *keys) {
        if (worker::ack_downloaded(*inner_, key.order_id, key.cart)) {
            logger()->info("Zaległy ack wysłany: {}/{}", key.order_id, key.cart);
        }
    }
}

Status DownloadManager::tick() const {
    Inner& state = *inner_;
    if (!state.api->tokens().has_session()) return {};

    auto due =
        state.db.call([](sqlite3* conn) { return db::queue_repo::requeue_due_retries(conn); });
    if (!due) return fail(due.error());
    std::int64_t const n = *due;

    retry_pending_acks();

    if (auto st = queue_automatic(state); !st) return st;

    if (state.user_paused.load()) {
        if (n > 0) emit_snapshot();
        return {};
    }

    auto picked = state.db.call([](sqlite3* conn) { return db::queue_repo::next_queued(conn); });
    if (!picked) return fail(picked.error());
    if (picked->empty()) {
        if (n > 0) emit_snapshot();
        return {};
    }

    auto const folder = state.settings.get().download_folder;
    bool const available =
        folder ? folder_check::is_available(*folder, state.timings.probe_limit) : false;
    bool const before = state.folder_ok.exchange(available);
    if (before != available) {
        events::emit(state.app, "folder-status",
                     events::FolderStatus{available, folder.value_or(std::string())});
        emit_snapshot();
    }
    if (!available) return {};

    auto const paths = archive_paths(state, *folder, *picked);
    if (!paths) return fail(paths.error());
    std::uint32_t const limit = std::max<std::uint32_t>(state.settings.get().concurrency, 1);
    bool started = false;
    for (std::size_t i = 0; i < picked->size() && state.jobs.size() < limit; ++i) {
        auto const& key = (*picked)[i];
        // A row whose key has a job, or whose archive a running job writes, waits queued for a
        // later pass: two jobs never write one archive.
        auto const id = state.jobs.start(key, (*paths)[i], limit, [&](std::uint64_t job_id) {
            return platform::spawn([shared = inner_, key, job_id](std::stop_token stop) {
                worker::job_task(shared, key.order_id, key.cart, job_id, std::move(stop));
            });
        });
        if (id) started = true;
    }
    if (started || n > 0) emit_snapshot();
    return {};
}

}  // namespace queue

namespace scheduler {

void loop_turn(DownloadManager const& manager) {
    if (auto st = manager.tick(); !st) logger()->error("scheduler: {}", st.error().message());
}

void run_loop(DownloadManager const& manager, std::stop_token stop) {
    while (!stop.stop_requested()) {
        loop_turn(manager);
        (void)manager.inner()->wake.wait_for(manager.inner()->timings.scheduler_wait, stop);
    }
}

}  // namespace scheduler

}  // namespace nk::download
