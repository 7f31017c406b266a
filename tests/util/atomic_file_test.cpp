#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;

// The names in a folder, sorted, so a test sees any temporary file left behind.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  const std::string old_content = R"({"language": "en"})";
  ASSERT_TRUE(write_file_atomically(target, old_content));

  // A file size limit makes the write itself fail part way through, as a full
  // disk would. It is set in a child process so no other test inherits it;
  // with SIGXFSZ ignored the overrun is an error instead of the child's end.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = write_file_atomically(target, std::string(64, 'n'));
        // The limit would cut short the report too, which goes to a file.
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::fputs(result ? "written" : result.error().c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "File too large \\(os error 27\\)");
  EXPECT_EQ(read_file(target), old_content);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, AFailedRenameOrOpenReportsTheSystemMessageAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A folder in the file's place cannot be replaced by a rename.
  const auto blocked = dir.path() / "config.json";
  std::filesystem::create_directories(blocked / "inner");
  auto result = write_file_atomically(blocked, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});

  auto missing_folder = write_file_atomically(dir.path() / "absent" / "x", "new");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");
}

TEST(AtomicFile, StaleTemporariesOfAKilledSaveAreRemovedAndNothingElse) {
  testing::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "kept"));

  // The size limit's signal ends the child in the middle of its write, as a
  // kill during a save would, and leaves its temporary file behind.
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)write_file_atomically(target, std::string(64, 'n'));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  ASSERT_EQ(folder_entries(dir.path()).size(), 2u) << "the killed save's temporary file";

  const auto outside = dir.path() / "outside";
  testing::write_file(outside, "a link's target");
  std::filesystem::create_symlink(outside, dir.path() / "config.json.tmp-00000000000a");
  std::filesystem::create_directory(dir.path() / "config.json.tmp-00000000000b");
  for (const char* name : {"config.json.tmp-0000000000", "config.json.tmp-00000000000C",
                           "config.json.tmp-0000000000000", "config.jsonx.tmp-00000000000d",
                           "settings.json.tmp-00000000000e", "config.json.invalid-1"}) {
    testing::write_file(dir.path() / name, "not a temporary of config.json");
  }

  remove_stale_temporaries(target);

  EXPECT_EQ(folder_entries(dir.path()),
            (std::vector<std::string>{"config.json", "config.json.invalid-1",
                                      "config.json.tmp-0000000000",
                                      "config.json.tmp-0000000000000",
                                      "config.json.tmp-00000000000C",
                                      "config.json.tmp-00000000000b", "config.jsonx.tmp-00000000000d",
                                      "outside", "settings.json.tmp-00000000000e"}));
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_EQ(read_file(outside), "a link's target");
}

}  // namespace
}  // namespace velquin
