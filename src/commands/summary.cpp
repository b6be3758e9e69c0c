/*
 * Provides an order's card as a file, either returning its path or opening it. Both commands go
 * through cached_card, which applies the age rule before it touches the cache or the service, so a
 * card already on disk is refused too once its order is too old.
 */
#include "commands/summary.hpp"

#include "../summary.hpp"  // the card cache, not this file's own header
#include "config.hpp"
#include "db/orders_repo.hpp"
#include "db/print_repo.hpp"

namespace nk::commands::summary {
namespace {

Result<std::filesystem::path> cached_card(AppCtx const& ctx, std::string const& order_id,
                                          bool refresh) {
    if (auto st = ensure_not_expired(ctx, order_id); !st) return fail(st.error());
    if (ctx.data_dir.empty()) return fail(AppError::other("Nie można ustalić folderu danych."));
    return nk::summary::fetch_summary(*ctx.api, ctx.data_dir, order_id, refresh);
}

}  // namespace

Status ensure_not_expired(AppCtx const& ctx, std::string const& order_id) {
    auto created =
        ctx.db.call([&](sqlite3* conn) { return db::orders_repo::get_created_at(conn, order_id); });
    if (!created) return fail(created.error());
    // Both sides are UTC texts with fixed-width fields, largest unit first, so comparing text
    // compares time. An order exactly 28 days old still passes, one a second older does not. An
    // order without a stored creation time passes as well.
    if (*created && **created < config::retention_cutoff()) {
        return fail(
            AppError::other("Karta zamówienia nie jest już dostępna (minęło 28 dni od złożenia)."));
    }
    return {};
}

Result<json::ordered> fetch_summary_pdf(AppCtx const& ctx, std::string const& order_id,
                                        bool refresh) {
    auto path = cached_card(ctx, order_id, refresh);
    if (!path) return fail(path.error());
    json::ordered j = json::ordered::object();
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
    j["path"] = json::sanitize_utf8(path->string());
    return j;
}

Status open_summary_pdf(AppCtx const& ctx, std::string const& order_id) {
    auto path = cached_card(ctx, order_id, false);
    if (!path) return fail(path.error());
    auto const text = json::sanitize_utf8(path->string());
    // The opener gets the real path, not the sanitized text. The path is recorded only after
    // opening succeeded.
    if (auto st = ctx.opener->open(*path); !st) return fail(AppError::other(st.error().message()));
    return ctx.db.call(
        [&](sqlite3* conn) { return db::print_repo::set_card_path(conn, order_id, text); });
}

}  // namespace nk::commands::summary
