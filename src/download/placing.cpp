/*
 * Unpacks of an order row are staged in a leased folder and then placed in the download folder by
 * renames. stage empties and leases the row's folder, and sweep deletes leftovers whose path no
 * one has leased. place gathers the unpacking into one folder, reads the folder holders from the
 * store, and tries the row's own folder, the order's other folders and then free numbers. For a
 * candidate that fits, it stores the claim before moving anything. The mutex turn_ keeps one
 * placing at a time, from reading the store to the last rename.
 */
#include "download/placing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/files_repo.hpp"
#include "download/failure.hpp"
#include "download/names.hpp"
#include "download/own_names.hpp"
#include "platform/fd.hpp"

namespace nk::download {
namespace fs = std::filesystem;
namespace files_repo = db::files_repo;
using names::path_text;

// ---- Leases ----

Leases::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

// A lease that was moved from has no owner and releases nothing, so the key is freed once.
Leases::Lease::~Lease() {
    if (owner_ != nullptr) owner_->release(key_);
}

std::optional<Leases::Lease> Leases::acquire(std::string key, std::stop_token const& stop) {
    std::unique_lock lock(mu_);
    // The wait ends when the key is free or a stop is requested, whichever comes first.
    freed_.wait(lock, stop, [&] { return !held_.contains(key); });
    // The token is asked rather than the wait's result, so a stop wins even when the key is free.
    if (stop.stop_requested()) return std::nullopt;
    // The set gets its own copy before the key moves into the lease.
    held_.insert(key);
    return Lease(this, std::move(key));
}

std::optional<Leases::Lease> Leases::try_acquire(std::string key) {
    std::lock_guard lock(mu_);
    // insert reports false when the key is already there, which makes the test and the taking one
    // step under the lock.
    if (!held_.insert(key).second) return std::nullopt;
    return Lease(this, std::move(key));
}

void Leases::release(std::string const& key) {
    {
        std::lock_guard lock(mu_);
        held_.erase(key);
    }
    // Waiters may be waiting for different keys, so waking just one could wake the wrong one and
    // leave the right one asleep.
    freed_.notify_all();
}

// ---- Staging ----

StagingFolder::~StagingFolder() {
    // An empty path marks a folder that was moved from. The body runs before lease_ is destroyed,
    // so the path stays leased until the removal is over. A removal that fails is ignored here;
    // the next stage of the row clears the path again.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// exchange leaves the source's path empty for certain, which a plain move does not promise;
// otherwise both destructors could remove the folder.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : lease_(std::move(other.lease_)), path_(std::exchange(other.path_, {})) {}

// Returns an empty folder that belongs to the caller until the StagingFolder goes. The lease is
// keyed by the path's text, so stage and sweep must be given partial_dir in the same spelling to
// keep out of each other's way.
Result<StagingFolder> Placing::stage(fs::path const& partial_dir, std::string const& name,
                                     std::stop_token const& stop) {
    auto const path = partial_dir / name;
    // Waits only for a sweep passing by: a second job of the row waits at the archive path.
    auto lease = staged_.acquire(path.native(), stop);
    if (!lease) return fail(failure::aborted());
    std::error_code ec;
    fs::create_directories(partial_dir, ec);
    if (ec) return fail(platform::io_error(partial_dir.string(), ec.value()));
    // A link would take the unpacking out of the download folder's file system.
    if (fs::symlink_status(partial_dir, ec).type() != fs::file_type::directory) {
        return fail(platform::io_error(partial_dir.string(), ENOTDIR));
    }
    // Clears what an interrupted attempt of the row left under the same name; a path that is not
    // there is no error.
    fs::remove_all(path, ec);
    if (ec) return fail(platform::io_error(path.string(), ec.value()));
    // create_directory returns false without an error code when the folder already exists. That is
    // turned into EEXIST, so the caller never gets a folder it did not create.
    if (!fs::create_directory(path, ec) || ec) {
        return fail(platform::io_error(path.string(), ec ? ec.value() : EEXIST));
    }
    return StagingFolder(std::move(*lease), path);
}

// Best effort: errors are swallowed, and what could not be removed waits for another sweep.
void Placing::sweep(fs::path const& partial_dir) {
    std::error_code ec;
    if (fs::symlink_status(partial_dir, ec).type() != fs::file_type::directory) return;
    // The paths are collected first, so that nothing is deleted from the folder while it is being
    // listed.
    std::vector<fs::path> rows;
    fs::directory_iterator it(partial_dir, ec);
    if (ec) return;
    for (fs::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(kUnpackPrefix)) rows.push_back(it->path());
    }
    for (auto const& path : rows) {
        // A leased path belongs to a running unpacking and is skipped without waiting. The lease
        // taken here lasts to the end of the round and makes a stage of the same row wait until
        // the removal is done.
        auto const lease = staged_.try_acquire(path.native());
        if (!lease) continue;
        // A link or a plain file with the prefix is left alone.
        if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
            fs::remove_all(path, ec);
        }
    }
}

