/*
 * Tests saving a file by replacement and clearing away what a killed save leaves behind, on real
 * files in a temporary folder per test. Besides the content, the tests compare folder listings,
 * since a stray temporary file shows up there and not in the target. Failures are provoked through
 * the system itself: link loops, a folder in the way, and a file size limit set in a child
 * process. The expected error texts carry Linux error numbers.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
TEST(AtomicFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "a much longer first content"));
  // The second content is shorter on purpose: writing over the old bytes in place without
  // truncating would leave the tail of the first one behind.
  ASSERT_TRUE(write_file_atomically(target, "short"));
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AtomicFile, ModeFollowsTheUmask) {
  testing::TempDir dir;
  const auto target = dir.path() / "f";
  // The umask belongs to the whole process, so it is put back for the tests that follow. With 022
  // a new file gets 0666 less 022, which is 0644. A temporary created with 0600, as mkstemp does,
  // would show here if its mode were left alone.
  mode_t previous = ::umask(022);
  ASSERT_TRUE(write_file_atomically(target, "x"));
  ::umask(previous);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms(0644));
}

TEST(AtomicFile, AReplacedFileKeepsItsPermissionBits) {
  const mode_t previous = ::umask(022);
  // None of these is the 0644 that a new file gets under this umask, so a save that ignored the
  // old mode would fail for each. 0666 has write bits that the umask strips at creation, so they
  // must be set afterwards. 0400 is not writable even by its owner, yet replacing it works because
  // a rename needs write permission on the folder, not on the file.
  for (mode_t kept : {0600, 0640, 0400, 0666}) {
    SCOPED_TRACE(kept);
    testing::TempDir dir;
    const auto target = dir.path() / "config.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), kept), 0);
    ASSERT_TRUE(write_file_atomically(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, kept);
  }
  ::umask(previous);
}

TEST(AtomicFile, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
  namespace fs = std::filesystem;
  // ABS stands for the test's temporary folder, whose path is not known until the case runs.
  struct Case {
    const char* what;
    // Links from the written path to the file, the last one leading to it.
    std::vector<fs::path> chain;
  };
  const Case cases[] = {
      {"an absolute link", {"ABS/dotfiles/velquin/config.json"}},
      {"a relative link", {"../dotfiles/velquin/config.json"}},
      {"a link to a link", {"../links/config.json", "ABS/dotfiles/velquin/config.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Turns ABS/dotfiles/velquin/config.json into that path under the temporary folder and returns
    // other paths unchanged, so relative links stay relative.
    const auto absolute = [&](const fs::path& p) {
      return p.begin()->string() == "ABS" ? dir.path() / p.lexically_relative("ABS") : p;
    };
    const auto written = dir.path() / "data" / "config.json";
    const auto file = dir.path() / "dotfiles" / "velquin" / "config.json";
    testing::write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    fs::create_directories(written.parent_path());
    fs::create_directories(dir.path() / "links");
    fs::path link = written;
    // Makes one link per step and moves on to where it points. Joining with an absolute path
    // yields that path alone, while a relative one is taken from the link's own folder. In the
    // last case data/config.json is made to point to ../links/config.json, then
    // data/../links/config.json is made to point to the file.
    for (const fs::path& next : c.chain) {
      fs::create_symlink(absolute(next), link);
      link = link.parent_path() / absolute(next);
    }
    // A killed save through the link left its temporary beside the file.
    testing::write_file(file.parent_path() / "config.json.tmp-0123456789ab", "partial");

    ASSERT_TRUE(write_file_atomically(written, "new"));
    // Given the link's path, not the file's, so the cleanup has to follow the chain to find the
    // folder where the temporary lies.
    remove_stale_temporaries(written);

    EXPECT_EQ(read_file(file), "new");
    ASSERT_TRUE(fs::is_symlink(written)) << "the link was replaced by a plain file";
    // The link's own text must be unchanged, so a relative link may not come back as an absolute
    // one.
    EXPECT_EQ(fs::read_symlink(written), absolute(c.chain.front()));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    EXPECT_EQ(testing::folder_entries(written.parent_path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(testing::folder_entries(file.parent_path()), std::vector<std::string>{"config.json"})
        << "a temporary file is left beside the target";
  }
}

// Each link leads to the other, so following them has no end and must stop with an error. The
// final listing shows that neither name was lost and that no temporary was added.
TEST(AtomicFile, ALoopOfLinksIsRefusedAndLeftAsItIs) {
  testing::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  std::filesystem::create_symlink(b, a);
  std::filesystem::create_symlink(a, b);
  auto result = write_file_atomically(a, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{"a", "b"}));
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
  // The child worked on this same folder, so the parent sees what the failed save left: the old
  // content whole, and no temporary holding the few bytes that fitted under the limit.
  EXPECT_EQ(read_file(target), old_content);
  EXPECT_EQ(testing::folder_entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, AFailedRenameOrOpenReportsTheSystemMessageAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A folder in the file's place cannot be replaced by a rename.
  const auto blocked = dir.path() / "config.json";
  // The inner folder makes the blocking one non-empty, and its survival shows that the save did
  // not clear the way for itself.
  std::filesystem::create_directories(blocked / "inner");
  auto result = write_file_atomically(blocked, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
  // The temporary would lie beside the blocked name, so a single entry means it was removed after
  // the failed rename.
  EXPECT_EQ(testing::folder_entries(dir.path()), std::vector<std::string>{"config.json"});

  // Here the save fails earlier, for want of a folder to write in. The missing folder is reported
  // and not created.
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
  // Makes sure there is something to clean up: the target and one leftover. Without a leftover the
  // removal below could pass without having removed one.
  ASSERT_EQ(testing::folder_entries(dir.path()).size(), 2u) << "the killed save's temporary file";

  // The next two names have the form of a temporary, twelve lower-case hex digits after the
  // target's name, but are not plain files. The link is to be removed without touching the file it
  // points to, and the folder is to stay.
  const auto outside = dir.path() / "outside";
  testing::write_file(outside, "a link's target");
  std::filesystem::create_symlink(outside, dir.path() / "config.json.tmp-00000000000a");
  std::filesystem::create_directory(dir.path() / "config.json.tmp-00000000000b");
  // Near misses that must stay: too few digits, an upper-case digit, one digit too many, two other
  // files' temporaries, and a different suffix.
  for (const char* name : {"config.json.tmp-0000000000", "config.json.tmp-00000000000C",
                           "config.json.tmp-0000000000000", "config.jsonx.tmp-00000000000d",
                           "settings.json.tmp-00000000000e", "config.json.invalid-1"}) {
    testing::write_file(dir.path() / name, "not a temporary of config.json");
  }

  remove_stale_temporaries(target);

  // Missing from this list are the killed save's leftover and the link ending in a. The order is
  // by byte value, so digits come before upper-case letters and those before lower-case ones.
  EXPECT_EQ(testing::folder_entries(dir.path()),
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
