#pragma once
// Whether the download folder can take downloads, and the removal of stale partial downloads.

#include <chrono>
#include <filesystem>
#include <string>

#include "download/own_names.hpp"

namespace nk::download::folder_check {

using download::kProbeFile;
inline constexpr std::chrono::milliseconds kProbeLimit{4000};
inline constexpr std::chrono::seconds kStaleAfter{3600};

// A directory in which ".nk-write-test" can be written (and is then deleted). Blocking.
[[nodiscard]] bool probe(std::filesystem::path const& folder);

// The probe on a thread of its own, answered within `limit`: false on time-out (the probe
// runs on to its end in the background and its answer is dropped).
[[nodiscard]] bool is_available(std::string const& folder,
                                std::chrono::milliseconds limit = kProbeLimit);

// Deletes, as files, the entries of `partial_dir` last modified more than `max_age` ago
// (links not followed, `partial_dir` itself included; subfolders survive since deleting them
// as files fails). Swallows every error.
void cleanup_partials(std::filesystem::path const& partial_dir,
                      std::chrono::seconds max_age = kStaleAfter);

}  // namespace nk::download::folder_check
