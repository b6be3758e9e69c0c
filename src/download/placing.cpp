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

Leases::Lease::~Lease() {
    if (owner_ != nullptr) owner_->release(key_);
}

std::optional<Leases::Lease> Leases::acquire(std::string key, std::stop_token const& stop) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, stop, [&] { return !held_.contains(key); });
    if (stop.stop_requested()) return std::nullopt;
    held_.insert(key);
    return Lease(this, std::move(key));
}

std::optional<Leases::Lease> Leases::try_acquire(std::string key) {
    std::lock_guard lock(mu_);
    if (!held_.insert(key).second) return std::nullopt;
    return Lease(this, std::move(key));
}

void Leases::release(std::string const& key) {
    {
        std::lock_guard lock(mu_);
        held_.erase(key);
    }
    freed_.notify_all();
}

// ---- Staging ----

StagingFolder::~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : lease_(std::move(other.lease_)), path_(std::exchange(other.path_, {})) {}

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
    fs::remove_all(path, ec);
    if (ec) return fail(platform::io_error(path.string(), ec.value()));
    if (!fs::create_directory(path, ec) || ec) {
        return fail(platform::io_error(path.string(), ec ? ec.value() : EEXIST));
    }
    return StagingFolder(std::move(*lease), path);
}

void Placing::sweep(fs::path const& partial_dir) {
    std::error_code ec;
    if (fs::symlink_status(partial_dir, ec).type() != fs::file_type::directory) return;
    std::vector<fs::path> rows;
    fs::directory_iterator it(partial_dir, ec);
    if (ec) return;
    for (fs::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(kUnpackPrefix)) rows.push_back(it->path());
    }
    for (auto const& path : rows) {
        auto const lease = staged_.try_acquire(path.native());
        if (!lease) continue;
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

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
    std::string name;
    bool folder = false;
};