// ---- Placement ----

namespace placing {
namespace {

using platform::Fd;
using platform::io_error;

// O_NOFOLLOW guards only the last part of a path, which is why the walks below open each folder by
// a single name relative to its parent's descriptor.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
    std::string name;
    bool folder = false;
};

// The entries of the folder open at `fd`, read whole before anything in it changes.
Result<std::vector<Entry>> entries_of(int fd, fs::path const& shown) {
    // fdopendir takes over the descriptor it gets, and the caller still needs its own for openat
    // and renameat.
    int const copy = ::dup(fd);
    if (copy < 0) return fail(io_error(shown.string(), errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int const err = errno;
        ::close(copy);
        return fail(io_error(shown.string(), err));
    }
    ::rewinddir(dir);
    std::vector<Entry> out;
    // Needed to tell the end of the listing from a read error, as both return null.
    errno = 0;
    while (dirent const* e = ::readdir(dir)) {
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        // The listing may leave the type open; the entry itself is then asked, not what a link
        // points to.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int const err = errno;
                ::closedir(dir);
                return fail(io_error((shown / name).string(), err));
            }
            folder = S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), folder});
        errno = 0;
    }
    int const err = errno;
    ::closedir(dir);
    if (err != 0) return fail(io_error(shown.string(), err));
    return out;
}

// Fails when the name is a link or not a folder. shown serves only for the error message.
Result<Fd> open_folder(int at, std::string const& name, fs::path const& shown) {
    Fd fd(::openat(at, name.c_str(), kOpenDir));
    if (!fd.valid()) return fail(io_error(shown.string(), errno));
    return fd;
}

Result<Fd> open_root(fs::path const& root) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(io_error(root.string(), errno));
    return fd;
}

// Device and inode together identify a folder independently of its name, so it is still recognised
// after a rename on the same file system.
FolderId id_of(struct stat const& st) {
    return {st.st_dev, st.st_ino};
}

// Whether the two open files hold the same bytes.
Result<bool> same_bytes(int a, int b, fs::path const& shown) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return fail(io_error(shown.string(), errno));
    if (sa.st_size != sb.st_size) return false;
    std::vector<char> x(1 << 18);
    std::vector<char> y(x.size());
    for (;;) {
        auto const got_a = platform::read_full(a, x.data(), x.size());
        if (!got_a) return fail(io_error(shown.string(), got_a.error().value()));
        auto const got_b = platform::read_full(b, y.data(), y.size());
        if (!got_b) return fail(io_error(shown.string(), got_b.error().value()));
        if (*got_a != *got_b || std::memcmp(x.data(), y.data(), *got_a) != 0) return false;
        // A block that is not full ends both files. Equal sizes that are a multiple of 262144 take
        // one more round with two empty reads.
        if (*got_a < x.size()) return true;
    }
}

