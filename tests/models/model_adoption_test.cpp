// Adopting one file into the models directory: links first, a copy last, and
// never a write through something already at the target.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "isolated_dirs.h"
#include "models/model_adoption.h"
#include "scan_fixture.h"
#include "test_files.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::is_link;
using testing::read_file;
using testing::write_file;

// The mask drops the file type and keeps the set-id and sticky bits along with the usual nine. The
// struct starts zeroed, so a path that cannot be read gives 0, which does not match the mode the
// test expects.
mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ModelAdoption, CopyNeverWritesThroughWhatIsAtTheTarget) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "source.bin";
  write_file(source, "model bytes");
  // 0640 differs from the 0644 that a new file commonly gets, so the check on the copy shows that
  // the bits were taken from the source.
  fs::permissions(source, fs::perms(0640));
  const fs::path outside = dir.path() / "outside.bin";

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // what lies at the target before
    const char* error;                             // empty: copied
  };
  // A dangling link is the hard case: a check that follows links reports nothing there, yet
  // opening the name for writing would create `outside`. Creating the target exclusively refuses
  // an existing name, links included, with EEXIST, number 17.
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, ""},
      {"a dangling link", [&](const fs::path& target) { fs::create_symlink(outside, target); },
       "cópia falhou: File exists (os error 17)"},
      {"a link to a file",
       [&](const fs::path& target) {
         write_file(outside, "keep");
         fs::create_symlink(outside, target);
       },
       "cópia falhou: File exists (os error 17)"},
      {"a file", [](const fs::path& target) { write_file(target, "keep"); },
       "cópia falhou: File exists (os error 17)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The third case writes this file. Removing it before each case keeps a dangling link
    // dangling, whatever order the cases are in.
    fs::remove(outside);
    const fs::path target = dir.path() / ("target" + std::to_string(i++) + ".bin");
    c.prepare(target);
    const Result<void> copied = copy_model_file(source, target);
    if (*c.error == 0) {
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(read_file(target), "model bytes");
      EXPECT_EQ(permission_bits(target), 0640u);
    } else {
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error(), c.error);
      EXPECT_NE(read_file(outside), "model bytes");
      // Reading a link would read `outside`, so the target's own content is checked only where it
      // is a plain file.
      if (!is_link(target)) {
        EXPECT_EQ(read_file(target), "keep");
      }
    }
  }
}

TEST(ModelAdoption, ACopyThatCannotStartLeavesNothing) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "target.bin";
  const Result<void> copied = copy_model_file(dir.path() / "absent.bin", target);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "cópia falhou: No such file or directory (os error 2)");
  // symlink_status looks at the name itself, so a leftover link would be noticed as well as an
  // empty file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// A source named through a chain of relative links is linked as the file at
// its end.
TEST(ModelAdoption, ARelativeLinkSourceIsAdoptedAsItsRealFile) {
  testing::TempDir dir;
  const fs::path blob = dir.path() / "repo" / "blobs" / "abc";
  write_file(blob, "weights");
  fs::create_directories(dir.path() / "repo" / "snapshots" / "r1");
  const fs::path source = dir.path() / "repo" / "snapshots" / "r1" / "model.bin";
  // The link text is resolved from snapshots/r1, so ../../blobs/abc leads to repo/blobs/abc. Read
  // from the models folder, the same text would climb out of the temporary directory and find
  // nothing, so neither the link nor its text can simply be carried over.
  fs::create_symlink("../../blobs/abc", source);
  fs::create_directories(dir.path() / "models");
  const fs::path target = dir.path() / "models" / "model.bin";

  ASSERT_TRUE(adopt_model(source, target).ok());
  EXPECT_FALSE(is_link(target));
  // equivalent compares device and inode, so together with the check above it proves a hard link
  // to the blob: a copy would be a different file.
  EXPECT_TRUE(fs::equivalent(target, blob));
  EXPECT_EQ(read_file(target), "weights");
}

TEST(ModelAdoption, ASourceThatResolvesToNothingIsAnError) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "source.bin");
  const Result<void> adopted = adopt_model(dir.path() / "source.bin", dir.path() / "target.bin");
  ASSERT_FALSE(adopted.ok());
  // The text lacks the "cópia falhou" prefix that a failed copy carries, so the error has to come
  // from resolving the source, before a copy is tried.
  EXPECT_EQ(adopted.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "target.bin")));
}

}  // namespace
}  // namespace velquin
