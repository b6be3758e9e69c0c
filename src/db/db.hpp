#pragma once
// The one SQLite connection of the application, behind a mutex with a poison mark.

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "platform/error.hpp"

namespace nk::db {

// Current UTC time as "%Y-%m-%d %H:%M:%S".
[[nodiscard]] std::string now_utc();

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, AppError>> : std::true_type {};

template <class R>
using as_result = std::conditional_t<is_result<R>::value, R, Result<R>>;
}  // namespace detail

class Db {
  public:
    // Creates the parent folder, opens (or creates) the file, sets WAL and foreign keys, and
    // brings the schema to the current version.
    [[nodiscard]] static Result<Db> open(std::filesystem::path const& path);

    // Runs `work(conn)` with the connection held exclusively. `work` returns a value or a
    // Result. Callers are worker threads (never the window's main thread). An exception that
    // escapes `work` poisons the store for the rest of the process.
    template <class F>
    [[nodiscard]] auto call(F&& work) const
        -> detail::as_result<std::invoke_result_t<F, sqlite3*>> {
        return run_locked(std::forward<F>(work));
    }

    [[nodiscard]] bool poisoned() const;

  private:
    struct Inner;
    explicit Db(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    template <class F>
    auto run_locked(F&& work) const -> detail::as_result<std::invoke_result_t<F, sqlite3*>> {
        using R = std::invoke_result_t<F, sqlite3*>;
        using Out = detail::as_result<R>;
        std::unique_lock lock(mutex());
        if (is_poisoned()) {
            return Out(fail(AppError::other("poisoned lock: another task failed inside")));
        }
        auto const scope = lend_cache();
        try {
            if constexpr (std::is_void_v<R>) {
                work(connection());
                return Out{};
            } else {
                return Out(work(connection()));
            }
        } catch (std::exception const& e) {
            mark_poisoned();
            return Out(fail(AppError::other(std::string("blocking task: ") + e.what())));
        } catch (...) {
            mark_poisoned();
            return Out(fail(AppError::other("blocking task: task panicked")));
        }
    }

    std::mutex& mutex() const;
    // The connection's kept statements, for `sql::Stmt::prepare_cached` inside `work`.
    sql::CacheScope lend_cache() const;
    sqlite3* connection() const;
    bool is_poisoned() const;
    void mark_poisoned() const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace nk::db