Result<bool> same_file(int staged, int target, std::string const& name, fs::path const& shown) {
    Fd a(::openat(staged, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!a.valid()) return fail(io_error(shown.string(), errno));
    Fd b(::openat(target, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!b.valid()) return fail(io_error(shown.string(), errno));
    return same_bytes(a.get(), b.get(), shown);
}

// Every file (relative path) below the folder open at `fd`.
Status files_below(int fd, std::string const& rel, fs::path const& shown,
                   std::vector<std::string>& out) {
    // Only files are listed, so an empty folder leaves no trace in out.
    auto entries = entries_of(fd, shown);
    if (!entries) return fail(entries.error());
    for (auto const& e : *entries) {
        auto const key = rel.empty() ? e.name : rel + "/" + e.name;
        if (!e.folder) {
            out.push_back(key);
            continue;
        }
        auto sub = open_folder(fd, e.name, shown / e.name);
        if (!sub) return fail(sub.error());
        if (auto st = files_below(sub->get(), key, shown / e.name, out); !st) return st;
    }
    return {};
}

// Walks the staged tree beside the existing folder and sorts its files into placed, replaced and
// same. It stops at the first misfit, after which the lists are incomplete and only fits counts.
class Planner {
  public:
    Planner(Rules const& rules, Plan& plan) : rules_(rules), plan_(plan) {}

    Status walk(int staged, int target, std::string const& rel, fs::path const& shown) {
        auto entries = entries_of(staged, shown);
        if (!entries) return fail(entries.error());
        for (auto const& e : *entries) {
            auto const key = rel.empty() ? e.name : rel + "/" + e.name;
            auto const there = shown / e.name;
            struct stat st {};
            if (::fstatat(target, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return fail(io_error(there.string(), errno));
                if (!e.folder) {
                    plan_.placed.push_back(key);
                    continue;
                }
                // The folder will move in whole, but the claim names files, so those inside it are
                // listed now.
                auto from = open_folder(staged, e.name, there);
                if (!from) return fail(from.error());
                if (auto st2 = files_below(from->get(), key, there, plan_.placed); !st2) {
                    return st2;
                }
                continue;
            }
            // A file never takes a folder's place or the other way round, not even among the row's
            // own files.
            if (e.folder != S_ISDIR(st.st_mode)) {
                plan_.fits = false;
                return {};
            }
            if (e.folder) {
                auto from = open_folder(staged, e.name, there);
                if (!from) return fail(from.error());
                auto to = open_folder(target, e.name, there);
                if (!to) return fail(to.error());
                if (auto st2 = walk(from->get(), to->get(), key, there); !st2) return st2;
                if (!plan_.fits) return {};
                continue;
            }
            // Own files are checked before any contents are compared, so they are swapped even
            // when equal. They go into both lists: replaced steers the move, placed goes into the
            // claim.
            if (rules_.own != nullptr && rules_.own->contains(key)) {
                plan_.replaced.insert(key);
                plan_.placed.push_back(key);
                continue;
            }
            // Only regular files are opened and compared; a link or special file counts as
            // different content.
            auto same = S_ISREG(st.st_mode) ? same_file(staged, target, e.name, there)
                                            : Result<bool>(false);
            if (!same) return fail(same.error());
            if (!*same) {
                plan_.fits = false;
                return {};
            }
            // Not added to placed, because the file was there before this unpacking and the row
            // must not claim it as its own.
            plan_.same.insert(key);
        }
        return {};
    }

  private:
    Rules const& rules_;
    Plan& plan_;
};

// Renames without replacing anything there; EEXIST when something is.
int rename_new(int from_dir, std::string const& from, int to_dir, std::string const& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL leads to the fallback; EEXIST and other errors go back to the caller as they
    // are.
    if (errno != EINVAL) return errno;
    // A file system without the flag: look, then rename (the placing turn keeps our own
    // unpackings out of the way meanwhile).
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Moves file by file and remembers each rename, so that a failure midway can put back what
// this move did.
class Mover {
  public:
    // Plan and hook are held by reference and must outlive the Mover.
    Mover(Plan const& plan, DiskHook const& hook) : plan_(plan), hook_(hook) {}

    // The descriptors are shared pointers because done_ keeps them open after the recursion has
    // left a folder; undo needs them to rename back.
    Status into(std::shared_ptr<Fd> const& staged, std::shared_ptr<Fd> const& target,
                std::string const& rel, fs::path const& shown) {
        auto entries = entries_of(staged->get(), shown);
        if (!entries) return fail(entries.error());
        for (auto const& e : *entries) {
            auto const key = rel.empty() ? e.name : rel + "/" + e.name;
            auto const there = shown / e.name;
            // The staged copy stays behind, and the file already there remains untouched.
            if (plan_.same.contains(key)) continue;
            if (int const err = step(there); err != 0) return fail(io_error(there.string(), err));
            if (plan_.replaced.contains(key)) {
                // The swap puts the old file into the staging folder under the same name, so that
                // undo can bring it back by swapping again.
                if (::renameat2(staged->get(), e.name.c_str(), target->get(), e.name.c_str(),
                                RENAME_EXCHANGE) == 0) {
                    done_.push_back({staged, target, e.name, true});
                    continue;
                }
                if (errno != EINVAL) return fail(io_error(there.string(), errno));
                // A file system that cannot swap two names: the own file is replaced for good.
                if (::renameat(staged->get(), e.name.c_str(), target->get(), e.name.c_str()) != 0) {
                    return fail(io_error(there.string(), errno));
                }
                // Not entered in done_, since the old file is gone and there is nothing to swap
                // back.
                continue;
            }
            int const err = rename_new(staged->get(), e.name, target->get(), e.name);
            if (err == 0) {
                done_.push_back({staged, target, e.name, false});
                continue;
            }
            // A taken name is expected only for folders, which are then merged. A file the plan
            // saw as missing but which is there now ends the move.
            if (err != EEXIST || !e.folder) return fail(io_error(there.string(), err));
            auto from = open_folder(staged->get(), e.name, there);
            if (!from) return fail(from.error());
            auto to = open_folder(target->get(), e.name, there);
            if (!to) return fail(to.error());
            if (auto st = into(std::make_shared<Fd>(std::move(*from)),
                               std::make_shared<Fd>(std::move(*to)), key, there);
                !st) {
                return st;
            }
        }
        return {};
    }

    // Puts back, last first, what this move did; what cannot be put back stays.
    void undo() {
        // A folder moved whole is one step here and goes back by one rename with everything in it.
        // Plain moves go back without replacing, so a staged name that is taken again is kept.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            if (it->swapped) {
                (void)::renameat2(it->target->get(), it->name.c_str(), it->staged->get(),
                                  it->name.c_str(), RENAME_EXCHANGE);
            } else {
                (void)rename_new(it->target->get(), it->name, it->staged->get(), it->name);
            }
        }
        done_.clear();
    }

    // Without a hook the answer is 0 and the move goes on; another value is treated as the errno
    // of a failed rename.
    [[nodiscard]] int step(fs::path const& path) const { return hook_ ? hook_("rename", path) : 0; }

  private:
    // One rename that can be reversed: swapped tells whether two files changed places or one entry
    // moved to a free name.
    struct Done {
        std::shared_ptr<Fd> staged;
        std::shared_ptr<Fd> target;
        std::string name;
        bool swapped = false;
    };
    Plan const& plan_;
    DiskHook const& hook_;
    std::vector<Done> done_;
};

// The number k when `text` is the path text of `root`/numbered(name, k).
std::optional<std::size_t> number_of(std::string const& text, fs::path const& root,
                                     std::string const& name) {
    // Tested first, so that a name that itself ends in a number, such as "Album (3)", is number 1
    // of itself.
    if (text == path_text(root / name)) return 1;
    auto const open = text.rfind(" (");
    if (open == std::string::npos || !text.ends_with(")")) return std::nullopt;
    auto const digits = text.substr(open + 2, text.size() - open - 3);
    // Nine digits at most keep stoul within its range, so it cannot throw.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t const k = std::stoul(digits);
    // "Album (007)" reads as 7, but numbered writes "Album (7)", so the text is refused. The same
    // test refuses other names and other roots, and accepts a long name that numbered had to cut.
    if (k < 2 || path_text(root / numbered(name, k)) != text) return std::nullopt;
    return k;
}

}  // namespace

Result<Plan> plan(fs::path const& staged, fs::path const& root, std::string const& name,
                  Rules const& rules) {
    Plan out;
    auto root_fd = open_root(root);
    if (!root_fd) return fail(root_fd.error());
    auto const shown = root / name;
    // Opened before the target is looked at, because a missing target also needs the staged
    // folder's identity and files.
    Fd from(::open(staged.c_str(), kOpenDir));
    if (!from.valid()) return fail(io_error(staged.string(), errno));
    Fd target(::openat(root_fd->get(), name.c_str(), kOpenDir));
    struct stat st {};
    if (!target.valid()) {
        int const err = errno;
        // Free means neither opened nor found. A name that shows up between the two calls falls
        // through to the misfit below.
        if (err == ENOENT &&
            ::fstatat(root_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.whole = true;
            if (::fstat(from.get(), &st) != 0) return fail(io_error(staged.string(), errno));
            // A rename keeps device and inode, so the staged folder's identity is already the one
            // the placed folder will have. This lets the claim be stored before the move.
            out.folder = id_of(st);
            if (auto listed = files_below(from.get(), "", staged, out.placed); !listed) {
                return fail(listed.error());
            }
            return out;
        }
        // A file or a link where the folder must be.
        if (err == ENOTDIR || err == ELOOP || err == ENOENT) {
            out.fits = false;
            return out;
        }
        return fail(io_error(shown.string(), err));
    }
    if (::fstat(target.get(), &st) != 0) return fail(io_error(shown.string(), errno));
    out.folder = id_of(st);
    Planner planner(rules, out);
    if (auto walked = planner.walk(from.get(), target.get(), "", shown); !walked) {
        return fail(walked.error());
    }
    // An existing folder then needs at least one file in common. With a.jpg equal and b.jpg
    // missing it fits and b.jpg is placed; an empty folder, or one sharing no file, is refused.
    if (out.fits && rules.needs_same && out.same.empty()) out.fits = false;
    return out;
}

Status move(fs::path const& staged, fs::path const& root, std::string const& name, Plan const& plan,
            DiskHook const& hook) {
    auto root_fd = open_root(root);
    if (!root_fd) return fail(root_fd.error());
    auto const shown = root / name;
    // A single rename either happens or does not, so this branch needs no undo.
    if (plan.whole) {
        auto parent = open_root(staged.parent_path());
        if (!parent) return fail(parent.error());
        int err = hook ? hook("rename", shown) : 0;
        if (err == 0)
            err = rename_new(parent->get(), staged.filename().string(), root_fd->get(), name);
        if (err != 0) return fail(io_error(shown.string(), err));
        return {};
    }
    auto target = open_folder(root_fd->get(), name, shown);
    if (!target) return fail(target.error());
    Fd from(::open(staged.c_str(), kOpenDir));
    if (!from.valid()) return fail(io_error(staged.string(), errno));
    Mover mover(plan, hook);
    auto moved = mover.into(std::make_shared<Fd>(std::move(from)),
                            std::make_shared<Fd>(std::move(*target)), "", shown);
    // The error returned is the one that stopped the move; whether the undo succeeded is not
    // reported.
    if (!moved) mover.undo();
    return moved;
}

std::string numbered(std::string const& name, std::size_t k) {
    if (k <= 1) return name;
    return names::fit(name, fmt::format(" ({})", k));
}

}  // namespace placing

// ---- Placing an unpacking ----

namespace {

// Entries the unpacking wrote beside its folder (names with "\" under a top folder found
// through that character) go into it: nothing of an order lies loose in the download folder.
Status gather(fs::path const& staging, fs::path const& unpacked) {
    // The unpacked folder has to be given as a direct child of staging in the same spelling, since
    // the loop recognises it by comparing paths.
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directory(unpacked, ec);
    if (ec) return fail(platform::io_error(path_text(unpacked), ec.value()));
    // Listed before the first rename, as renaming changes the folder being read.
    std::vector<fs::path> beside;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() != unpacked) beside.push_back(it->path());
    }
    if (ec) return fail(platform::io_error(path_text(staging), ec.value()));
    for (auto const& path : beside) {
        auto const to = unpacked / path.filename();
        // fs::rename would replace a file without a word, so a taken name is refused first.
        // symlink_status makes a dangling link count as taken too.
        if (fs::exists(fs::symlink_status(to, ec))) {
            return fail(platform::io_error(path_text(to), EEXIST));
        }
        fs::rename(path, to, ec);
        if (ec) return fail(platform::io_error(path_text(to), ec.value()));
    }
    return {};
}