// The entries of the folder open at `fd`, read whole before anything in it changes.
Result<std::vector<Entry>> entries_of(int fd, fs::path const& shown) {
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
    errno = 0;
    while (dirent const* e = ::readdir(dir)) {
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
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

Result<Fd> open_folder(int at, std::string const& name, fs::path const& shown) {
    Fd fd(::openat(at, name.c_str(), kOpenDir));
    if (!fd.valid()) return fail(io_error(shown.string(), errno));
    return fd;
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
        if (*got_a < x.size()) return true;
    }
}

class Planner {
  public:
    Planner(bool replace, Plan& plan) : replace_(replace), plan_(plan) {}

    Status walk(int staged, int target, std::string const& rel, fs::path const& shown) {
        auto entries = entries_of(staged, shown);
        if (!entries) return fail(entries.error());
        for (auto const& e : *entries) {
            auto const key = rel.empty() ? e.name : rel + "/" + e.name;
            auto const there = shown / e.name;
            struct stat st {};
            if (::fstatat(target, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return fail(io_error(there.string(), errno));
            }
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
            if (replace_) continue;
            auto same = S_ISREG(st.st_mode) ? same_file(staged, target, e.name, there)
                                            : Result<bool>(false);
            if (!same) return fail(same.error());
            if (!*same) {
                plan_.fits = false;
                return {};
            }
            plan_.same.insert(key);
        }
        return {};
    }

  private:
    static Result<bool> same_file(int staged, int target, std::string const& name,
                                  fs::path const& shown) {
        Fd a(::openat(staged, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!a.valid()) return fail(io_error(shown.string(), errno));
        Fd b(::openat(target, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!b.valid()) return fail(io_error(shown.string(), errno));
        return same_bytes(a.get(), b.get(), shown);
    }

    bool replace_;
    Plan& plan_;
};

// Renames without replacing anything there; EEXIST when something is.
int rename_new(int from_dir, std::string const& from, int to_dir, std::string const& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: look, then rename (the placing turn keeps our own
    // unpackings out of the way meanwhile).
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

Status move_into(int staged, int target, std::string const& rel, fs::path const& shown,
                 Plan const& plan) {
    auto entries = entries_of(staged, shown);
    if (!entries) return fail(entries.error());
    for (auto const& e : *entries) {
        auto const key = rel.empty() ? e.name : rel + "/" + e.name;
        auto const there = shown / e.name;
        if (e.folder) {
            int const err = rename_new(staged, e.name, target, e.name);
            if (err == 0) continue;
            if (err != EEXIST) return fail(io_error(there.string(), err));
            auto from = open_folder(staged, e.name, there);
            if (!from) return fail(from.error());
            auto to = open_folder(target, e.name, there);
            if (!to) return fail(to.error());
            if (auto st = move_into(from->get(), to->get(), key, there, plan); !st) return st;
            continue;
        }
        if (plan.same.contains(key)) continue;
        if (::renameat(staged, e.name.c_str(), target, e.name.c_str()) != 0) {
            return fail(io_error(there.string(), errno));
        }
    }
    return {};
}

Result<Fd> open_root(fs::path const& root) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(io_error(root.string(), errno));
    return fd;
}

bool is_there(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The number k when `text` is the path text of `root`/numbered(name, k).
std::optional<std::size_t> number_of(std::string const& text, fs::path const& root,
                                     std::string const& name) {
    if (text == names::path_text(root / name)) return 1;
    auto const open = text.rfind(" (");
    if (open == std::string::npos || !text.ends_with(")")) return std::nullopt;
    auto const digits = text.substr(open + 2, text.size() - open - 3);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t const k = std::stoul(digits);
    if (k < 2 || names::path_text(root / numbered(name, k)) != text) return std::nullopt;
    return k;
}

struct Choice {
    fs::path folder;
    // The row's own folder from an earlier unpacking: its files may be replaced.
    bool replace = false;
};

// The folder below `root` for an unpacking of (order_id, cart) whose folder is `name`: the
// row's own, else one another cart of the order holds, else the first "name", "name (2)"...
// that nobody holds and that is not there. With `fresh`, only the last: a folder of its own
// for a cart that does not fit its order's.
Result<Choice> choose(sqlite3* conn, fs::path const& root, std::string const& name,
                      std::string const& order_id, std::int64_t cart, bool fresh) {
    auto rows = files_repo::folder_holders(conn);
    if (!rows) return fail(rows.error());
    std::map<std::string, std::vector<files_repo::FileKey>> holders;
    for (auto& [key, path] : *rows) holders[path].push_back(std::move(key));
    auto const another_order = [&](std::vector<files_repo::FileKey> const& keys) {
        return std::any_of(keys.begin(), keys.end(),
                           [&](auto const& k) { return k.order_id != order_id; });
    };

    if (!fresh) {
        // The order's own folders for this name: the row's first, then its carts'.
        std::optional<std::pair<std::size_t, bool>> best;
        for (auto const& [text, keys] : holders) {
            if (another_order(keys)) continue;
            auto const k = number_of(text, root, name);
            if (!k) continue;
            bool const mine = std::any_of(keys.begin(), keys.end(),
                                          [&](auto const& key) { return key.cart == cart; });
            if (!best || (mine && !best->second) || (mine == best->second && *k < best->first)) {
                best = {*k, mine};
            }
        }
        if (best) return Choice{root / numbered(name, best->first), best->second};
    }
    for (std::size_t k = 1; k <= kMaxNumber; ++k) {
        auto const folder = root / numbered(name, k);
        if (holders.contains(names::path_text(folder)) || is_there(folder)) continue;
        return Choice{folder, false};
    }
    return fail(AppError::io(fmt::format("{}: brak wolnej nazwy folderu", (root / name).string())));
}

}  // namespace

Result<Plan> plan(fs::path const& staged, fs::path const& root, std::string const& name,
                  bool replace) {
    Plan out;
    auto root_fd = open_root(root);
    if (!root_fd) return fail(root_fd.error());
    auto const shown = root / name;
    Fd target(::openat(root_fd->get(), name.c_str(), kOpenDir));
    if (!target.valid()) {
        int const err = errno;
        struct stat st {};
        if (err == ENOENT &&
            ::fstatat(root_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.whole = true;
            return out;
        }
        // A file or a link where the folder must be.
        if (err == ENOTDIR || err == ELOOP || err == ENOENT) {
            out.fits = false;
            return out;
        }
        return fail(io_error(shown.string(), err));
    }
    Fd from(::open(staged.c_str(), kOpenDir));
    if (!from.valid()) return fail(io_error(staged.string(), errno));
    Planner planner(replace, out);
    if (auto st = planner.walk(from.get(), target.get(), "", shown); !st) return fail(st.error());
    return out;
}

Status move(fs::path const& staged, fs::path const& root, std::string const& name,
            Plan const& plan) {
    auto root_fd = open_root(root);
    if (!root_fd) return fail(root_fd.error());
    auto const shown = root / name;
    if (plan.whole) {
        auto parent = open_root(staged.parent_path());
        if (!parent) return fail(parent.error());
        int const err = rename_new(parent->get(), staged.filename().string(), root_fd->get(), name);
        if (err != 0) return fail(io_error(shown.string(), err));
        return {};
    }
    auto target = open_folder(root_fd->get(), name, shown);
    if (!target) return fail(target.error());
    Fd from(::open(staged.c_str(), kOpenDir));
    if (!from.valid()) return fail(io_error(staged.string(), errno));
    return move_into(from.get(), target->get(), "", shown, plan);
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
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) return fail(platform::io_error(path_text(unpacked), ec.value()));
    std::vector<fs::path> beside;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() != unpacked) beside.push_back(it->path());
    }
    if (ec) return fail(platform::io_error(path_text(staging), ec.value()));
    for (auto const& path : beside) {
        auto const to = unpacked / path.filename();
        if (fs::exists(fs::symlink_status(to, ec))) {
            return fail(platform::io_error(path_text(to), EEXIST));
        }
        fs::rename(path, to, ec);
        if (ec) return fail(platform::io_error(path_text(to), ec.value()));
    }
    return {};
}

}  // namespace

Result<fs::path> Placing::place(db::Db const& store, Unpacking const& u) {
    if (auto st = gather(u.staging, u.unpacked); !st) return fail(st.error());
    auto const name = u.unpacked.filename().string();
    std::lock_guard const turn(turn_);
    for (bool const fresh : {false, true}) {
        auto choice = store.call([&](sqlite3* conn) {
            return placing::choose(conn, u.root, name, u.order_id, u.cart, fresh);
        });
        if (!choice) return fail(choice.error());
        auto const folder_name = choice->folder.filename().string();
        auto plan = placing::plan(u.unpacked, u.root, folder_name, choice->replace);
        if (!plan) return fail(plan.error());
        // A cart whose files do not fit its order's folder takes a folder of its own.
        if (!plan->fits) continue;
        // Stored before anything moves: after a cut, the row's retry finds the folder its own.
        auto const text = path_text(choice->folder);
        auto stored = store.call([&](sqlite3* conn) -> Result<bool> {
            auto ours = files_repo::is_in(conn, u.order_id, u.cart, {files_repo::kExtracting});
            if (!ours || !*ours) return ours;
            if (auto st = files_repo::set_paths(conn, u.order_id, u.cart, std::nullopt, text);
                !st) {
                return fail(st.error());
            }
            return true;
        });
        if (!stored) return fail(stored.error());
        if (!*stored) return fail(failure::aborted());
        if (auto st = placing::move(u.unpacked, u.root, folder_name, *plan); !st) {
            return fail(st.error());
        }
        return choice->folder;
    }
    return fail(platform::io_error(path_text(u.root / name), EEXIST));
}

}  // namespace nk::download
