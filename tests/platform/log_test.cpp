#include "platform/log.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::platform::log {
namespace {

TEST(Log, ARecordNeverSpansLinesAndControlCharactersAreEscaped) {
    struct Case {
        std::string message;
        std::string written;
    };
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
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with("[WARN] " + cases[i].written)) << lines[i];
        EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << lines[i];
    }
}

}  // namespace
}  // namespace nk::platform::log
