#include "download/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "download/own_names.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/zip.hpp"
#include "platform/zip_ahead.hpp"

namespace nk::download::extract {
namespace fs = std::filesystem;
namespace zip = platform::zip;

namespace {

using platform::Fd;
using platform::io_error;

// Marks a failure as the archive's own, for callers that asked (see the header).
class Fault {
  public:
    explicit Fault(bool* out) : out_(out) {
        if (out_ != nullptr) *out_ = false;
    }
    [[nodiscard]] AppError operator()(AppError error) const {
        if (out_ != nullptr) *out_ = true;
        return error;
    }

  private:
    bool* out_;
};

Result<zip::Archive> open_archive(fs::path const& zip_path, Fault const& fault) {
    auto file = zip::File::open_read(zip_path);
    if (!file) return fail(AppError::io(file.error()));
    auto archive = zip::Archive::open(std::move(*file));
    if (!archive) {
        return fail(
            fault(AppError::other(fmt::format("Uszkodzone archiwum ZIP: {}", archive.error()))));
    }
    if (archive->size() == 0) return fail(fault(AppError::other("Archiwum ZIP jest puste.")));
    return std::move(*archive);
}

AppError read_error(std::string const& text) {
    return AppError::other(fmt::format("Błąd odczytu ZIP: {}", text));
}

// The top folder that every entry lies below, if there is one. "\" counts as a separator.
Result<std::optional<std::string>> shared_top_folder(zip::Archive const& archive,
                                                     Fault const& fault) {
    std::optional<std::string> top;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (auto r = archive.open_entry(i); !r) return fail(fault(read_error(r.error())));
        std::string const& name = archive.entry(i).name;
        std::size_t const sep = name.find_first_of("/\\");
        if (sep == std::string::npos || sep == 0) return std::nullopt;
        std::string_view const folder = std::string_view(name).substr(0, sep);
        if (i == 0) {
            top = std::string(folder);
        } else if (folder != *top) {
            return std::nullopt;
        }
    }
    // "." or ".." would make the download folder itself (or its parent) the result.
    if (top && (*top == "." || *top == "..")) return std::nullopt;
    return top;
}

// The "/"-separated parts of a safe relative path with "." and ".." resolved. With a shared
// top folder a path may not climb back out of it.
std::optional<std::vector<std::string>> resolve(std::string const& rel, bool below_top) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t const slash = std::min(rel.find('/', start), rel.size());
        std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            if (below_top && parts.empty()) return std::nullopt;
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// Joins the first `count` parts with "/": a key for what this unpacking made.
std::string joined(std::vector<std::string> const& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Folders below the destination root, walked one component at a time without following
// symbolic links, so that nothing in the tree can send a write elsewhere.
class Tree {
  public:
    explicit Tree(fs::path root) : root_(std::move(root)) {}

    // Where the last `folder` call failed: the system's error and the part it failed on.
    struct Failure {
        int err = 0;
        std::size_t depth = 0;
    };

    // The folder at `parts` (relative to the root), created with missing parents (0777).
    Result<int> folder(std::vector<std::string> const& parts, std::size_t count) {
        if (!root_fd_.valid()) {
            std::error_code ec;
            fs::create_directories(root_, ec);
            if (ec) return fail(AppError::io(fmt::format("{}: {}", root_.string(), ec.message())));
            root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root_fd_.valid()) return fail(io_error(root_.string(), errno));
        }
        std::vector<std::string> const want(parts.begin(),
                                            parts.begin() + static_cast<long>(count));
        if (cached_fd_.valid() && cached_ == want) return cached_fd_.get();
        Fd current;
        int at = root_fd_.get();
        fs::path shown = root_;
        for (std::size_t depth = 0; depth < want.size(); ++depth) {
            std::string const& part = want[depth];
            shown /= part;
            int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(at, part.c_str(), 0777) == 0) {
                    made_.insert(joined(want, depth + 1));
                } else if (errno != EEXIST) {
                    failure_ = {errno, depth};
                    return fail(io_error(shown.string(), errno));
                }
                fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                failure_ = {errno, depth};
                return fail(io_error(shown.string(), errno));
            }
            current = Fd(fd);
            at = current.get();
        }
        if (!current.valid()) return root_fd_.get();
        cached_ = want;
        cached_fd_ = std::move(current);
        return cached_fd_.get();
    }

    [[nodiscard]] Failure const& failure() const { return failure_; }
    // Whether this unpacking made the folder (a `joined` key).
    [[nodiscard]] bool made(std::string const& key) const { return made_.contains(key); }

  private:
    fs::path root_;
    Fd root_fd_;
    std::vector<std::string> cached_;
    Fd cached_fd_;
    std::set<std::string> made_;
    Failure failure_;
};

