#pragma once
// Which folder of the download folder an unpacking goes to. Every order has folders of its
// own: a folder that another order's row holds (its stored extracted path), or one that is
// there without being the order's, is never taken; the unpacking takes "name (2)", "name (3)"...
// beside it instead. Carts of one order share their folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace nk::download::order_folders {

struct Choice {
    std::filesystem::path folder;
    // The row's own folder from an earlier unpacking: its files may be replaced.
    bool replace = false;
};

// The folder below `root` for an unpacking of (order_id, cart) whose folder is `name`: the
// row's own, else one another cart of the order holds, else the first "name", "name (2)"...
// that nobody holds and that is not there. With `fresh`, only the last: a folder of its own
// for a cart that does not fit its order's. Reads the store; run within the placing turn.
[[nodiscard]] Result<Choice> choose(sqlite3* conn, std::filesystem::path const& root,
                                    std::string const& name, std::string const& order_id,
                                    std::int64_t cart, bool fresh);

// "name" for 1, else "name (k)", the name cut (on a character boundary) to fit a file name.
[[nodiscard]] std::string numbered(std::string const& name, std::size_t k);

// How far `choose` looks for a free name.
inline constexpr std::size_t kMaxNumber = 100000;

}  // namespace nk::download::order_folders
