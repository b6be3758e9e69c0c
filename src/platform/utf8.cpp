/*
 * Decodes, checks, repairs, shortens and trims UTF-8 text, and encodes single code points. `next`
 * does the decoding, and the loops here move on by the length it returns. That length is at least
 * 1 even for malformed input, so they always end. Its `at` must lie inside the text.
 */
#include "platform/utf8.hpp"

#include <algorithm>

namespace nk::platform::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, and the bounds of its second byte (the later
// ones are always 0x80..0xBF); length 0 for a byte that starts none.
struct Lead {
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

// C0, C1 and F5 to FF start no sequence. The narrowed second-byte ranges shut out overlong forms
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

}  // namespace

Step next(std::string_view text, std::size_t at) {
    auto const b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) return {1, true, b};
    auto const lead = lead_of(b);
    if (lead.length == 0) return {1, false, 0};
    // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F: 0x2, then 0x82, then
    // 0x20AC.
    char32_t cp = b & (0xFFU >> (lead.length + 1));
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (at + k >= text.size()) return {k, false, 0};
        auto const c = static_cast<unsigned char>(text[at + k]);
        auto const lo = k == 1 ? lead.lo : static_cast<unsigned char>(0x80);
        auto const hi = k == 1 ? lead.hi : static_cast<unsigned char>(0xBF);
        // The offending byte is not counted, so it is read again as a possible lead. E2 82 41
        // gives an invalid step of 2, then 'A'.
        if (c < lo || c > hi) return {k, false, 0};
        cp = (cp << 6) | (c & 0x3FU);
    }
    return {lead.length, true, cp};
}

bool is_valid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto const step = next(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string lossy(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    // A replacement takes three bytes and may stand for a single bad one, so the result can
    // outgrow the input.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        auto const step = next(text, i);
        if (step.valid) {
            out.append(text, i, step.length);
        } else {
            out += kReplacement;
        }
        i += step.length;
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string clip(std::string_view text, std::size_t max_chars) {
    // Every character takes at least one byte.
    if (text.size() <= max_chars) return std::string(text);
    // Steps over whole sequences, so the cut never splits a character; a malformed run counts as
    // one. The ellipsis comes on top of max_chars: "żółw" clipped to 2 gives "żó…".
    std::size_t i = 0;
    for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) {
        i += next(text, i).length;
    }
    // More bytes than max_chars but no more characters: "żó" with a limit of 2 is returned
    // unchanged.
    if (i >= text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out += "\xE2\x80\xA6";
    return out;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
    // These start values leave begin >= end when nothing but white space is found, which gives an
    // empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto const step = next(text, i);
        // Malformed bytes count as content and are kept. For " a b " begin stays 1 and end moves
        // from 2 to 4, giving "a b".
        if (!step.valid || !is_white_space(step.code_point)) {
            begin = std::min(begin, i);
            end = i + step.length;
        }
        i += step.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace nk::platform::utf8
