/*
 * Converts between Unix seconds and UTC time texts without ever consulting the local time zone.
 * Formatting and parsing use the same 19-character layout, so a text written by one is read back
 * by the other.
 */
#include "platform/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace nk::platform::clock {

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_utc(std::int64_t unix_seconds) {
    std::time_t const t = unix_seconds;
    std::tm tm{};
    // Fills the caller's struct instead of a buffer shared between threads. Years count from 1900
    // and months from 0, hence the additions below.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_utc(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':') {
        return std::nullopt;
    }
    // Returns -1 for a non-digit; no digits give a negative number, so the range checks below
    // refuse it too.
    auto num = [&](std::size_t pos, std::size_t len) -> int {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    int const year = num(0, 4), mon = num(5, 2), day = num(8, 2);
    int const hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
    if (year < 0 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        min < 0 || min > 59 || sec < 0 || sec > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // For 31 February 2023, timegm rewrites the fields to 3 March, so the day no longer matches.
    auto const t = timegm(&tm);
    // timegm normalises impossible dates (31 February): refuse those.
    if (tm.tm_mday != day || tm.tm_mon != mon - 1) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace nk::platform::clock
