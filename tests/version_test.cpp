// The version is written once, in CMake's project(); the page's files carry it too and must
// follow every bump.
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nk/version.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"

namespace nk {
namespace {

TEST(Version, PageFilesCarryTheProgramsVersion) {
    EXPECT_STREQ(config::kAppVersion, kVersion);
    for (auto const* file : {"ui/package.json", "ui/app-manifest.json"}) {
        std::ifstream in(std::string(NK_SOURCE_DIR) + "/" + file);
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        auto const json = nlohmann::json::parse(text.str(), nullptr, false);
        ASSERT_TRUE(json.is_object()) << file;
        EXPECT_EQ(json.value("version", ""), kVersion) << file;
    }
}

// The web view reports the version as three numbers (to WebDriver, for one).
TEST(Version, NumbersSpellTheVersionText) {
    EXPECT_EQ(fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch), kVersion);
}

}  // namespace
}  // namespace nk
