#pragma once
// The sync state: the small key-value table of the order sync and the account check (the
// first full sync done, the delta cursor, the last sync's time, the account's licenses), and
// the wipe of the store when another account signs in. No other module reads or writes it.

#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace nk::db::sync_state_repo {

// The value of `key`; nothing when it has no row.
[[nodiscard]] Result<std::optional<std::string>> get_state(sqlite3* conn, std::string_view key);

// Stores `value` under `key`, replacing the one stored.
[[nodiscard]] Status set_state(sqlite3* conn, std::string_view key, std::string_view value);

// The account's licence text ("session_licenses"), written by the account check.
[[nodiscard]] Status set_session_licenses(sqlite3* conn, std::string_view licenses);

// Empties the file rows, the local marks, the orders and the sync state, in one transaction:
// a wipe that fails half-way leaves nothing half-deleted.
[[nodiscard]] Status wipe(sqlite3* conn);

}  // namespace nk::db::sync_state_repo
