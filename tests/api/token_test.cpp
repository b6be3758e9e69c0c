/*
 * Exercises TokenManager and jwt_expiry against an in-memory keyring. A test seeds the stored item
 * and loads it, or stores a pair and inspects what reached the keyring. Tokens are built locally
 * from a chosen payload with a dummy signature, so the expiry tests control exactly which JSON the
 * reader meets. Times are taken from the platform clock and compared as differences.
 */
#include "api/token.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace nk::api {
namespace {

// A keyring whose behaviour the test decides.
class FakeStore final : public platform::SecretStore {
  public:
    Result<std::optional<std::string>> load() override { return item; }
    Status save(std::string const& secret) override {
        if (refuse_writes) return fail(AppError::other("write refused"));
        item = secret;
        return {};
    }
    Status clear() override {
        item.reset();
        return {};
    }
    std::optional<std::string> item;
    bool refuse_writes = false;
};

// Encodes with the URL-safe alphabet and no trailing padding. Bytes are shifted into acc and leave
// it six bits at a time; older bits may stay in acc because the mask with 63 hides them. For "a"
// (0x61) the first six bits are 24, giving "Y", and two bits remain.
std::string b64url(std::string const& raw) {
    static char const* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : raw) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    // Leftover bits are filled with zeros on the right: for "a" the remaining 01 becomes 010000,
    // which is 16 or "Q", so the result is "YQ".
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    return out;
}

std::string jwt_with_payload(std::string const& payload) {
    return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig";
}

TEST(TokenManager, LoadsOnlyReadablePairs) {
    struct Case {
        std::optional<std::string> item;
        bool session;
    };
    // Both members must be present as strings for a session to exist. Member order and unknown
    // members make no difference, and unreadable items count as no session.
    Case const cases[] = {
        {std::nullopt, false},
        {R"({"jwt":"a"})", false},
        {R"({"jwt":"a","refresh_token":1})", false},
        {"not json", false},
        {R"({"refresh_token":"r","jwt":"a","extra":true})", true},
    };
    for (auto const& c : cases) {
        auto store = std::make_shared<FakeStore>();
        store->item = c.item;
        TokenManager tm(store);
        tm.load_from_keyring();
        EXPECT_EQ(tm.has_session(), c.session) << c.item.value_or("<none>");
    }
}

TEST(TokenManager, SetPairWritesCompactJsonAndSurvivesARefusingKeyring) {
    auto store = std::make_shared<FakeStore>();
    TokenManager tm(store);
    ASSERT_TRUE(tm.set_pair("j1", "r1"));
    EXPECT_EQ(store->item, R"({"jwt":"j1","refresh_token":"r1"})");

    // A refused write must not fail set_pair: the new pair is used from memory, and the problem
    // shows up as one error line in the log.
    store->refuse_writes = true;
    test::LogCapture logs;
    ASSERT_TRUE(tm.set_pair("j2", "r2"));
    EXPECT_EQ(tm.jwt(), "j2");
    auto const lines = logs.matching("Nie udało się zapisać sesji w keychainie: keyring: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[nk_downloader_lib::api::token][ERROR]"), std::string::npos);
    EXPECT_EQ(lines[0].find("j2"), std::string::npos);  // never the token itself

    store->refuse_writes = false;
    tm.clear();
    EXPECT_FALSE(tm.has_session());
    EXPECT_FALSE(store->item.has_value());
    tm.clear();  // nothing stored: still fine
}

TEST(TokenManager, ExpiryIsReadFromThePayloadOnly) {
    auto const now = platform::clock::unix_now();
    EXPECT_NEAR(*jwt_expiry(jwt_with_payload(R"({"exp":)" + std::to_string(now + 300) + "}")) - now,
                300, 1);
    // Each entry must give no expiry. The exp of 18446744073709551615 is 2^64 - 1, too large for a
    // signed 64-bit integer, and the last entry has a readable payload that is refused for its "="
    // padding.
    std::string const unreadable[] = {
        jwt_with_payload(R"({"exp":1.5})"),
        jwt_with_payload(R"({"exp":"100"})"),
        jwt_with_payload(R"({"sub":1})"),
        jwt_with_payload(R"({"exp":18446744073709551615})"),
        jwt_with_payload("[1]"),
        jwt_with_payload("not json"),
        "no-dots-here",
        "a." + b64url(R"({"exp":1})") + "==",
    };
    for (auto const& t : unreadable) EXPECT_FALSE(jwt_expiry(t).has_value()) << t;
    // One dot: everything after it is the payload.
    EXPECT_EQ(jwt_expiry("x." + b64url(R"({"exp":42})")), 42);

    TokenManager tm(std::make_shared<FakeStore>());
    EXPECT_FALSE(tm.seconds_to_expiry().has_value());
    ASSERT_TRUE(tm.set_pair(jwt_with_payload(R"({"exp":)" + std::to_string(now - 10) + "}"), "r"));
    EXPECT_LT(*tm.seconds_to_expiry(), 0);
}

// The remaining time is exp minus now, which would underflow for the first two values: the second
// is just 808 above the minimum, far less than the current Unix time. Both must therefore stop at
// the minimum. The maximum minus now still fits and is not clamped.
TEST(TokenManager, ExpiryNearThe64BitLimitsSaturates) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    TokenManager tm(std::make_shared<FakeStore>());
    ASSERT_TRUE(tm.set_pair(jwt_with_payload(R"({"exp":-9223372036854775808})"), "r"));
    EXPECT_EQ(tm.seconds_to_expiry(), kMin);
    ASSERT_TRUE(tm.set_pair(jwt_with_payload(R"({"exp":-9223372036854775000})"), "r"));
    EXPECT_EQ(tm.seconds_to_expiry(), kMin);
    ASSERT_TRUE(tm.set_pair(jwt_with_payload(R"({"exp":9223372036854775807})"), "r"));
    auto const now = platform::clock::unix_now();
    EXPECT_NEAR(static_cast<double>(*tm.seconds_to_expiry()), static_cast<double>(kMax - now), 2.0);
}

}  // namespace
}  // namespace nk::api
