#pragma once
// Archive paths a job is writing. Two orders can name their archives alike; their jobs take
// turns instead of writing one file at the same time.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace nk::download {

class PathLeases {
  public:
    // One path held; it is free again when the lease goes.
    class Lease {
      public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        ~Lease();

      private:
        friend class PathLeases;
        Lease(PathLeases* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
        PathLeases* owner_;
        std::string path_;
    };

    // Holds `path`, waiting while another lease holds it; nothing when `stop` comes first.
    [[nodiscard]] std::optional<Lease> acquire(std::string path, std::stop_token const& stop);

  private:
    void release(std::string const& path);

    std::mutex mu_;
    std::condition_variable_any freed_;
    std::set<std::string> held_;
};

}  // namespace nk::download
