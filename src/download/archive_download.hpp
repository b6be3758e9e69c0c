#pragma once
// The transfer of one archive to disk: the service's redirect to the file host, the stream
// into ".nk-partial/<zip name>.part" with progress events and progress writes, the length
// check and the rename to the archive's path. It never changes the row's state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "download/job_host.hpp"
#include "platform/error.hpp"

namespace nk::download::archive_download {

// Waits `d` unless a stop is requested first; false when stopped.
[[nodiscard]] bool pause_for(std::chrono::milliseconds d, std::stop_token const& stop);

// Resolves the archive's address, streams it into the partial file with progress, checks its
// length and renames it to `zip_path`; then stores the totals and claims `zip_path` for the
// row. `failure::aborted()` once stopped.
[[nodiscard]] Status download_zip(JobHost& host, std::string const& order_id,
                                  std::filesystem::path const& download_folder,
                                  std::filesystem::path const& zip_path, std::int64_t cart,
                                  std::stop_token stop);

}  // namespace nk::download::archive_download
