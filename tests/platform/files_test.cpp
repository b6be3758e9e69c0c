/*
 * Checks that sync_file_system accepts a folder or a file as its path, and that a failure message
 * contains the path that could not be opened.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::platform::files {
namespace {

TEST(Files, SyncingTheFileSystemOfAPathNamesThePathItCannotOpen) {
    test::TempDir dir;
    test::write_file(dir / "photo.jpg", "x");
    EXPECT_TRUE(sync_file_system(dir.path()).has_value());
    EXPECT_TRUE(sync_file_system(dir / "photo.jpg").has_value());
    // Nothing was written under this name, so opening it fails.
    auto const missing = sync_file_system(dir / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find((dir / "gone").string()), std::string::npos)
        << missing.error().message();
}

}  // namespace
}  // namespace nk::platform::files
