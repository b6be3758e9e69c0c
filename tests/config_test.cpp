/*
 * Checks the UTC time helpers, the 28-day retention cutoff and the API address taken from the
 * environment. Times go in as Unix seconds and come out as fixed-width text, so text order is time
 * order and the strings can be compared directly. Two tests change environment variables of the
 * whole process and put the earlier values back, so they must not share the process with threads
 * that read the environment.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "platform/clock.hpp"

namespace nk {
namespace {

namespace clock = platform::clock;

struct CutoffCase {
    std::string now;
    std::string cutoff;
};

TEST(RetentionCutoff, IsTwentyEightDaysBeforeNowToTheSecond) {
    std::vector<CutoffCase> const cases = {
        {"2026-03-29 00:00:05", "2026-03-01 00:00:05"},  // February 2026 has 28 days
        {"2024-03-01 12:00:00", "2024-02-02 12:00:00"},  // leap year
        {"2026-01-10 23:59:59", "2025-12-13 23:59:59"},  // across a year
    };
    for (auto const& c : cases) {
        auto const now = clock::parse_utc(c.now);
        // Stops the test on a failed parse, because the next line dereferences the optional.
        ASSERT_TRUE(now.has_value()) << c.now;
        EXPECT_EQ(config::retention_cutoff_at(*now), c.cutoff) << c.now;
    }

    // The clock may tick between the calls, so the result is bracketed by a reading before and one
    // after instead of matched exactly.
    auto const before = clock::unix_now();
    auto const cutoff = config::retention_cutoff();
    auto const after = clock::unix_now();
    EXPECT_GE(cutoff, config::retention_cutoff_at(before));
    EXPECT_LE(cutoff, config::retention_cutoff_at(after));
}

TEST(TimeText, FixedWidthUtcWithoutFraction) {
    EXPECT_EQ(clock::format_utc(1767589629), "2026-01-05 05:07:09");
    EXPECT_EQ(clock::format_utc(0), "1970-01-01 00:00:00");
    // The last second with a four-digit year; a fifth digit would break the 19-character width and
    // the text order.
    EXPECT_EQ(clock::format_utc(253402300799), "9999-12-31 23:59:59");

    auto const before = clock::format_utc(clock::unix_now());
    auto const now = db::now_utc();
    auto const after = clock::format_utc(clock::unix_now());
    EXPECT_EQ(now.size(), 19u);
    EXPECT_TRUE(clock::parse_utc(now).has_value()) << now;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(TimeText, LocalTimeZoneChangesNothing) {
    auto const* old = std::getenv("TZ");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> const saved = old ? std::optional<std::string>(old) : std::nullopt;
    // UTC+14, a half-hour offset and summer time would each shift the result if local time slipped
    // into a conversion.
    for (char const* tz : {"UTC", "Pacific/Kiritimati", "America/St_Johns", "Europe/Warsaw"}) {
        setenv("TZ", tz, 1);
        tzset();
        EXPECT_EQ(clock::format_utc(1767589629), "2026-01-05 05:07:09") << tz;
        EXPECT_EQ(clock::parse_utc("2026-01-05 05:07:09"), 1767589629) << tz;
        // 1774742405 is 2026-03-29 00:00:05 UTC, the first cutoff case again.
        EXPECT_EQ(config::retention_cutoff_at(1774742405), "2026-03-01 00:00:05") << tz;
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeText, ParsingIsStrict) {
    struct Case {
        char const* text;
        bool ok;
    };
    // Impossible dates are refused, not rolled over: 2026-02-29 does not become 1 March.
    std::vector<Case> const cases = {
        {"2026-01-05 05:07:09", true},  {"2024-02-29 00:00:00", true},
        {"2026-02-29 00:00:00", false}, {"2026-04-31 00:00:00", false},
        {"2026-01-05T05:07:09", false}, {"2026-01-05 05:07:09Z", false},
        {"2026-01-05 5:07:09", false},  {"2026-01-05 24:00:00", false},
        {"2026-13-01 00:00:00", false}, {"2026-01-05 05:60:00", false},
        {"20a6-01-05 05:07:09", false}, {"", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(clock::parse_utc(c.text).has_value(), c.ok) << c.text;
    }
}

class ApiBase : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto const* v = std::getenv("NK_API_BASE")) saved_ = v;
    }
    void TearDown() override {
        // A variable that was unset must be removed again, as setting it to empty would be a
        // different state. TearDown also runs after a failed assertion.
        if (saved_) {
            setenv("NK_API_BASE", saved_->c_str(), 1);
        } else {
            unsetenv("NK_API_BASE");
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(ApiBase, EnvironmentValueIsTakenUnchangedUnlessEmptyOrNotText) {
    std::string const fallback = config::kDefaultApiBase;
    EXPECT_TRUE(fallback.starts_with("https://"));
    EXPECT_TRUE(fallback.ends_with("/api/downloader2"));

    struct Case {
        std::optional<std::string> env;
        std::string expected;
    };
    // Blanks count as a value and come back as they are. In the last case 0xC3 opens a two-byte
    // sequence, but 0x28 cannot continue it.
    std::vector<Case> const cases = {
        {std::nullopt, fallback},
        {"", fallback},
        {"   ", "   "},
        {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api/"},
        {"not an address", "not an address"},
        {"http://h\xC3\x28/x", fallback},  // invalid UTF-8
    };
    for (auto const& c : cases) {
        if (c.env) {
            setenv("NK_API_BASE", c.env->c_str(), 1);
        } else {
            unsetenv("NK_API_BASE");
        }
        // Asked again after each change, so an address cached by the first call would fail the
        // later cases.
        EXPECT_EQ(config::api_base(), c.expected) << (c.env ? "'" + *c.env + "'" : "unset");
    }
}

}  // namespace
}  // namespace nk
