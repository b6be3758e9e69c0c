#include "commands/args.hpp"

#include <fmt/format.h>

namespace nk::commands {
namespace {

std::string type_detail(json::ordered const& v, std::string_view expected) {
    if (v.is_number_unsigned() && expected == "i64") {
        return fmt::format("invalid value: integer `{}`, expected i64", v.get<std::uint64_t>());
    }
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

}  // namespace

Args::Args(std::string_view command, json::ordered const& object)
    : command_(command), object_(object.is_object() ? &object : nullptr) {}

json::ordered const* Args::find(char const* key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

std::string Args::missing(char const* key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(char const* key, std::string const& detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

Decoded<std::string> Args::text(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(invalid(key, type_detail(*v, "a string")));
    return v->get<std::string>();
}

Decoded<std::vector<std::string>> Args::texts(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    if (!v->is_array()) return std::unexpected(invalid(key, type_detail(*v, "a sequence")));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (auto const& e : *v) {
        if (!e.is_string()) return std::unexpected(invalid(key, type_detail(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Decoded<std::int64_t> Args::integer(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    if (auto i = json::as_i64(*v)) return *i;
    return std::unexpected(invalid(key, type_detail(*v, "i64")));
}

Decoded<std::optional<std::int64_t>> Args::opt_integer(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
    if (auto i = json::as_i64(*v)) return std::optional<std::int64_t>(*i);
    return std::unexpected(invalid(key, type_detail(*v, "i64")));
}

Decoded<bool> Args::boolean(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_detail(*v, "a boolean")));
    return v->get<bool>();
}

Decoded<std::optional<bool>> Args::opt_boolean(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_detail(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

Decoded<json::ordered const*> Args::value(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    return v;
}

Decoded<db::orders_repo::ListParams> Args::list_params(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    if (auto dup = json::first_duplicate(*v)) {
        return std::unexpected(invalid(key, json::duplicate_field(*dup)));
    }
    auto params = db::orders_repo::list_params_from_json(*v);
    if (!params) return std::unexpected(invalid(key, params.error()));
    return *params;
}

}  // namespace nk::commands
