#pragma once
// A thin layer over the SQLite C API: prepared statements with checked column reads.
// Every failure becomes AppError::Db with SQLite's own text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace nk::db::sql {

[[nodiscard]] AppError error(sqlite3* conn);
[[nodiscard]] AppError error_code(int rc);

// "?,?,...,?": n anonymous parameters for an IN list; empty for none.
[[nodiscard]] std::string placeholders(std::size_t n);

// Runs a batch of statements (no parameters, results ignored).
[[nodiscard]] Status exec(sqlite3* conn, std::string_view batch);

class Stmt {
  public:
    // What a row reader `Read` (called with the statement, returning a `Result`) makes of a row.
    template <class Read>
    using RowOf = typename std::invoke_result_t<Read, Stmt const&>::value_type;

    [[nodiscard]] static Result<Stmt> prepare(sqlite3* conn, std::string_view text);
    // The same, but kept prepared in the connection's cache when one is lent to this thread
    // (see `CacheScope`): for fixed texts that run in many calls, such as a sync page's writes.
    // Such a statement goes back to the cache, reset, when it is destroyed, so it must not
    // leave the scope that lent it. Without a scope, or while the cached one is in use, this
    // is `prepare`.
    [[nodiscard]] static Result<Stmt> prepare_cached(sqlite3* conn, std::string_view text);
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(Stmt const&) = delete;
    Stmt& operator=(Stmt const&) = delete;
    ~Stmt();

    // Parameters are numbered from 1.
    [[nodiscard]] Status bind(int index, std::string_view text);
    [[nodiscard]] Status bind(int index, std::string const& text) {
        return bind(index, std::string_view(text));
    }
    [[nodiscard]] Status bind(int index, char const* text) {
        return bind(index, std::string_view(text));
    }
    [[nodiscard]] Status bind(int index, std::int64_t value);
    [[nodiscard]] Status bind(int index, std::optional<std::string> const& text);
    [[nodiscard]] Status bind(int index, std::optional<std::int64_t> const& value);
    [[nodiscard]] Status bind_null(int index);
    // Binds without copying: `text` must stay alive and unchanged until the statement is
    // stepped for the last time or reset. For loops that bind many rows.
    [[nodiscard]] Status bind_ref(int index, std::string_view text);
    [[nodiscard]] Status bind_ref(int index, std::optional<std::string> const& text);

    // true: a row is ready; false: done.
    [[nodiscard]] Result<bool> step();
    // Steps to the end; for statements without results.
    [[nodiscard]] Status run();
    // Clears bindings and rewinds for another use.
    void reset();

    // Column reads check the stored type: NULL in a non-optional read is an error, and so is
    // a value of another type.
    [[nodiscard]] Result<std::string> text(int col) const;
    [[nodiscard]] Result<std::optional<std::string>> text_opt(int col) const;
    // The same without a copy: valid until the statement is stepped, reset or destroyed.
    [[nodiscard]] Result<std::string_view> text_view(int col) const;
    [[nodiscard]] Result<std::optional<std::string_view>> text_view_opt(int col) const;
    [[nodiscard]] Result<std::int64_t> int64(int col) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> int64_opt(int col) const;

    // The row reader: steps through the rows left, turning each into a value with
    // `read(stmt)` (a `Result<T>`, the statement standing on the row); the first failure, of a
    // step or of a read, ends it. Bind before, as for `step`.
    template <class Read>
    [[nodiscard]] auto rows(Read&& read) -> Result<std::vector<RowOf<Read>>>;
    // The same for the first row only: nothing when there is none.
    template <class Read>
    [[nodiscard]] auto first_row(Read&& read) -> Result<std::optional<RowOf<Read>>>;

    [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

  private:
    Stmt(sqlite3* conn, sqlite3_stmt* stmt, bool* lent = nullptr)
        : conn_(conn), stmt_(stmt), lent_(lent) {}
    void release();
    sqlite3* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* lent_ = nullptr;  // set while borrowed from a cache: returned, not finalized
};

template <class Read>
auto Stmt::rows(Read&& read) -> Result<std::vector<RowOf<Read>>> {
    std::vector<RowOf<Read>> out;
    for (;;) {
        auto row = step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto value = read(std::as_const(*this));
        if (!value) return fail(value.error());
        out.push_back(std::move(*value));
    }
}

template <class Read>
auto Stmt::first_row(Read&& read) -> Result<std::optional<RowOf<Read>>> {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<RowOf<Read>>{};
    auto value = read(std::as_const(*this));
    if (!value) return fail(value.error());
    return std::optional<RowOf<Read>>(std::move(*value));
}

// Statements kept prepared for the life of one connection. Its owner clears it before the
// connection closes.
class StmtCache {
  public:
    StmtCache() = default;
    StmtCache(StmtCache const&) = delete;
    StmtCache& operator=(StmtCache const&) = delete;
    ~StmtCache() { clear(); }
    // Finalizes every statement; none may be lent out.
    void clear();
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

  private:
    friend class Stmt;
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
    };
    std::unordered_map<std::string, Entry> entries_;  // nodes stay put: `lent` is pointed at
};

// Lends `cache` (the statements of `conn`) to `Stmt::prepare_cached` on this thread for the
// scope's life. The caller holds the connection exclusively meanwhile.
class CacheScope {
  public:
    CacheScope(StmtCache& cache, sqlite3* conn);
    CacheScope(CacheScope const&) = delete;
    CacheScope& operator=(CacheScope const&) = delete;
    ~CacheScope();

  private:
    friend class Stmt;
    StmtCache& cache_;
    sqlite3* conn_;
    CacheScope* outer_;
};

// The row reader of a select of one text column.
[[nodiscard]] inline Result<std::string> read_text(Stmt const& row) {
    return row.text(0);
}

// Runs BEGIN/COMMIT around `body`; any failure (of the body or of COMMIT) rolls back.
template <class F>
[[nodiscard]] auto in_transaction(sqlite3* conn, std::string_view begin, F&& body)
    -> decltype(body()) {
    if (auto st = exec(conn, begin); !st) return std::unexpected(st.error());
    auto result = body();
    if (result) {
        if (auto st = exec(conn, "COMMIT"); !st) {
            (void)exec(conn, "ROLLBACK");
            return std::unexpected(st.error());
        }
    } else {
        (void)exec(conn, "ROLLBACK");
    }
    return result;
}

}  // namespace nk::db::sql
