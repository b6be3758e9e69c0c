#pragma once
// Opening a file or folder with its default application, and showing a file in the file
// manager. Tests replace the system opener with a recorder.

#include <filesystem>
#include <memory>

#include "platform/error.hpp"

namespace nk::platform {

class Opener {
  public:
    virtual ~Opener() = default;
    // Fails when the path's metadata cannot be read; otherwise hands the path to its default
    // application and returns without waiting for it. Errors carry the text to show.
    [[nodiscard]] virtual Status open(std::filesystem::path const& path) = 0;
    // Fails when the path cannot be made absolute with links resolved; otherwise asks the file
    // manager to show the file selected in its folder (its folder opened when no file manager
    // answers).
    [[nodiscard]] virtual Status reveal(std::filesystem::path const& path) = 0;
};

// GIO's default applications and the file manager's D-Bus interface.
[[nodiscard]] std::shared_ptr<Opener> make_system_opener();

}  // namespace nk::platform
