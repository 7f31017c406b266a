#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;

TEST(AtomicFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "a much longer first content"));
  ASSERT_TRUE(write_file_atomically(target, "short"));
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AtomicFile, ModeFollowsTheUmask) {
  testing::TempDir dir;
  const auto target = dir.path() / "f";
  mode_t previous = ::umask(022);
  ASSERT_TRUE(write_file_atomically(target, "x"));
  ::umask(previous);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms(0644));
}

TEST(AtomicFile, FailureKeepsTheOldFileAndReportsTheSystemMessage) {
  testing::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  // A directory in the file's place cannot be replaced by a rename.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked / "inner");
  auto result = write_file_atomically(blocked, "new");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));

  auto missing_folder = write_file_atomically(dir.path() / "absent" / "x", "new");
  EXPECT_FALSE(missing_folder);
}

}  // namespace
}  // namespace velquin