Status copy_entry(zip::ReadAhead& entries, int fd, std::string const& shown, Fault const& fault) {
    for (;;) {
        auto const piece = entries.next();
        if (!piece) return fail(fault(AppError::io(piece.error())));
        if (piece->empty()) return {};
        auto const bytes =
            std::string_view(reinterpret_cast<char const*>(piece->data()), piece->size());
        if (auto const ec = platform::write_all(fd, bytes)) {
            return fail(io_error(shown, ec.value()));
        }
    }
}

}  // namespace

Status validate_zip(fs::path const& zip_path, bool* at_fault) {
    Fault const fault(at_fault);
    auto archive = open_archive(zip_path, fault);
    if (!archive) return fail(archive.error());
    auto reader = archive->open_entry(0);
    if (!reader) return fail(fault(read_error(reader.error())));
    std::array<std::uint8_t, 4096> buffer{};
    if (auto got = reader->read(buffer.data(), buffer.size()); !got) {
        return fail(fault(AppError::io(got.error())));
    }
    return {};
}

Result<fs::path> extract_zip(fs::path const& zip_path, fs::path const& dest_root,
                             std::string_view folder_name, bool* at_fault, unsigned threads) {
    Fault const fault(at_fault);
    auto archive = open_archive(zip_path, fault);
    if (!archive) return fail(archive.error());
    auto top = shared_top_folder(*archive, fault);
    if (!top) return fail(top.error());
    std::string const sanitized = not_own_name(sanitize_component(folder_name));
    fs::path const extraction = dest_root / (*top ? not_own_name(**top) : sanitized);

    Tree tree(dest_root);
    std::set<std::string> made_files;
    // The archive's names are at fault when the file system refuses them (too long), or when
    // they clash with what this same unpacking made.
    auto const blame_names = [&](AppError error, int err, std::string const& clashing,
                                 bool from_archive) {
        bool const clash = (err == ENOTDIR || err == EISDIR || err == EEXIST) &&
                           (made_files.contains(clashing) || tree.made(clashing));
        if ((err == ENAMETOOLONG && from_archive) || clash) return fault(std::move(error));
        return error;
    };
    // Entries are decompressed ahead on other threads; files are still made and written here,
    // one after the other in archive order, so a failure leaves what it always left.
    zip::ReadAhead entries(*archive, threads);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        if (auto opened = entries.open(i); !opened) return fail(fault(read_error(opened.error())));
        zip::Entry const& entry = archive->entry(i);
        auto const rel = zip::safe_relative_path(entry.name);
        auto parts = rel ? resolve(*rel, top->has_value()) : std::nullopt;
        if (!parts) {
            return fail(fault(AppError::other(
                fmt::format("Archiwum zawiera niebezpieczną ścieżkę: {}", entry.name))));
        }
        // "." or nothing below the extraction folder names the folder itself: never a file.
        bool const folder_itself =
            *top ? parts->size() == 1 && parts->front() == **top : parts->empty();
        if (folder_itself && !entry.is_directory()) continue;
        for (auto& part : *parts) part = not_own_name(std::move(part));
        if (!*top) parts->insert(parts->begin(), sanitized);
        fs::path shown = dest_root;
        for (auto const& p : *parts) shown /= p;

        std::size_t const folders = entry.is_directory() ? parts->size() : parts->size() - 1;
        auto dir = tree.folder(*parts, folders);
        if (!dir) {
            auto const [err, depth] = tree.failure();
            // Without a shared top folder the first part is the order's name, not the archive's.
            bool const from_archive = *top || depth > 0;
            return fail(blame_names(dir.error(), err, joined(*parts, depth + 1), from_archive));
        }
        if (entry.is_directory()) continue;

        std::string const key = joined(*parts, parts->size());
        char const* const name = parts->back().c_str();
        int const create = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
        Fd out(::openat(*dir, name, create | O_EXCL, 0666));
        // A later entry of the same name replaces the earlier one; nothing else is replaced.
        if (!out.valid() && errno == EEXIST && made_files.contains(key)) {
            out = Fd(::openat(*dir, name, create | O_TRUNC, 0666));
        }
        if (!out.valid()) {
            int const err = errno;
            return fail(blame_names(io_error(shown.string(), err), err, key, true));
        }
        made_files.insert(key);
        auto copied = copy_entry(entries, out.get(), shown.string(), fault);
        if (copied) {
            // The disk writes this file while the next ones unpack: the sync before "done"
            // then waits for little.
            platform::files::start_writeback(out.get());
            if (auto const ec = out.close()) copied = fail(io_error(shown.string(), ec.value()));
        }
        if (!copied) {
            // Half a photo is never left to pass for the whole one.
            (void)::unlinkat(*dir, name, 0);
            return fail(copied.error());
        }
    }
    return extraction;
}

std::string sanitize_component(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto const b = static_cast<unsigned char>(c);
        if (b < 32 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return "zamowienie";
    return out;
}

}  // namespace nk::download::extract
