#pragma once
// Schema versions of the local store, applied in order inside one transaction each.

#include <sqlite3.h>

#include "platform/error.hpp"

namespace nk::db::migrations {

inline constexpr int kCurrentVersion = 4;

[[nodiscard]] Status run(sqlite3* conn);

}  // namespace nk::db::migrations
