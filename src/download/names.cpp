/*
 * Builds the file and folder names under which an order's archives are stored and unpacked. The
 * readable names are put together from order data and a tail that tells carts apart, then made
 * safe and, if too long, shortened in front of that tail. The unpacking folder is named by a hash
 * instead, so its length does not depend on the order id.
 */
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

// Lengths are in bytes and only the base is cut, so a suffix longer than max still comes out
// whole. Example: base "ażb" (4 bytes), suffix ".zip", max 6: the cut at 2 falls inside "ż", moves
// back to 1 and gives "a.zip".
std::string fit(std::string_view base, std::string_view suffix, std::size_t max) {
    if (base.size() + suffix.size() > max) {
        std::size_t cut = suffix.size() < max ? max - suffix.size() : 0;
        // Back to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base = base.substr(0, cut);
    }
    std::string out(base);
    out += suffix;
    return out;
}

std::string safe_component(std::string_view text, std::size_t keep, std::size_t max) {
    std::string name = extract::sanitize_component(text);
    bool const plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain) return "zamowienie";
    // Comes before the length check because it can add a leading "_".
    name = not_own_name(std::move(name));
    if (name.size() <= max) return name;
    // Sanitizing may have left fewer bytes than keep, and the subtraction below must not wrap
    // around.
    keep = std::min(keep, name.size());
    auto const tail = name.substr(name.size() - keep);
    // A cut may end in a blank or a dot, which the name may not end in.
    return extract::sanitize_component(
        fit(std::string_view(name).substr(0, name.size() - keep), tail, max));
}

std::string zip_file_name(OrderBasic const& basic, std::int64_t cart) {
    std::string base;
    // What a cut keeps at the end: the extension, and the cart that tells two archives apart.
    std::string tail = ".zip";
    if (cart != 0) {
        // Names are matched to carts by position. A cart that is not listed, or has no name at its
        // position, gets a built one: cart 7 of order "A/1" gives "zipA_1-7.zip".
        auto const it = std::find(basic.carts.begin(), basic.carts.end(), cart);
        auto const pos = static_cast<std::size_t>(it - basic.carts.begin());
        if (it != basic.carts.end() && pos < basic.file_names.size()) {
            base = basic.file_names[pos];
        } else {
            tail = fmt::format("-{}.zip", cart);
            base = fmt::format("zip{}{}", replace_slashes(basic.name), tail);
        }
    } else {
        base = basic.file_name ? *basic.file_name
                               : fmt::format("zip{}.zip", replace_slashes(basic.name));
    }
    // Room for the suffix of the partial download beside it.
    return safe_component(base, base.ends_with(tail) ? tail.size() : 0,
                          kNameMax - kPartSuffix.size());
}

std::string extraction_folder_name(OrderBasic const& basic, std::int64_t cart) {
    // Only a list of exactly one cart 0 gets the bare name; with carts {0, 5}, cart 0 gets the
    // tail "-0".
    if (basic.carts == std::vector<std::int64_t>{0}) return safe_component(basic.name);
    auto const tail = fmt::format("-{}", cart);
    return safe_component(basic.name + tail, tail.size());
}

std::string unpack_folder_name(std::string_view order_id, std::int64_t cart) {
    // The zero byte keeps the two fields apart: without it, id "1" with cart 23 and id "12" with
    // cart 3 would both hash "123".
    auto const digest =
        platform::crypto::sha256(fmt::format("{}{}{}", order_id, std::string_view("\0", 1), cart));
    return std::string(kUnpackPrefix) + platform::crypto::hex(digest).substr(0, 32);
}

std::string path_text(std::filesystem::path const& path) {
    return json::sanitize_utf8(path.native());
}

}  // namespace nk::download::names
