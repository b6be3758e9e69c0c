/*
 * Checks that a window state survives a save and a load unchanged, and that unusable files or
 * values give way to defaults. Files are written by save() or as raw text, read back through
 * load_from() and compared as whole states. The modes of what save() creates are checked as well,
 * and its failure when the folder cannot be made.
 */
#include "shell/window_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::shell::window_state {
namespace {

using test::TempDir;

// The first pair is the default size, the second the smallest size accepted.
WindowState load_from(std::filesystem::path const& file) {
    return load(file, 1200, 800, 960, 640);
}

TEST(WindowState, SavedStateComesBackUnchanged) {
    TempDir dir;
    auto const file = dir / "config" / kFileName;
    // The second state sits exactly on the 960 by 640 minimum and has no position, which covers
    // the inclusive bound and the absent coordinates.
    WindowState const states[] = {
        {.width = 1400,
         .height = 900,
         .x = 10,
         .y = -20,
         .maximized = true,
         .fullscreen = false,
         .decorated = false},
        {.width = 960,
         .height = 640,
         .x = std::nullopt,
         .y = std::nullopt,
         .maximized = false,
         .fullscreen = true,
         .decorated = true},
    };
    for (auto const& state : states) {
        // The first save has to make the folder; the second replaces an existing file.
        ASSERT_TRUE(save(file, state));
        EXPECT_EQ(load_from(file), state);
    }
    // No temporary file is left beside it.
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir / "config")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
    // The file and the folder made for it are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(WindowState, BadFilesGiveTheDefaultsKeyByKey) {
    TempDir dir;
    auto const file = dir / kFileName;
    WindowState const defaults{.width = 1200, .height = 800};
    EXPECT_EQ(load_from(dir / "missing.json"), defaults);

    struct Case {
        char const* text;
        WindowState expected;
    };
    // Sizes are judged one by one: width 500 is under 960 and becomes 1200, while height 700 is
    // over 640 and stays. Of a repeated key neither value wins: 1300 and 1400 both give way to
    // 1200.
    Case const cases[] = {
        {"not json", defaults},
        {"[1,2]", defaults},
        {R"({"width":1300,"width":1400})", defaults},
        // Below the minimum size, or not an integer: the default size.
        {R"({"width":500,"height":700})", {.width = 1200, .height = 700}},
        {R"({"width":"1300","height":1000.5})", defaults},
        // A position needs both coordinates.
        {R"({"x":5})", defaults},
        {R"({"x":5,"y":6,"maximized":"yes","decorated":false})",
         {.width = 1200, .height = 800, .x = 5, .y = 6, .decorated = false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(file, c.text);
        EXPECT_EQ(load_from(file), c.expected);
    }
}

TEST(WindowState, SaveFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    // A plain file in the way stops even root, which a folder without write permission would not.
    test::write_file(dir / "config", "a file where the folder must be");
    EXPECT_FALSE(save(dir / "config" / kFileName, WindowState{.width = 1200, .height = 800}));
}

}  // namespace
}  // namespace nk::shell::window_state
