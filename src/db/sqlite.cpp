/*
 * Wraps SQLite's C calls in Stmt values and turns their failures into AppError results. A Stmt is
 * bound, stepped and read, and it either owns its statement or borrows it from a StmtCache; lent_
 * tells release() which. prepare_cached() finds the cache through the thread's current CacheScope
 * and falls back to a private statement when it can't borrow. The column readers test the stored
 * type first, so SQLite's silent conversions never apply.
 */
#include "db/sqlite.hpp"

#include <limits>

#include <fmt/format.h>

namespace nk::db::sql {

AppError error(sqlite3* conn) {
    // The message is that of the connection's latest failure, so call this before any further call
    // on `conn` replaces it.
    return AppError::db(conn != nullptr ? sqlite3_errmsg(conn) : "out of memory");
}

AppError error_code(int rc) {
    return AppError::db(sqlite3_errstr(rc));
}

std::string placeholders(std::size_t n) {
    std::string marks;
    // Leaves before the reserve: with n = 0 the unsigned 2 * n - 1 would wrap to a huge size. For
    // n = 3 it is 5, the length of "?,?,?".
    if (n == 0) return marks;
    marks.reserve(2 * n - 1);
    marks += '?';
    for (std::size_t i = 1; i < n; ++i) marks += ",?";
    return marks;
}

Status exec(sqlite3* conn, std::string_view batch) {
    // sqlite3_exec needs a terminated string, which a view doesn't promise.
    std::string const text(batch);
    char* msg = nullptr;
    int const rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        // Copied before the free below, as `why` must outlive SQLite's buffer.
        std::string const why = msg != nullptr ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return fail(AppError::db(why));
    }
    return {};
}

Result<Stmt> Stmt::prepare(sqlite3* conn, std::string_view text) {
    sqlite3_stmt* stmt = nullptr;
    // The null last argument drops the tail: only the first statement of `text` is compiled.
    int const rc =
        sqlite3_prepare_v2(conn, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(error(conn));
    }
    return Stmt(conn, stmt);
}

namespace {
// One per thread, so a scope never lends its cache to work running on another thread.
thread_local CacheScope* t_scope = nullptr;
}  // namespace

CacheScope::CacheScope(StmtCache& cache, sqlite3* conn)
    : cache_(cache), conn_(conn), outer_(t_scope) {
    // Scopes nest: the innermost one counts, and its destructor puts the outer one back. They must
    // therefore end in reverse order on the thread that made them.
    t_scope = this;
}

CacheScope::~CacheScope() {
    t_scope = outer_;
}

void StmtCache::clear() {
    // SQLite won't close a connection with sqlite3_close while statements are unfinalized, hence
    // the clearing before the close.
    for (auto& [text, entry] : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
}

Result<Stmt> Stmt::prepare_cached(sqlite3* conn, std::string_view text) {
    CacheScope* scope = t_scope;
    // A statement belongs to the connection that compiled it, so a scope for another connection is
    // no use here.
    if (scope == nullptr || scope->conn_ != conn) return prepare(conn, text);
    auto& entries = scope->cache_.entries_;
    auto it = entries.find(std::string(text));
    if (it == entries.end()) {
        sqlite3_stmt* stmt = nullptr;
        // The persistent flag tells SQLite that the statement will be kept long, so it spares its
        // small lookaside memory.
        int const rc = sqlite3_prepare_v3(conn, text.data(), static_cast<int>(text.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return fail(error(conn));
        }
        // Added only after a successful compile, so a text that fails leaves no entry and is
        // compiled again next time.
        it = entries.emplace(std::string(text), StmtCache::Entry{stmt, false}).first;
    } else if (it->second.lent) {
        return prepare(conn, text);  // the same text twice at once: a private one
    }
    it->second.lent = true;
    // The Stmt gets the address of the flag itself; release() clears it there and the entry can be
    // lent again.
    return Stmt(conn, it->second.stmt, &it->second.lent);
}

Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), lent_(other.lent_) {
    // Both must go: the emptied source then finalizes a null statement, which does nothing. With
    // lent_ left set, its destructor would hand back a statement still in use here.
    other.stmt_ = nullptr;
    other.lent_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        // The statement held so far is given up first; otherwise it would leak, or stay marked as
        // lent for good.
        release();
        conn_ = other.conn_;
        stmt_ = other.stmt_;
        lent_ = other.lent_;
        other.stmt_ = nullptr;
        other.lent_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    release();
}

void Stmt::release() {
    if (lent_ == nullptr) {
        sqlite3_finalize(stmt_);
        return;
    }
    // Back to the cache clean: no open read, no bound text that may be gone.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
}

namespace {

Status bind_text(sqlite3* conn, sqlite3_stmt* stmt, int index, std::string_view text,
                 sqlite3_destructor_type lifetime) {
    // SQLite takes the length as an int. A larger size could turn negative in the cast, and SQLite
    // would then look for a terminator instead.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(AppError::db("text too long to bind"));
    }
    if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), lifetime) !=
        SQLITE_OK) {
        return fail(error(conn));
    }
    return {};
}

}  // namespace

