#pragma once
// The order cards' side of the store: what the print queue sorts and selects orders by, the
// print marks and the path of an opened card (`local_meta`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace nk::db::print_repo {

// What a print request is sorted by.
struct CardState {
    std::optional<std::string> deleted_at;
    std::optional<std::string> printed_at;
    std::string created_at;
    friend bool operator==(CardState const&, CardState const&) = default;
};

// The order's CardState; nothing when it has no row.
[[nodiscard]] Result<std::optional<CardState>> card_state(sqlite3* conn, std::string_view order_id);

// The automatic selection: the ids of the orders eligible for printing, neither deleted nor
// canceled nor printed, created at `cutoff` or later, of the selected `licenses` (none: every
// licence).
[[nodiscard]] Result<std::vector<std::string>> select_automatic(
    sqlite3* conn, std::string const& cutoff, std::vector<std::string> const& licenses);

// Whether the order's card is marked printed.
[[nodiscard]] Result<bool> is_printed(sqlite3* conn, std::string_view order_id);

// Marks the order's card printed now.
[[nodiscard]] Status mark_printed(sqlite3* conn, std::string_view order_id);

// The card the operator opened, kept at `path`.
[[nodiscard]] Status set_card_path(sqlite3* conn, std::string_view order_id, std::string_view path);

// The order no longer has a card kept on disk.
[[nodiscard]] Status clear_card_path(sqlite3* conn, std::string_view order_id);

}  // namespace nk::db::print_repo
