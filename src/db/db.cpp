#include "db/db.hpp"

#include <system_error>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"

namespace nk::db {

std::string now_utc() { return platform::clock::format_utc(platform::clock::unix_now()); }

struct Db::Inner {
    explicit Inner(sqlite3* c) : conn(c) {}
    ~Inner() { sqlite3_close_v2(conn); }
    Inner(Inner const&) = delete;
    Inner& operator=(Inner const&) = delete;

    std::mutex mu;
    sqlite3* conn;
    bool poisoned = false;  // guarded by mu
};

Result<Db> Db::open(std::filesystem::path const& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(AppError::io(ec.message()));
    }
    sqlite3* raw = nullptr;
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX;
    int const rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    auto inner = std::make_shared<Inner>(raw);  // closes the handle on every path
    if (rc != SQLITE_OK) return fail(sql::error(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    if (auto st = sql::exec(raw, "PRAGMA journal_mode = WAL"); !st) return fail(st.error());
    if (auto st = sql::exec(raw, "PRAGMA foreign_keys = ON"); !st) return fail(st.error());
    if (auto st = migrations::run(raw); !st) return fail(st.error());
    return Db(std::move(inner));
}

bool Db::poisoned() const {
    std::lock_guard lock(inner_->mu);
    return inner_->poisoned;
}

std::mutex& Db::mutex() const { return inner_->mu; }
sqlite3* Db::connection() const { return inner_->conn; }
bool Db::is_poisoned() const { return inner_->poisoned; }
void Db::mark_poisoned() const { inner_->poisoned = true; }

}  // namespace nk::db
