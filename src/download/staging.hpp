#pragma once
// The rows' own folders inside the partial folder, where an unpacking is written and checked
// before anything of it moves into the order's folder, and the turn to move one into place.
// A folder stays while its unpacking holds it and goes with it; what a killed run left is
// removed by the row's next unpacking and by the partial cleanup (`sweep`).

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace nk::download {

class Staging {
  public:
    // One unpacking's folder; removed, with whatever is left in it, when the lease goes.
    class Lease {
      public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        ~Lease();

        [[nodiscard]] std::filesystem::path const& path() const { return path_; }

      private:
        friend class Staging;
        Lease(Staging* owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {}
        Staging* owner_;
        std::filesystem::path path_;
    };

    // The folder `name` (see `is_row_folder`) inside `partial_dir`, empty: what an earlier
    // attempt left there goes first. `partial_dir` is created when missing; a link is refused.
    [[nodiscard]] Result<Lease> take(std::filesystem::path const& partial_dir,
                                     std::string const& name);

    // Removes every row folder inside `partial_dir` that no unpacking holds. Never fails.
    void sweep(std::filesystem::path const& partial_dir);

    // Held while an unpacking chooses its folder and moves into it.
    [[nodiscard]] std::unique_lock<std::mutex> placing_turn() { return std::unique_lock(placing_); }

    // Whether `name` inside the partial folder is a row's unpacking folder.
    [[nodiscard]] static bool is_row_folder(std::string_view name);
    static constexpr std::string_view kPrefix = "unpack-";

  private:
    void release(std::filesystem::path const& path);

    std::mutex mu_;
    std::set<std::filesystem::path> held_;
    std::mutex placing_;
};

}  // namespace nk::download
