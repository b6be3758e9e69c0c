/*
 * Decodes command arguments from a JSON object into plain C++ values, or into an error text naming
 * the argument and the command. Args looks up a key, checks its type and builds the message
 * through missing or invalid. List parameters take a second path, a table that maps each JSON key
 * to a function filling one member of ListParams; it serves both values already parsed and raw
 * text. Nothing is converted between types: a number sent as a string is refused.
 */
#include "commands/args.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace nk::commands {

using db::orders_repo::ListParams;

namespace {

std::string invalid_type(json::ordered const& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// The special case depends on callers passing exactly "i64" as the expected text. An unsigned
// number gets here after as_i64 refused it, so 9223372036854775808 is called an invalid value, not
// an invalid type.
std::string type_detail(json::ordered const& v, std::string_view expected) {
    if (v.is_number_unsigned() && expected == "i64") {
        return fmt::format("invalid value: integer `{}`, expected i64", v.get<std::uint64_t>());
    }
    return invalid_type(v, expected);
}

using FieldReader = std::optional<std::string> (*)(json::ordered const&, ListParams&);

// Nothing returned means success, the reverse of the Decoded functions; `out` is written only
// then.
std::optional<std::string> read_i64(json::ordered const& v, std::int64_t& out) {
    if (auto const n = json::as_i64(v)) {
        out = *n;
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        return fmt::format("invalid value: {}, expected i64", json::describe(v));
    }
    return invalid_type(v, "i64");
}

// Null is accepted and clears the filter, so sending null and leaving the key out of fresh
// parameters both end with no text.
std::optional<std::string> read_opt_text(json::ordered const& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

// One accepted key and its reader. The readers are lambdas without captures, which convert to
// plain function pointers and let the table be constexpr.
struct Field {
    std::string_view key;
    FieldReader read;
};

// Keys match exactly, including case: "pageSize" fills page_size, "page_size" matches no row. A
// new parameter needs a row here to be read, and the array size must grow with it.
constexpr std::array<Field, 6> kFields = {{
    {"page", [](json::ordered const& v, ListParams& p) { return read_i64(v, p.page); }},
    {"pageSize", [](json::ordered const& v, ListParams& p) { return read_i64(v, p.page_size); }},
    {"status", [](json::ordered const& v, ListParams& p) { return read_opt_text(v, p.status); }},
    {"licenseId",
     [](json::ordered const& v, ListParams& p) { return read_opt_text(v, p.license_id); }},
    {"search", [](json::ordered const& v, ListParams& p) { return read_opt_text(v, p.search); }},
    {"onlyNotDownloaded",
     [](json::ordered const& v, ListParams& p) -> std::optional<std::string> {
         if (!v.is_boolean()) return invalid_type(v, "a boolean");
         p.only_not_downloaded = v.get<bool>();
         return std::nullopt;
     }},
}};

}  // namespace

// Walks the members as sent, so the first bad one in the sender's order is reported, and keys left
// out keep the defaults of ListParams. Repeated keys are not looked for here; list_params checks
// before calling.
Decoded<ListParams> list_params_from_json(json::ordered const& value) {
    ListParams params;
    if (value.is_object()) {
        for (auto const& [key, v] : value.items()) {
            auto const field = std::find_if(kFields.begin(), kFields.end(),
                                            [&](Field const& f) { return f.key == key; });
            // An unknown key is skipped, whatever its value.
            if (field == kFields.end()) continue;
            if (auto err = field->read(v, params)) return std::unexpected(std::move(*err));
        }
        return params;
    }
    return std::unexpected(invalid_type(value, "struct ListParams"));
}

Decoded<ListParams> parse_list_params(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return list_params_from_json(*parsed);
}

// Keeps a pointer to the caller's object, which must outlive this Args; the command name is
// copied. For a non-object the pointer is null and each lookup finds nothing.
Args::Args(std::string_view command, json::ordered const& object)
    : command_(command), object_(object.is_object() ? &object : nullptr) {}

json::ordered const* Args::find(char const* key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

// The key and command appear twice because the text is wrapped by invalid: key "id" of command "x"
// gives "invalid args `id` for command `x`: command x missing required key id".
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

// One element of another type refuses the whole list, and the error names the list's key, not the
// element's position.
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

// Absent and null both mean not given; any other value must still be an integer.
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

// Three outcomes stay apart: true, false and not given, so a caller can tell an explicit false
// from silence.
Decoded<std::optional<bool>> Args::opt_boolean(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_detail(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

// The pointer leads into the caller's object and is valid only while that object lives unchanged.
Decoded<json::ordered const*> Args::value(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    return v;
}

Decoded<ListParams> Args::list_params(char const* key) const {
    auto const* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    // Checked before decoding, because the reader applies members one after another and a repeated
    // key would let the later value win.
    if (auto dup = json::first_duplicate(*v)) {
        return std::unexpected(invalid(key, json::duplicate_field(*dup)));
    }
    auto params = list_params_from_json(*v);
    if (!params) return std::unexpected(invalid(key, params.error()));
    return *params;
}

}  // namespace nk::commands