// The store's part of the choice, read at once so that no disk call runs under its lock.
struct Known {
    std::vector<files_repo::FolderHolder> holders;
    // The files the row placed in its folder, when it knows its folder.
    std::set<std::string> own_files;
};

// Reads the format join_placed writes: each path is followed by a NUL, which no file name can
// contain. A last piece without its NUL is dropped, and no text gives an empty set.
std::set<std::string> split_placed(std::optional<std::string> const& text) {
    std::set<std::string> out;
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
        auto const end = text->find('\0', start);
        if (end == std::string::npos) break;
        out.insert(text->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The set makes the text sorted and free of duplicates, so the same files give the same text in
// whatever order they were found.
std::string join_placed(std::set<std::string> const& files) {
    std::string out;
    for (auto const& f : files) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

enum class Kind {
    Own,      // the row's own folder: its own files may be replaced
    Sibling,  // another cart's of the order: joined when nothing there would be replaced
    Free,     // nobody's: taken when missing, or when it holds the archive's own photos
};

// A folder the choice may take, in the order it looks at them.
struct Candidate {
    std::size_t number = 1;
    Kind kind = Kind::Free;
    // Empty for a Free candidate, which has no holder.
    std::optional<placing::FolderId> id;  // the folder the holder placed its files in
};

// Where an unpacking of `name` looks, by the store alone: the row's folder, its order's other
// carts' folders, then every numbered name no other row holds.
std::vector<Candidate> held_candidates(Known const& known, fs::path const& root,
                                       std::string const& name, std::string const& order_id,
                                       std::int64_t cart) {
    // Holds folders of the order's rows only; place counts through the free numbers itself.
    std::vector<Candidate> out;
    std::vector<Candidate> siblings;
    for (auto const& h : known.holders) {
        if (h.key.order_id != order_id) continue;
        // A row whose stored path is not a numbered form of this name is passed over, for instance
        // when it was placed under another name.
        auto const k = placing::number_of(h.path, root, name);
        if (!k) continue;
        if (h.key.cart == cart) {
            out.push_back({*k, Kind::Own, h.id});
        } else {
            siblings.push_back({*k, Kind::Sibling, h.id});
        }
    }
    // Lower numbers are tried first; carts with the same folder keep the order the store gave
    // them.
    std::stable_sort(siblings.begin(), siblings.end(),
                     [](auto const& a, auto const& b) { return a.number < b.number; });
    out.insert(out.end(), siblings.begin(), siblings.end());
    return out;
}

}  // namespace

void Placing::set_disk_hook(placing::DiskHook hook) {
    // Taking the turn keeps the hook from changing while a placing is using it.
    std::lock_guard const turn(turn_);
    hook_ = std::move(hook);
}

Result<fs::path> Placing::place(db::Db const& store, Unpacking const& u) {
    // Touches the staging folder alone, so it runs before the turn is taken and holds up no other
    // placing.
    if (auto st = gather(u.staging, u.unpacked); !st) return fail(st.error());
    auto const name = u.unpacked.filename().string();
    // Held to the end: holders read below stay valid only while no other placing can claim or
    // move.
    std::lock_guard const turn(turn_);
    auto known = store.call([&](sqlite3* conn) -> Result<Known> {
        auto holders = files_repo::folder_holders(conn);
        if (!holders) return fail(holders.error());
        auto placed = files_repo::placed_files(conn, u.order_id, u.cart);
        if (!placed) return fail(placed.error());
        return Known{std::move(*holders), split_placed(*placed)};
    });
    if (!known) return fail(known.error());
    // Compares identities, not paths, and so finds a held folder even when it now has another
    // name. The row's own entry counts as well.
    auto const held_by = [&](placing::FolderId const& id) {
        return std::any_of(known->holders.begin(), known->holders.end(),
                           [&](auto const& h) { return h.id == id; });
    };
    // Paths held by other rows, including other carts of this order. Only the search for a free
    // number consults them.
    std::set<std::string> taken_names;
    for (auto const& h : known->holders) {
        if (h.key.order_id != u.order_id || h.key.cart != u.cart) taken_names.insert(h.path);
    }

    // The plan for `c` when the unpacking may move into its folder.
    auto const judge = [&](Candidate const& c) -> Result<std::optional<placing::Plan>> {
        auto const folder_name = placing::numbered(name, c.number);
        auto const folder = u.root / folder_name;
        if (hook_) {
            if (int const err = hook_("look", folder); err != 0) {
                return fail(platform::io_error(path_text(folder), err));
            }
        }
        struct stat st {};
        placing::Rules rules;
        // With nothing at the path the rules stay at their defaults, whatever the kind, and the
        // plan moves the unpacking in whole.
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(platform::io_error(path_text(folder), errno));
        } else {
            if (!S_ISDIR(st.st_mode)) return std::optional<placing::Plan>();
            auto const id = placing::id_of(st);
            // The path alone is not proof: a folder deleted and made anew under the old name has
            // no claim on the stored file list.
            bool const same_folder = c.id && *c.id == id;
            switch (c.kind) {
                case Kind::Own:
                    if (same_folder) {
                        // Only with the stored identity confirmed may the row's earlier files be
                        // replaced. Without a stored one, an unheld folder can still be joined,
                        // but a differing file makes it a misfit.
                        rules.own = &known->own_files;
                    } else if (c.id || held_by(id)) {
                        return std::optional<placing::Plan>();
                    }
                    break;
                case Kind::Sibling:
                    // No own files are set for a sibling's folder, so a file of other content
                    // there is a misfit and the search goes on.
                    if (!same_folder && (c.id || held_by(id))) {
                        return std::optional<placing::Plan>();
                    }
                    break;
                case Kind::Free:
                    // Its path is not held, but the folder itself may be, under the name it had
                    // when it was claimed.
                    if (held_by(id)) return std::optional<placing::Plan>();
                    rules.needs_same = true;
                    break;
            }
        }
        auto plan = placing::plan(u.unpacked, u.root, folder_name, rules);
        if (!plan) return fail(plan.error());
        if (!plan->fits) return std::optional<placing::Plan>();
        if (rules.own != nullptr) {
            // The row's files there stay its own, whatever this archive holds.
            for (auto const& f : known->own_files) plan->placed.push_back(f);
        }
        return std::optional<placing::Plan>(std::move(*plan));
    };

    // Stores the claim, then moves; a folder that appeared at a missing name meanwhile is
    // judged again.
    auto const place_in = [&](Candidate const& c) -> Result<std::optional<fs::path>> {
        // Up to three looks, each with a fresh plan and a fresh claim, since the identity and the
        // files may differ from the look before.
        for (int look = 1;; ++look) {
            auto plan = judge(c);
            if (!plan) return fail(plan.error());
            // A misfit is no failure; the caller goes on to the next candidate.
            if (!*plan) return std::optional<fs::path>();
            auto const folder = u.root / placing::numbered(name, c.number);
            // Stored before anything moves: after a cut, the row's retry finds the folder and the
            // files its own.
            auto const text = path_text(folder);
            auto const placed = join_placed({(*plan)->placed.begin(), (*plan)->placed.end()});
            auto stored = store.call([&](sqlite3* conn) {
                return files_repo::claim_folder(conn, u.order_id, u.cart, text, (*plan)->folder,
                                                placed);
            });
            if (!stored) return fail(stored.error());
            // When the store answers false to the claim, the placing ends as aborted before
            // anything has moved.
            if (!*stored) return fail(failure::aborted());
            auto moved =
                placing::move(u.unpacked, u.root, folder.filename().string(), **plan, hook_);
            if (moved) return std::optional<fs::path>(folder);
            struct stat st {};
            // Only a plan for a missing folder is worth another look, and only when something now
            // stands at the name. Other failures, and a third one of this kind, are final.
            bool const appeared = (*plan)->whole && ::lstat(folder.c_str(), &st) == 0;
            if (!appeared || look == 3) return fail(moved.error());
        }
    };

    // Numbers already looked at. The row's own entry comes first, so when a sibling holds the same
    // folder it is judged once, as Own, and the loop over free numbers skips it too.
    std::set<std::size_t> judged;
    for (auto const& c : held_candidates(*known, u.root, name, u.order_id, u.cart)) {
        if (!judged.insert(c.number).second) continue;
        auto placed = place_in(c);
        if (!placed) return fail(placed.error());
        if (*placed) return **placed;
    }
    for (std::size_t k = 1; k <= placing::kMaxNumber; ++k) {
        if (judged.contains(k)) continue;
        // A name another row holds is not taken even when its folder is missing from the disk,
        // since the store still names it as that row's place.
        if (taken_names.contains(path_text(u.root / placing::numbered(name, k)))) continue;
        auto placed = place_in({k, Kind::Free, std::nullopt});
        if (!placed) return fail(placed.error());
        if (*placed) return **placed;
    }
    // Reached only when no number up to kMaxNumber could be taken.
    return fail(
        AppError::io(fmt::format("{}: brak wolnej nazwy folderu", path_text(u.root / name))));
}

}  // namespace nk::download
