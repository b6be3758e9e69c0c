#pragma once
// Decoding of command arguments. A missing or wrongly typed argument refuses the call with a
// plain text, before the command's body runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/orders_list.hpp"
#include "platform/json.hpp"

namespace nk::commands {

template <class T>
using Decoded = std::expected<T, std::string>;

// Strict reading of `list_orders`' `params`, which must be an object. The error is the JSON
// reader's text ("invalid type: {}, expected {}", ...).
[[nodiscard]] Decoded<db::orders_repo::ListParams> list_params_from_json(
    json::ordered const& value);
// The same from JSON text; a key given twice is refused.
[[nodiscard]] Decoded<db::orders_repo::ListParams> parse_list_params(std::string_view text);

class Args {
  public:
    // A value that is not an object decodes as an empty object.
    Args(std::string_view command, json::ordered const& object);

    [[nodiscard]] Decoded<std::string> text(char const* key) const;
    [[nodiscard]] Decoded<std::vector<std::string>> texts(char const* key) const;
    [[nodiscard]] Decoded<std::int64_t> integer(char const* key) const;
    [[nodiscard]] Decoded<std::optional<std::int64_t>> opt_integer(char const* key) const;
    [[nodiscard]] Decoded<bool> boolean(char const* key) const;
    [[nodiscard]] Decoded<std::optional<bool>> opt_boolean(char const* key) const;
    // Any JSON value, null included, read in place; only a missing key is refused.
    [[nodiscard]] Decoded<json::ordered const*> value(char const* key) const;
    [[nodiscard]] Decoded<db::orders_repo::ListParams> list_params(char const* key) const;

  private:
    [[nodiscard]] json::ordered const* find(char const* key) const;
    [[nodiscard]] std::string missing(char const* key) const;
    [[nodiscard]] std::string invalid(char const* key, std::string const& detail) const;

    std::string command_;
    json::ordered const* object_ = nullptr;
};

}  // namespace nk::commands
