// libFuzzer target over the strict Base64 decoders and the session token: the JWT's payload
// and `exp`, and the saved pair as the keychain holds it (another program can write it).
// Base64 that is accepted is the one canonical encoding of its bytes; an `exp` that is read
// reads the same from a token minted with it; a pair that is loaded is stored and loaded
// again unchanged. Built by scripts/fuzz.sh.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/token.hpp"
#include "fuzz_support.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/secret_store.hpp"
#include "support/fake_jwt.hpp"

namespace {

namespace base64 = nk::platform::base64;
using nk::api::TokenManager;
using nk::json::ordered;

void write_seeds() {
    using nk::fuzz::write_seed;
    auto const token = nk::test::mint_jwt_expiring_at(1740823200);
    write_seed("jwt", token);
    write_seed("jwt_far", nk::test::mint_jwt(ordered{{"exp", 9223372036854775807LL}}));
    write_seed("jwt_past", nk::test::mint_jwt(ordered{{"exp", -9223372036854775807LL - 1}}));
    write_seed("jwt_fraction", nk::test::mint_jwt(ordered{{"exp", 1.5}, {"sub", "x"}}));
    write_seed("jwt_one_dot", "head." + nk::test::base64url(R"({"exp":17})"));
    write_seed("keychain", nk::json::dump(ordered{{"jwt", token}, {"refresh_token", "r-1"}}));
    write_seed("keychain_extra", R"({"refresh_token":"r","jwt":"a.b.c","x":[1]})");
    write_seed("standard", nk::fuzz::base64_standard("untrusted comment: minisign public key\n"));
    write_seed("url", nk::test::base64url("\xFB\xFF\xBF ok"));
}

}  // namespace

NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const input(reinterpret_cast<char const*>(data), size);

    if (auto const bytes = base64::decode_url_nopad(input)) {
        NK_FUZZ_CHECK(nk::test::base64url(*bytes) == input,
                      "URL-safe Base64 accepted that is not the encoding of its bytes", input);
    }
    if (auto const bytes = base64::decode_standard(input)) {
        NK_FUZZ_CHECK(nk::fuzz::base64_standard(*bytes) == input,
                      "standard Base64 accepted that is not the encoding of its bytes", input);
    }

    if (auto const exp = nk::api::jwt_expiry(input)) {
        NK_FUZZ_CHECK(nk::api::jwt_expiry(nk::test::mint_jwt(ordered{{"exp", *exp}})) == exp,
                      "an expiry written into a token reads differently", input);
    }
    TokenManager held(std::make_shared<nk::fuzz::MemorySecrets>(std::nullopt));
    (void)held.set_pair(input, "r");
    (void)held.seconds_to_expiry();

    // The keychain item as text.
    auto store = std::make_shared<nk::fuzz::MemorySecrets>(input);
    TokenManager loaded(store);
    loaded.load_from_keyring();
    (void)loaded.seconds_to_expiry();
    if (loaded.has_session()) {
        auto const jwt = *loaded.jwt();
        auto const refresh = *loaded.refresh_token();
        (void)loaded.set_pair(jwt, refresh);
        TokenManager again(store);
        again.load_from_keyring();
        NK_FUZZ_CHECK(again.jwt() == jwt && again.refresh_token() == refresh,
                      "a saved pair stored and loaded again changed", input);
    }
    return 0;
}
