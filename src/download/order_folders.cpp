/*
 * Picks a folder for an unpacking from the stored folder paths and a look at the disk; it creates
 * and reserves nothing itself. choose groups the rows by path and prefers a folder held by this
 * order's rows alone. Failing that, it counts up the numbered names until one is neither stored
 * nor on disk. number_of undoes numbered, so that stored paths can be matched to the wanted name.
 */
#include "download/order_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/files_repo.hpp"
#include "download/names.hpp"

namespace nk::download::order_folders {
namespace fs = std::filesystem;
namespace files_repo = db::files_repo;

namespace {

// The longest file name the file systems here take, in bytes.
constexpr std::size_t kNameMax = 255;

// An error other than ENOENT counts as there, so a name that cannot be looked at is not taken.
// lstat also sees a dangling link.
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
    // For "Album (12)" open is 5 and the size 10, so the 2 characters from 7 on are "12".
    auto const digits = text.substr(open + 2, text.size() - open - 3);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t const k = std::stoul(digits);
    // Rebuilding the path refuses what numbered would not write, such as "(02)", another name or
    // another root.
    if (k < 2 || names::path_text(root / numbered(name, k)) != text) return std::nullopt;
    return k;
}

}  // namespace

std::string numbered(std::string const& name, std::size_t k) {
    if (k <= 1) return name;
    auto const suffix = fmt::format(" ({})", k);
    std::string base = name;
    if (base.size() + suffix.size() > kNameMax) {
        // For k = 2 the suffix takes 4 bytes, so the cut starts at 251. base[cut] is the first
        // byte dropped and must not lie inside a character.
        std::size_t cut = kNameMax - suffix.size();
        // Back to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return base + suffix;
}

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
            // The row's own folder beats a lower number of another cart; between equals the lower
            // number wins.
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

}  // namespace nk::download::order_folders
