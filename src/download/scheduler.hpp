#pragma once
// The download scheduler: one long-lived thread that runs a pass of the queue at once and
// then after every wait (3 s, ended early by the manager's wake signal). The pass itself is
// `DownloadManager::tick` (download/queue.hpp); `DownloadManager::start` starts this loop.

#include <stop_token>

#include "download/queue.hpp"

namespace nk::download::scheduler {

// The loop until `stop`: a pass, an error log record when it fails, the wait.
void run_loop(queue::DownloadManager const& manager, std::stop_token stop);

// One pass and its error report ("scheduler: {}"), without the wait.
void loop_turn(queue::DownloadManager const& manager);

}  // namespace nk::download::scheduler
