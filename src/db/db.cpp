#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace nk::db {

std::string now_utc() {
    return platform::clock::format_utc(platform::clock::unix_now());
}

struct Db::Inner {
    explicit Inner(sqlite3* c) : conn(c) {}
    ~Inner() {
        cache.clear();
        sqlite3_close_v2(conn);
    }
    Inner(Inner const&) = delete;
    Inner& operator=(Inner const&) = delete;

    std::mutex mu;
    sqlite3* conn;
    bool poisoned = false;  // guarded by mu
    sql::StmtCache cache;   // guarded by mu
};

namespace {

// The store holds customers' names: only its owner may read it. SQLite gives its journal, WAL
// and shared-memory files the mode of the store, so the store is created private before SQLite
// opens it, and files left by an earlier run with a wider mode are narrowed. A path that cannot
// be opened here is left to SQLite, whose error then tells why.
void make_private(std::filesystem::path const& path) {
    platform::Fd const fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    (void)::fchmod(fd.get(), 0600);
    for (char const* suffix : {"-journal", "-wal", "-shm"}) {
        auto const side = path.string() + suffix;
        (void)::chmod(side.c_str(), 0600);  // most often absent
    }
}

}  // namespace

Result<Db> Db::open(std::filesystem::path const& path) {
    if (path.has_parent_path()) {
        if (auto st = platform::paths::create_private_dirs(path.parent_path()); !st) {
            return fail(st.error());
        }
    }
    make_private(path);
    sqlite3* raw = nullptr;
    int const flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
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

std::mutex& Db::mutex() const {
    return inner_->mu;
}
sql::CacheScope Db::lend_cache() const {
    return sql::CacheScope(inner_->cache, inner_->conn);
}
sqlite3* Db::connection() const {
    return inner_->conn;
}
bool Db::is_poisoned() const {
    return inner_->poisoned;
}
void Db::mark_poisoned() const {
    inner_->poisoned = true;
}

}  // namespace nk::db