Status Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may drop it at
    // once.
    return bind_text(conn_, stmt_, index, text, SQLITE_TRANSIENT);
}

Status Stmt::bind_ref(int index, std::string_view text) {
    return bind_text(conn_, stmt_, index, text, SQLITE_STATIC);
}

Status Stmt::bind_ref(int index, std::optional<std::string> const& text) {
    return text ? bind_ref(index, std::string_view(*text)) : bind_null(index);
}

Status Stmt::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error(conn_));
    return {};
}

Status Stmt::bind(int index, std::optional<std::string> const& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Stmt::bind(int index, std::optional<std::int64_t> const& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Status Stmt::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error(conn_));
    return {};
}

Result<bool> Stmt::step() {
    int const rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error(conn_));
}

Status Stmt::run() {
    for (;;) {
        // Rows that come up are skipped unread; only the end or a failure stops the loop.
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) return {};
    }
}

void Stmt::reset() {
    // The result is ignored because sqlite3_reset only repeats the error of the last step, which
    // step() has already returned.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

namespace {

AppError type_error(sqlite3_stmt* stmt, int col, char const* wanted) {
    // Indexed by SQLite's type codes, 1 to 5. A NULL in column 2 named "size", read by int64(),
    // gives "Invalid column type NULL at index: 2, name: size (expected INTEGER)".
    static constexpr char const* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    int const t = sqlite3_column_type(stmt, col);
    char const* name = sqlite3_column_name(stmt, col);
    return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                    (t >= 1 && t <= 5) ? kNames[t] : "?", col,
                                    name != nullptr ? name : "?", wanted));
}

}  // namespace

Result<std::string_view> Stmt::text_view(int col) const {
    // Checked before the read, since sqlite3_column_text would convert a number to text in place.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(type_error(stmt_, col, "TEXT"));
    auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(stmt_, col));
    // Taking SQLite's byte count, after the text call, keeps text with embedded zero bytes whole.
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string_view>> Stmt::text_view_opt(int col) const {
    // NULL is sorted out here because text_view() treats it as an error; other wrong types still
    // fail there.
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string_view>{};
    auto t = text_view(col);
    if (!t) return fail(t.error());
    return std::optional<std::string_view>(*t);
}

Result<std::string> Stmt::text(int col) const {
    auto t = text_view(col);
    if (!t) return fail(t.error());
    return std::string(*t);
}

Result<std::optional<std::string>> Stmt::text_opt(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Stmt::int64(int col) const {
    // Without this check SQLite would convert: the text "abc" would read as 0.
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
        return fail(type_error(stmt_, col, "INTEGER"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Stmt::int64_opt(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int64(col);
    if (!v) return fail(v.error());
    return std::optional<std::int64_t>(*v);
}

}  // namespace nk::db::sql
