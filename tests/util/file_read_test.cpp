/*
 * Puts a different kind of file system entry at one path for each table row, then checks whether
 * read_regular_file accepts it and the exact content or error it gives. A link is judged by what
 * it leads to, not refused for being a link.
 */
#include "util/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

// 16 bytes must pass and 17 must fail. The expected error below spells out the 16, so the two
// change together.
constexpr std::size_t kLimit = 16;

TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheLimit) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool accepted;
    // The content if the row is accepted, otherwise the whole error message.
    std::string content_or_error;
  };
  const Case cases[] = {
      {"empty file", [](const auto& p) { testing::write_file(p, ""); }, true, ""},
      {"file at the limit", [](const auto& p) { testing::write_file(p, std::string(kLimit, 'a')); },
       true, std::string(kLimit, 'a')},
      {"one byte past the limit",
       [](const auto& p) { testing::write_file(p, std::string(kLimit + 1, 'a')); }, false,
       "larger than 16 bytes"},
      {"link to a regular file",
       [](const auto& p) {
         testing::write_file(p.parent_path() / "real", "linked");
         // The target is relative, so it resolves against the link's own folder, not the working
         // directory.
         std::filesystem::create_symlink("real", p);
       },
       true, "linked"},
      // Without a writer, a plain open of a FIFO waits forever.
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "not a regular file"},
      // A device that never ends.
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       false, "not a regular file"},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, false,
       "not a regular file"},
      {"dangling link", [](const auto& p) { std::filesystem::create_symlink("absent", p); }, false,
       "No such file or directory (os error 2)"},
      {"nothing there", [](const auto&) {}, false, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because creating a link, FIFO or folder fails where an entry already
    // stands.
    testing::TempDir dir;
    const auto path = dir.path() / "config.json";
    // A failed ASSERT inside a row's function leaves only that function; the loop still goes on to
    // the read.
    c.make(path);
    auto read = read_regular_file(path, kLimit);
    // Must stop here on a mismatch, since the next line takes the content or the error according
    // to what the row expects.
    ASSERT_EQ(read.ok(), c.accepted) << (read ? *read : read.error());
    EXPECT_EQ(c.accepted ? *read : read.error(), c.content_or_error);
  }
}

}  // namespace
}  // namespace velquin
