/*
 * Checks the text of finished log records: escaping and cutting of the message, escaping of the
 * target name, the level filter, and the life of a capture. Most tests start a LogCapture, write
 * through a logger from get(), then pick their own lines out by target or level text. The capture
 * has to exist before the first record is written, and the last test registers its own callback
 * instead.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::platform::log {
namespace {

TEST(Log, ARecordNeverSpansLinesAndControlCharactersAreEscaped) {
    struct Case {
        std::string message;
        std::string written;
    };
    // The cut counts written bytes, and the "…" comes on top of the limit. "ż" is two bytes: after
    // kMaxMessageBytes - 2 letters it just fits, after kMaxMessageBytes - 1 it would end one byte
    // over and is dropped whole. "\n" is measured as its two-character escape, so it is dropped
    // there too. Backslashes and broken UTF-8 pass unchanged. The NUL case gives its length, 13,
    // because a plain literal would end at the NUL, and it is split so that "de" is not read as
    // part of \x07.
    std::vector<Case> const cases = {
        {"plain ż €", "plain ż €"},
        {"a\nb", R"(a\nb)"},
        {"forged\r\n[2026-01-01][00:00:00][nk_downloader_lib][INFO] x",
         R"(forged\r\n[2026-01-01][00:00:00][nk_downloader_lib][INFO] x)"},
        {"tab\there", R"(tab\there)"},
        {std::string("nul\0bell\x07"
                     "del\x7f",
                     13),
         R"(nul\u0000bell\u0007del\u007f)"},
        {"next line \xC2\x85 and C1 \xC2\x9B", R"(next line \u0085 and C1 \u009b)"},
        {"back\\slash", "back\\slash"},
        {"broken \xE2\x82 utf8 \xFF", "broken \xE2\x82 utf8 \xFF"},
        // A long message is cut, never inside a character or an escape.
        {std::string(kMaxMessageBytes - 2, 'a') + "żtail",
         std::string(kMaxMessageBytes - 2, 'a') + "ż…"},
        {std::string(kMaxMessageBytes - 1, 'a') + "żtail",
         std::string(kMaxMessageBytes - 1, 'a') + "…"},
        {std::string(kMaxMessageBytes - 1, 'a') + "\n",
         std::string(kMaxMessageBytes - 1, 'a') + "…"},
        {std::string(kMaxMessageBytes, 'a'), std::string(kMaxMessageBytes, 'a')},
    };
    test::LogCapture logs;
    auto const logger = get("nk_downloader_lib::log_test");
    for (auto const& c : cases) logger->warn("{}", c.message);
    auto const lines = logs.matching("[nk_downloader_lib::log_test][WARN] ");
    // Lines are compared with cases by index below, so a missing or extra record must stop the
    // test here.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with("[WARN] " + cases[i].written)) << lines[i];
        EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << lines[i];
    }
}

// The page names its own log target; the name is escaped like the message.
TEST(Log, ATargetNameNeverEndsTheRecordEither) {
    test::LogCapture logs;
    get("webview\n[2026-01-01][00:00:00][forged][INFO] x\r")->warn("text");
    auto const lines = logs.matching("[WARN] text");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(R"([webview\n[2026-01-01][00:00:00][forged][INFO] x\r][WARN] text)"))
        << lines[0];
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos) << lines[0];
}

TEST(Log, EachLevelIsWrittenWithItsNameAndThoseBelowInfoAreDropped) {
    struct Case {
        Level level;
        char const* name;  // nullptr: no record
    };
    Case const cases[] = {{Level::Trace, nullptr},
                          {Level::Debug, nullptr},
                          {Level::Info, "INFO"},
                          {Level::Warn, "WARN"},
                          {Level::Error, "ERROR"}};
    test::LogCapture logs;
    auto const logger = get("nk_downloader_lib::log_levels");
    // The level's number goes into the text, so each record can be found again whatever level name
    // it was written with.
    for (auto const& c : cases) logger->log(c.level, "record {}", static_cast<int>(c.level));
    for (auto const& c : cases) {
        auto const text = "record " + std::to_string(static_cast<int>(c.level));
        auto const lines = logs.matching("[nk_downloader_lib::log_levels]");
        auto const found = std::find_if(lines.begin(), lines.end(), [&](std::string const& l) {
            return l.ends_with("] " + text);
        });
        if (c.name == nullptr) {
            // The streamed *found is evaluated only when the check fails, that is when found
            // points at a real line; on success the end iterator is not dereferenced.
            EXPECT_EQ(found, lines.end()) << *found;
        } else {
            ASSERT_NE(found, lines.end()) << text;
            EXPECT_TRUE(found->find(std::string("[") + c.name + "] ") != std::string::npos)
                << *found;
        }
    }
}

TEST(Log, ACaptureSeesTheFormattedLinesOnlyWhileAdded) {
    std::vector<std::string> seen;
    std::mutex mu;
    auto const logger = get("nk_downloader_lib::log_capture");
    auto const id = add_capture([&](std::string_view line) {
        std::lock_guard lock(mu);
        // The view is copied into a string, so the line can be examined after the callback has
        // returned.
        seen.emplace_back(line);
    });
    logger->info("kept {}", 1);
    remove_capture(id);
    logger->info("not kept {}", 2);
    // Taken only after the last record: the callback locks the same mutex, so holding it while
    // logging to a live capture could deadlock.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    // The house format, in UTC, without the line end.
    EXPECT_TRUE(std::regex_match(
        seen[0], std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])"
                            R"(\[nk_downloader_lib::log_capture\]\[INFO\] kept 1)")))
        << seen[0];
}

}  // namespace
}  // namespace nk::platform::log
