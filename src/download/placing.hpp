#pragma once
// Where a finished unpacking goes and how it gets there: the rows' own folders inside the
// partial folder (staging), the choice of the order's folder, and the move into it (placement),
// with the locks that keep jobs out of each other's way.
//
// Every order has folders of its own. A row holds the folder it placed its files in by its
// name (the stored extracted path), by its identity (device and inode) and by the files it
// placed there; it replaces a file only when it placed that file itself in that very folder.
// A folder another row holds (by name or identity) is never taken; a folder nobody holds is
// taken only when the unpacking's files already there hold the same bytes (one at least).
// Anything else sends the unpacking whole into "name (2)", "name (3)"... Carts of one order
// share their folder while nothing there would be replaced. The unpacking moves in by renames
// on one file system, so that no file shows there before it is whole, and a move that fails
// midway puts back what it moved.
//
// Locks, and what each protects:
// - The archive-path leases (`lease_archive`): one job at a time writes an archive path. Two jobs
//   of one row compute one archive path, so they also take turns through it.
// - The staging leases (`stage`, `sweep`): one holder per row folder inside the partial folder;
//   the sweep removes only a folder whose lease it got, and `stage` waits while the sweep has
//   it. That a second job of the row (an aborted one still ending, say) never empties the
//   folder under the first relies on the archive-path lease: the row's job holds it all along.
// - The placing turn (inside `place`): one unpacking at a time chooses its folder and moves into
//   it, so two carts never take the same new folder nor meet each other's half-moved files.
// Order: an archive-path lease, then a staging lease, then the placing turn, then the store's
// lock (only for a read or a write, never across a disk call: the choice reads what the store
// knows first and looks at the disk after). None is taken while a later one is held; the job's
// write turn is never taken within the placing turn.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/files_repo.hpp"
#include "platform/error.hpp"

namespace nk::download {

namespace placing {
using FolderId = db::files_repo::FolderId;
// Tests only: called before each disk step of a placing, "look" (at a folder the choice
// weighs) or "rename" (into the download folder), with the path it is about. A non-zero errno
// it returns fails that step with it.
using DiskHook = std::function<int(std::string_view step, std::filesystem::path const& path)>;
}  // namespace placing

// Keys held by one holder each: archive paths, row folders.
class Leases {
  public:
    // One key held; it is free again when the lease goes.
    class Lease {
      public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        ~Lease();

      private:
        friend class Leases;
        Lease(Leases* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Leases* owner_;
        std::string key_;
    };

    // Holds `key`, waiting while another lease holds it; nothing when `stop` comes first.
    [[nodiscard]] std::optional<Lease> acquire(std::string key, std::stop_token const& stop);
    // Holds `key` when it is free; never waits.
    [[nodiscard]] std::optional<Lease> try_acquire(std::string key);

  private:
    void release(std::string const& key);

    std::mutex mu_;
    std::condition_variable_any freed_;
    std::set<std::string> held_;
};

// One unpacking's folder inside the partial folder; removed, with whatever is left in it, when
// it goes.
class StagingFolder {
  public:
    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(StagingFolder const&) = delete;
    StagingFolder& operator=(StagingFolder const&) = delete;
    ~StagingFolder();

    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

  private:
    friend class Placing;
    StagingFolder(Leases::Lease lease, std::filesystem::path path)
        : lease_(std::move(lease)), path_(std::move(path)) {}
    // Declared first: freed after the folder is gone.
    Leases::Lease lease_;
    std::filesystem::path path_;
};

class Placing {
  public:
    // Holds the archive path a job writes, waiting while another job holds it; nothing when
    // `stop` comes first.
    [[nodiscard]] std::optional<Leases::Lease> lease_archive(std::string path,
                                                             std::stop_token const& stop) {
        return archives_.acquire(std::move(path), stop);
    }

    // The row folder `name` (see `names::unpack_folder_name`) inside `partial_dir`, empty: what
    // an earlier attempt left there goes first. `partial_dir` is created when missing; a link is
    // refused. Aborted when `stop` comes while a sweep holds the folder.
    [[nodiscard]] Result<StagingFolder> stage(std::filesystem::path const& partial_dir,
                                              std::string const& name, std::stop_token const& stop);
    // Removes every row folder inside `partial_dir` that no unpacking holds. Never fails.
    void sweep(std::filesystem::path const& partial_dir);

    // What `place` is told of the unpacking.
    struct Unpacking {
        std::string order_id;
        std::int64_t cart = 0;
        std::filesystem::path root;      // the download folder
        std::filesystem::path staging;   // the row's staging folder
        std::filesystem::path unpacked;  // the unpacked folder inside it
    };
    // Moves the unpacking into the order's folder below `root`, chosen and stored as the row's
    // extracted path (while the row is "extracting") before anything moves; returns that
    // folder. Entries the unpacking wrote beside its folder go into it first. Aborted (see
    // `failure::aborted`) when the row is no longer "extracting".
    [[nodiscard]] Result<std::filesystem::path> place(db::Db const& store,
                                                      Unpacking const& unpacking);

    // Tests only; set while no unpacking is placed.
    void set_disk_hook(placing::DiskHook hook);

  private:
    Leases archives_;
    Leases staged_;
    std::mutex turn_;
    placing::DiskHook hook_;
};

namespace placing {

// What the folder there may give up to the unpacking.
struct Rules {
    // Files (relative paths) the row placed in this very folder: replaced when of other bytes.
    std::set<std::string> const* own = nullptr;
    // Taken only when at least one of the unpacking's files is there with the same bytes.
    bool needs_same = false;
};

// What moving an unpacked folder into `root`/`name` would do.
struct Plan {
    // False: a name there that the unpacking cannot take (a file where it has a folder or the
    // other way round, or a file of other content that may not be replaced). Nothing moves.
    bool fits = true;
    // The folder is not there yet: the unpacking moves into place as a whole.
    bool whole = false;
    // Files (relative paths) already there with the same content: left as they are.
    std::set<std::string> same;
    // The row's own files there, of other content: swapped for the unpacking's.
    std::set<std::string> replaced;
    // Files (relative paths) the move puts there.
    std::vector<std::string> placed;
    // The folder the files land in (the unpacked folder itself when it moves as a whole).
    FolderId folder;
};

// Compares the unpacked folder `staged` with `root`/`name` without changing either. Symbolic
// links in the folder are never followed.
[[nodiscard]] Result<Plan> plan(std::filesystem::path const& staged,
                                std::filesystem::path const& root, std::string const& name,
                                Rules const& rules);

// Moves `staged` into `root`/`name` as `plan` found: folders that are not there yet as a whole,
// every other file by itself, swapping a replaced file with the unpacking's. A move that fails
// midway puts back what it moved (where the file system still lets it). What stays in `staged`
// is for the caller to remove.
[[nodiscard]] Status move(std::filesystem::path const& staged, std::filesystem::path const& root,
                          std::string const& name, Plan const& plan, DiskHook const& hook = {});

// "name" for 1, else "name (k)", the name cut (on a character boundary) to fit a file name.
[[nodiscard]] std::string numbered(std::string const& name, std::size_t k);

// How far the choice looks for a free name.
inline constexpr std::size_t kMaxNumber = 100000;

}  // namespace placing
}  // namespace nk::download
