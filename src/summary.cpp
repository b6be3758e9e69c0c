#include "summary.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace nk::summary {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string sha256_hex16(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace

std::string sanitize_id(std::string_view order_id) {
    std::string out;
    for (char const c : order_id) {
        if (is_ascii_alnum(c)) out.push_back(c);
    }
    return out;
}

std::string card_file_name(std::string_view order_id) {
    auto const clean = sanitize_id(order_id);
    if (!order_id.empty() && clean.size() == order_id.size()) return clean + ".pdf";
    return clean + "-" + sha256_hex16(order_id) + ".pdf";
}

std::filesystem::path card_path(std::filesystem::path const& data_dir, std::string_view order_id) {
    return data_dir / "summaries" / card_file_name(order_id);
}

}  // namespace nk::summary
