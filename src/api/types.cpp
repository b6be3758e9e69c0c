/*
 * Turns parsed JSON values into typed records, and some of those records back into JSON. A record
 * reader first has check_record refuse non-objects and repeated members, then wraps the object in
 * Fields and pulls members out one at a time. The Fields methods differ in how they treat a
 * missing or null member, so the choice of method is what makes a member required, optional or
 * defaulted. Errors are plain texts that travel up unchanged from the innermost reader to the
 * caller.
 */
#include "api/types.hpp"

#include <fmt/format.h>

namespace nk::api::types {
namespace {

std::string invalid_type(ordered const& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// An unsigned number that as_i64 turns down has the right type but does not fit, so it is reported
// as an invalid value: 9223372036854775808 is one more than the largest i64. Anything else is an
// invalid type.
Read<std::int64_t> read_i64(ordered const& v) {
    if (auto i = json::as_i64(v)) return *i;
    if (v.is_number_unsigned()) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected i64", v.get<std::uint64_t>()));
    }
    return std::unexpected(invalid_type(v, "i64"));
}

Read<std::string> read_text(ordered const& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// The first bad element ends the read and its error is returned as it is, without the element's
// position; no partial list gets out.
template <class T, class F>
Read<std::vector<T>> read_list(ordered const& v, F&& element) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (auto const& e : v) {
        auto r = element(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Member access of one record object.
class Fields {
  public:
    Fields(ordered const& obj) : obj_(obj) {}

    // A null pointer means the member is absent; a member holding JSON null gives a valid pointer.
    // The methods below rely on that difference.
    [[nodiscard]] ordered const* find(char const* name) const {
        auto it = obj_.find(name);
        return it == obj_.end() ? nullptr : &*it;
    }

    // A JSON null is present but not a string, so it fails with a type error instead of "missing
    // field".
    Read<std::string> text(char const* name) const {
        auto const* v = find(name);
        if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
        return read_text(*v);
    }

    // Missing and null both become nothing, yet a value of another type still fails the read.
    Read<std::optional<std::string>> opt_text(char const* name) const {
        auto const* v = find(name);
        if (v == nullptr || v->is_null()) return std::optional<std::string>{};
        auto t = read_text(*v);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }

    // The fallback stands in for a missing member only; an explicit null goes to read_i64 like any
    // other value.
    Read<std::int64_t> integer_or(char const* name, std::int64_t fallback) const {
        auto const* v = find(name);
        if (v == nullptr) return fallback;
        return read_i64(*v);
    }

    Read<std::optional<std::int64_t>> opt_integer(char const* name) const {
        auto const* v = find(name);
        if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
        auto i = read_i64(*v);
        if (!i) return std::unexpected(i.error());
        return std::optional<std::int64_t>(*i);
    }

    // Only absence gives the empty list; null is not an array and is refused by read_list.
    template <class T, class F>
    Read<std::vector<T>> list_or_empty(char const* name, F&& element) const {
        auto const* v = find(name);
        if (v == nullptr) return std::vector<T>{};
        return read_list<T>(*v, element);
    }

    template <class T, class F>
    Read<std::vector<T>> list_required(char const* name, F&& element) const {
        auto const* v = find(name);
        if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
        return read_list<T>(*v, element);
    }

  private:
    // Borrowed, not copied: the object must outlive the Fields and the pointers find returns.
    ordered const& obj_;
};

// Checks that `v` is an object without repeated members.
std::optional<std::string> check_record(ordered const& v, std::string_view record) {
    // The returned text is the error, so nothing means the record may be read.
    if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", record));
    if (auto dup = json::first_duplicate(v)) return json::duplicate_field(*dup);
    return std::nullopt;
}

// Returns from the enclosing function on error, so it fits only functions whose return type can be
// built from std::unexpected of a string. The do/while wrapper makes it a single statement that
// takes a semicolon.
#define NK_TRY_ASSIGN(target, expr)                        \
    do {                                                   \
        auto nk_r_ = (expr);                               \
        if (!nk_r_) return std::unexpected(nk_r_.error()); \
        target = std::move(*nk_r_);                        \
    } while (0)

}  // namespace

// The string "7" and the number 7 both give the text 7, so an identifier compares equal whichever
// way it was sent.
std::string opaque_id(ordered const& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_structured()) {
        // Objects are written with their keys sorted.
        nlohmann::json const sorted = nlohmann::json::parse(json::dump(value));
        return json::dump(sorted);
    }
    return json::dump(value);
}

std::optional<std::string> opaque_id_opt(ordered const* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return opaque_id(*value);
}

// Members are checked in the order below, so with several bad ones the first listed here is
// reported. Members not asked for are ignored.
Read<ApiOrder> read_api_order(ordered const& value) {
    if (auto bad = check_record(value, "ApiOrder")) return std::unexpected(*bad);
    Fields const f(value);
    ApiOrder o;
    // Any JSON type will do for the identifier; only its absence is an error.
    auto const* id = f.find("id");
    if (id == nullptr) return std::unexpected(std::string("missing field `id`"));
    o.id = opaque_id(*id);
    NK_TRY_ASSIGN(o.name, f.text("name"));
    NK_TRY_ASSIGN(o.created_at, f.text("created_at"));
    NK_TRY_ASSIGN(o.deleted_at, f.opt_text("deleted_at"));
    // A missing size becomes 0, while a missing photo count stays distinguishable from a count of
    // 0.
    NK_TRY_ASSIGN(o.size, f.integer_or("size", 0));
    NK_TRY_ASSIGN(o.total_photos, f.opt_integer("total_photos"));
    NK_TRY_ASSIGN(o.md5, f.opt_text("md5"));
    NK_TRY_ASSIGN(o.status, f.text("status"));
    NK_TRY_ASSIGN(o.downloaded_at, f.opt_text("downloaded_at"));
    // No macro here: opaque_id_opt cannot report an error and accepts the null pointer of a
    // missing member.
    o.license_id = opaque_id_opt(f.find("license_id"));
    NK_TRY_ASSIGN(o.license_name, f.opt_text("license_name"));
    NK_TRY_ASSIGN(o.file_name, f.opt_text("file_name"));
    NK_TRY_ASSIGN(o.url, f.opt_text("url"));
    NK_TRY_ASSIGN(o.file_names, f.list_or_empty<std::string>("file_names", read_text));
    NK_TRY_ASSIGN(o.urls, f.list_or_empty<std::string>("urls", read_text));
    NK_TRY_ASSIGN(o.carts, f.list_or_empty<std::int64_t>("carts", read_i64));
    return o;
}

// A missing "orders" gives an empty page, but one unreadable order fails the whole page.
Read<OrdersPage> read_orders_page(ordered const& value) {
    if (auto bad = check_record(value, "OrdersPage")) return std::unexpected(*bad);
    OrdersPage page;
    NK_TRY_ASSIGN(page.orders, Fields(value).list_or_empty<ApiOrder>("orders", read_api_order));
    return page;
}

Read<TokenPairDto> read_token_pair(ordered const& value) {
    if (auto bad = check_record(value, "TokenPairDto")) return std::unexpected(*bad);
    Fields const f(value);
    TokenPairDto dto;
    NK_TRY_ASSIGN(dto.jwt_token, f.text("jwt_token"));
    NK_TRY_ASSIGN(dto.refresh_token, f.text("refresh_token"));
    return dto;
}

Read<SessionInfo> read_session_info(ordered const& value) {
    if (auto bad = check_record(value, "SessionInfo")) return std::unexpected(*bad);
    Fields const f(value);
    SessionInfo info;
    NK_TRY_ASSIGN(info.user_id, f.opt_integer("userId"));
    // Required, unlike the user id: an account without licenses has to be sent as an empty list.
    NK_TRY_ASSIGN(info.licenses, f.list_required<std::int64_t>("licenses", read_i64));
    return info;
}

Read<License> read_license(ordered const& value) {
    if (auto bad = check_record(value, "License")) return std::unexpected(*bad);
    Fields const f(value);
    License l;
    auto const* id = f.find("id");
    if (id == nullptr) return std::unexpected(std::string("missing field `id`"));
    l.id = opaque_id(*id);
    NK_TRY_ASSIGN(l.name, f.text("name"));
    return l;
}

// Expects a bare array, with no record around it.
Read<std::vector<License>> read_licenses(ordered const& value) {
    return read_list<License>(value, read_license);
}

Read<OrderStatusKv> read_order_status(ordered const& value) {
    if (auto bad = check_record(value, "OrderStatusKv")) return std::unexpected(*bad);
    Fields const f(value);
    OrderStatusKv kv;
    NK_TRY_ASSIGN(kv.key, f.text("key"));
    NK_TRY_ASSIGN(kv.value, f.text("value"));
    return kv;
}

Read<std::vector<OrderStatusKv>> read_order_statuses(ordered const& value) {
    return read_list<OrderStatusKv>(value, read_order_status);
}

ordered SessionInfo::to_json() const {
    ordered j = ordered::object();
    // The key is written even without a user id, as null, which read_session_info reads back as
    // nothing.
    j["userId"] = user_id ? ordered(*user_id) : ordered(nullptr);
    j["licenses"] = licenses;
    return j;
}

ordered License::to_json() const {
    ordered j = ordered::object();
    // Written as a string even when the service sent a number, since opaque_id has already made it
    // text.
    j["id"] = id;
    j["name"] = name;
    return j;
}

ordered OrderStatusKv::to_json() const {
    ordered j = ordered::object();
    j["key"] = key;
    j["value"] = value;
    return j;
}

}  // namespace nk::api::types
