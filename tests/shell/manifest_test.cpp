/*
 * Compares the compiled manifest with the JSON file the page uses and with constants kept in other
 * modules, so that a value changed in one place alone fails a test. The last test unpacks the
 * updater's public key, which is Base64 around a small text file whose second line is Base64
 * again. Both layers go through base64_decode.
 */
#include "shell/manifest.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/paths.hpp"

namespace nk::shell::manifest {
namespace {

// Returns an empty string for input that OpenSSL rejects, so callers notice a bad text by its size
// or prefix. The buffer is large enough because every 4 characters give at most 3 bytes.
std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding bytes as data.
    if (text.ends_with("=="))
        n -= 2;
    else if (text.ends_with("="))
        n -= 1;
    // For "QQ==" OpenSSL reports 3 bytes; taking off 2 for the padding leaves the single byte "A".
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The page's copy of the manifest (ui/app-manifest.json) and the compiled one must agree.
TEST(Manifest, AgreesWithThePagesManifestFile) {
    std::ifstream in(std::string(NK_SOURCE_DIR) + "/ui/app-manifest.json");
    // Stops with a clear failure when the file cannot be opened; otherwise parse would throw on
    // empty text.
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    auto const file = nlohmann::json::parse(text.str());
    auto const& m = app_manifest();
    EXPECT_EQ(file["productName"], m.product_name);
    EXPECT_EQ(file["version"], m.version);
    EXPECT_EQ(file["identifier"], m.identifier);
    // Only the first window is compared, as is only the first updater endpoint below; at(0) throws
    // if the list is empty. For the icons just the number has to agree, not their names.
    auto const& w = file["app"]["windows"].at(0);
    auto const& mw = main_window();
    EXPECT_EQ(w["label"], mw.label);
    EXPECT_EQ(w["url"], mw.url);
    EXPECT_EQ(w["title"], mw.title);
    EXPECT_EQ(w["width"], mw.width);
    EXPECT_EQ(w["height"], mw.height);
    EXPECT_EQ(w["minWidth"], mw.min_width);
    EXPECT_EQ(w["minHeight"], mw.min_height);
    EXPECT_EQ(file["app"]["security"]["csp"], m.csp);
    EXPECT_EQ(file["plugins"]["updater"]["endpoints"].at(0), m.updater.endpoints[0]);
    EXPECT_EQ(file["plugins"]["updater"]["pubkey"], m.updater.pubkey);
    EXPECT_EQ(file["package"]["name"], m.package.package_name);
    EXPECT_EQ(file["package"]["description"], m.package.description);
    EXPECT_EQ(file["bundle"]["icon"].size(), m.icons.size());
}

TEST(Manifest, ConstantsOtherModulesKeepEqualTheManifest) {
    // A version change has to reach both manifest fields, the constant and the JSON file together.
    EXPECT_EQ(app_manifest().version, config::kAppVersion);
    EXPECT_EQ(app_manifest().package.version, config::kAppVersion);
    EXPECT_EQ(app_manifest().identifier, platform::paths::kAppIdentifier);
    EXPECT_EQ(app_manifest().updater.endpoints[0], "https://nubokesk.example/gui3/latest.json");
}

TEST(Manifest, PublicKeyIsAMinisignEd25519KeyFile) {
    auto const pubkey = app_manifest().updater.pubkey;
    // 152 characters are 38 groups of 4, so the key file has at most 114 bytes.
    ASSERT_EQ(pubkey.size(), 152U);
    auto const file = base64_decode(pubkey);
    ASSERT_TRUE(file.starts_with("untrusted comment: "));
    ASSERT_TRUE(file.ends_with("\n"));
    auto const first_end = file.find('\n');
    // Takes the text between the two newlines without the final one: with size 10 and first_end 5
    // it starts at 6 and has length 3, leaving out index 9. The newline must go because
    // base64_decode looks for padding at the very end.
    auto const key_line = file.substr(first_end + 1, file.size() - first_end - 2);
    ASSERT_EQ(key_line.find('\n'), std::string::npos);
    auto const key = base64_decode(key_line);
    // A minisign public key is 2 algorithm bytes, 8 key id bytes and 32 key bytes.
    ASSERT_EQ(key.size(), 42U);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key id, written as hex of the 8 id bytes in reverse order.
    std::string id_hex;
    // The id occupies indices 2 to 9, read from the back.
    for (int i = 9; i >= 2; --i) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // char may be signed, and a negative value would give a negative index into kHex. Byte
        // 0x3A becomes "3" and then "A".
        auto const byte = static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
        id_hex += kHex[byte >> 4];
        id_hex += kHex[byte & 15];
    }
    EXPECT_NE(file.substr(0, first_end).find(id_hex), std::string::npos)
        << file.substr(0, first_end);
}

}  // namespace
}  // namespace nk::shell::manifest
