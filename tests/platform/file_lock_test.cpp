/*
 * Checks a file lock that is opened first and taken in a separate step. try_lock returns an error
 * code, so false means the lock was taken, and held tells the two states apart. The lock belongs
 * to the opened object, so two objects in one process compete like two processes.
 */
#include "platform/file_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::platform {
namespace {

TEST(FileLock, IsExclusiveBetweenOpenFilesEvenInOneProcess) {
    test::TempDir const dir;
    auto const path = dir / "app.lock";
    auto first = FileLock::open(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(first->try_lock());
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(first->try_lock()) << "taking a held lock again is no failure";

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        auto second = FileLock::open(path);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->try_lock(), std::errc::operation_would_block);
        EXPECT_FALSE(second->held());
    }

    // Dropped with its owner: a later open takes it.
    { auto const gone = std::move(*first); }
    auto third = FileLock::open(path);
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->try_lock());
}

TEST(FileLock, OpenReportsTheSystemError) {
    test::TempDir const dir;
    // The parent folder does not exist, so the lock file cannot be created.
    auto const missing = FileLock::open(dir / "no-such-folder" / "app.lock");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace nk::platform
