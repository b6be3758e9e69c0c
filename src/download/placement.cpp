/*
 * Compares a staged folder with its destination and then merges it in by renames. plan walks both
 * trees in step through open descriptors and records whether everything fits, whether the
 * destination is missing, and which files are already there unchanged. move relies on that record
 * without checking again, so the destination must not change between the two calls. Both read a
 * folder's entries completely before acting on them, and both open subfolders one level at a time
 * so that no link is followed.
 */
#include "download/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fd.hpp"

namespace nk::download::placement {
namespace fs = std::filesystem;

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
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's fd stays open. The two share one read position, which is why the listing rewinds
    // first.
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
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    while (dirent const* e = ::readdir(dir)) {
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        // Some file systems do not report the type in the listing, so it has to be asked for. A
        // link counts as a file here, as it does for DT_DIR.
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
        // The calls in the loop body may have left an errno behind.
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
    // Different sizes settle it without reading anything.
    if (sa.st_size != sb.st_size) return false;
    std::vector<char> x(1 << 18);
    std::vector<char> y(x.size());
    for (;;) {
        auto const got_a = platform::read_full(a, x.data(), x.size());
        if (!got_a) return fail(io_error(shown.string(), got_a.error().value()));
        auto const got_b = platform::read_full(b, y.data(), y.size());
        if (!got_b) return fail(io_error(shown.string(), got_b.error().value()));
        if (*got_a != *got_b || std::memcmp(x.data(), y.data(), *got_a) != 0) return false;
        // A block that is not full is the last one. Files of 300000 bytes compare 262144 bytes,
        // then 37856, and end here; files of exactly 262144 bytes end on a second, empty read.
        if (*got_a < x.size()) return true;
    }
}

// Fills the plan during a walk over the staged tree. The first misfit clears fits and ends the
// whole walk, so same may then be incomplete.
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
                // A missing name is no obstacle, and a missing folder needs no look inside: move
                // brings it in whole.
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
                // A misfit below is not an error, so it has to be passed up separately from the
                // status.
                if (!plan_.fits) return {};
                continue;
            }
            // The file is not entered in same, so move renames the new one over it even when the
            // contents match.
            if (replace_) continue;
            // A link or special file at the destination counts as different without being opened.
            auto same = S_ISREG(st.st_mode) ? same_file(staged, target, e.name, there)
                                            : Result<bool>(false);
            if (!same) return fail(same.error());
            if (!*same) {
                plan_.fits = false;
                return {};
            }
            // The key is relative to the staged folder, such as "sub/a.jpg"; move_into builds its
            // keys the same way, or the lookup there would miss.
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
    // The error comes back as the return value, 0 for success, so callers need not read errno.
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: look, then rename (the placing turn keeps our own
    // unpackings out of the way meanwhile).
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Merges one level. A failure midway leaves the entries already renamed at the destination.
Status move_into(int staged, int target, std::string const& rel, fs::path const& shown,
                 Plan const& plan) {
    auto entries = entries_of(staged, shown);
    if (!entries) return fail(entries.error());
    for (auto const& e : *entries) {
        auto const key = rel.empty() ? e.name : rel + "/" + e.name;
        auto const there = shown / e.name;
        if (e.folder) {
            // The whole folder is tried first. Only when the name is taken does the merge go down
            // into it, entry by entry.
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
        // The copy already there stays, and the staged one is left behind.
        if (plan.same.contains(key)) continue;
        // This rename replaces a file of the same name, which the plan has allowed by fitting.
        if (::renameat(staged, e.name.c_str(), target, e.name.c_str()) != 0) {
            return fail(io_error(there.string(), errno));
        }
    }
    return {};
}

// Unlike the folders below it, the root itself may be reached through a link, since O_NOFOLLOW is
// left out.
Result<Fd> open_root(fs::path const& root) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(io_error(root.string(), errno));
    return fd;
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
        // The name counts as free only when it can neither be opened nor found. One that turns up
        // between the two calls ends as a misfit below.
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
    // One rename of the staged folder does it all, and fails with EEXIST if something has taken
    // the name since the plan.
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

}  // namespace nk::download::placement
