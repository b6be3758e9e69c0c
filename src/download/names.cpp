#include "download/names.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "download/extract.hpp"
#include "download/own_names.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace nk::download::names {
namespace {

std::string replace_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

}  // namespace

std::string safe_component(std::string_view text) {
    std::string name = extract::sanitize_component(text);
    bool const plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain) return "zamowienie";
    return not_own_name(std::move(name));
}

std::string zip_file_name(OrderBasic const& basic, std::int64_t cart) {
    std::string base;
    if (cart != 0) {
        auto const it = std::find(basic.carts.begin(), basic.carts.end(), cart);
        auto const pos = static_cast<std::size_t>(it - basic.carts.begin());
        if (it != basic.carts.end() && pos < basic.file_names.size()) {
            base = basic.file_names[pos];
        } else {
            base = fmt::format("zip{}-{}.zip", replace_slashes(basic.name), cart);
        }
    } else {
        base = basic.file_name ? *basic.file_name
                               : fmt::format("zip{}.zip", replace_slashes(basic.name));
    }
    return safe_component(base);
}

std::string extraction_folder_name(OrderBasic const& basic, std::int64_t cart) {
    if (basic.carts == std::vector<std::int64_t>{0}) return safe_component(basic.name);
    return safe_component(fmt::format("{}-{}", basic.name, cart));
}

std::string unpack_folder_name(std::string_view order_id, std::int64_t cart) {
    auto const digest =
        platform::crypto::sha256(fmt::format("{}{}{}", order_id, std::string_view("\0", 1), cart));
    return std::string(kUnpackPrefix) + platform::crypto::hex(digest).substr(0, 32);
}

std::string path_text(std::filesystem::path const& path) {
    return json::sanitize_utf8(path.native());
}

}  // namespace nk::download::names
