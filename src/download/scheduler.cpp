/*
 * Drives the queue by alternating passes and waits until a stop is requested. A pass that returns
 * an error is logged and the loop goes on, so the next pass tries again.
 */
#include "download/scheduler.hpp"

#include <utility>

#include "platform/log.hpp"

namespace nk::download::scheduler {

namespace {

constexpr char const* kTarget = "nk_downloader_lib::download::queue";

auto logger() {
    return platform::log::get(kTarget);
}

}  // namespace

void loop_turn(queue::DownloadManager const& manager) {
    if (auto st = manager.tick(); !st) logger()->error("scheduler: {}", st.error().message());
}

void run_loop(queue::DownloadManager const& manager, std::stop_token stop) {
    while (!stop.stop_requested()) {
        loop_turn(manager);
        manager.wait_for_work(stop);
    }
}

}  // namespace nk::download::scheduler
