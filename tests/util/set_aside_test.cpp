/*
 * Moves whatever stands at a path to a sibling name ending in a UTC time, and checks the name
 * chosen and which earlier copies survive. The time and the number of copies to keep are
 * arguments, so the expected names can be written out in full. Names sort in the order the copies
 * were made, and the tests hold set_aside to that order even within one second or after the clock
 * goes back.
 */
#include "util/set_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;
using testing::write_file;

// 2026-12-16 14:15:00 UTC.
const std::chrono::system_clock::time_point kMoment{std::chrono::seconds(1797430500)};

TEST(SetAside, RenamesTheFileWithItsUtcTime) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  write_file(path, "old bytes");
  auto moved = set_aside(path, kMoment, 3);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir.path() / "config.json.invalid-20261216T141500Z");
  EXPECT_EQ(read_file(*moved), "old bytes");
  // The folder holds one entry, so the file was renamed and nothing stayed under the old name.
  EXPECT_EQ(testing::folder_entries(dir.path()),
            std::vector<std::string>{"config.json.invalid-20261216T141500Z"});
}

TEST(SetAside, MovesWhatStandsThereAsItselfAndNeverCopiesIt) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  const auto target = dir.path() / "elsewhere";
  write_file(target, "the link's target");
  // The target is given by its full path, so the link would still lead there from any folder.
  std::filesystem::create_symlink(target, path);
  auto link = set_aside(path, kMoment, 3);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(std::filesystem::is_symlink(*link));
  EXPECT_EQ(std::filesystem::read_symlink(*link), target);
  EXPECT_EQ(read_file(target), "the link's target");

  // Succeeds only because the link has left this name; mkfifo fails where any entry exists.
  // Copying the FIFO's content instead of renaming it would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Same moment as the link's move, so the FIFO needs a name of its own beside the link's.
  auto fifo = set_aside(path, kMoment, 3);
  ASSERT_TRUE(fifo) << fifo.error();
  EXPECT_TRUE(std::filesystem::is_fifo(*fifo));

  // Both earlier moves emptied the path, so this one has nothing to rename and reports the
  // system's error.
  auto nothing = set_aside(path, kMoment, 3);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "No such file or directory (os error 2)");
}

TEST(SetAside, KeepsTheNewestByNameAndNeverReplacesOneMovedInTheSameSecond) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  write_file(dir.path() / "config.json.invalid-20240101T000000Z", "oldest");
  write_file(dir.path() / "config.json.invalid-20250101T000000Z", "older");
  // A folder once in the file's place is never removed, however old.
  std::filesystem::create_directories(dir.path() / "config.json.invalid-20200101T000000Z" / "x");
  // Older than the other files but with another file's prefix, so it neither counts towards the
  // three nor is removed.
  write_file(dir.path() / "other.json.invalid-20200101T000000Z", "not ours");

  // "first" makes three copies with the two old ones. "second" gets -01 and pushes out the 2024
  // copy, "third" gets -02 and pushes out the 2025 one. The folder from 2020 does not count, or
  // only two files would be left.
  for (const char* content : {"first", "second", "third"}) {
    write_file(path, content);
    ASSERT_TRUE(set_aside(path, kMoment, 3));
  }
  EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{
                                            "config.json.invalid-20200101T000000Z",
                                            "config.json.invalid-20261216T141500Z",
                                            "config.json.invalid-20261216T141500Z-01",
                                            "config.json.invalid-20261216T141500Z-02",
                                            "other.json.invalid-20200101T000000Z",
                                        }));
  // The plain name is the first of its second and sorts before -01, so order by name is order of
  // arrival.
  EXPECT_EQ(read_file(dir.path() / "config.json.invalid-20261216T141500Z"), "first");
  EXPECT_EQ(read_file(dir.path() / "config.json.invalid-20261216T141500Z-02"), "third");

  // Once the second's first copy is removed, its name is free again, yet a
  // new copy must still sort last or it would be the next one removed.
  for (const char* content : {"fourth", "fifth"}) {
    // "fourth" gets -03 and the plain name goes; "fifth" gets -04, not the freed plain name, and
    // -01 goes.
    write_file(path, content);
    ASSERT_TRUE(set_aside(path, kMoment, 3));
  }
  EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{
                                            "config.json.invalid-20200101T000000Z",
                                            "config.json.invalid-20261216T141500Z-02",
                                            "config.json.invalid-20261216T141500Z-03",
                                            "config.json.invalid-20261216T141500Z-04",
                                            "other.json.invalid-20200101T000000Z",
                                        }));
  EXPECT_EQ(read_file(dir.path() / "config.json.invalid-20261216T141500Z-04"), "fifth");
}

TEST(SetAside, AClockSetBackNeitherRemovesTheNewCopyNorReordersTheOldOnes) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  // Made while the clock stood years ahead of kMoment.
  for (const char* name : {"config.json.invalid-20300101T000000Z",
                           "config.json.invalid-20300102T000000Z",
                           "config.json.invalid-20300103T000000Z"}) {
    // Each file holds its own name as content.
    write_file(dir.path() / name, name);
  }
  // Not names of copies: never taken for the newest, never removed.
  write_file(dir.path() / "config.json.invalid-my-backup", "the user's");
  // A valid time followed by something other than a number. Taken for a copy, it would be the
  // newest, and later names would have to follow the year 9999.
  write_file(dir.path() / "config.json.invalid-99991231T235959Z-x", "the user's");

  std::vector<std::filesystem::path> moved;
  for (const char* content : {"first after the reset", "second after the reset"}) {
    write_file(path, content);
    // The size is 0 and then 1, so the second call comes one second later. Both times still lie
    // before the newest copy, so the names continue from that copy and not from the clock.
    auto copy = set_aside(path, kMoment + std::chrono::seconds(moved.size()), 3);
    ASSERT_TRUE(copy) << copy.error();
    // Old copies are removed within the same call, so reading the new one back shows that it was
    // not among them.
    EXPECT_EQ(read_file(*copy), content) << "the copy named in the result is gone";
    moved.push_back(*copy);
  }
  // With three kept, -01 pushes out the copy of 1 January 2030 and -02 that of 2 January.
  EXPECT_EQ(moved, (std::vector<std::filesystem::path>{
                       dir.path() / "config.json.invalid-20300103T000000Z-01",
                       dir.path() / "config.json.invalid-20300103T000000Z-02"}));
  EXPECT_EQ(testing::folder_entries(dir.path()), (std::vector<std::string>{
                                            "config.json.invalid-20300103T000000Z",
                                            "config.json.invalid-20300103T000000Z-01",
                                            "config.json.invalid-20300103T000000Z-02",
                                            "config.json.invalid-99991231T235959Z-x",
                                            "config.json.invalid-my-backup",
                                        }));

  // Once the clock passes the newest copy again, names carry the time anew.
  write_file(path, "much later");
  const std::chrono::system_clock::time_point new_year_2031{std::chrono::seconds(1924992000)};
  // This is the fourth copy, so the oldest by name goes: the plain one of 3 January 2030, which
  // sorts before its own -01 and -02.
  auto later = set_aside(path, new_year_2031, 3);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->filename(), "config.json.invalid-20310101T000000Z");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.invalid-20300103T000000Z"));
}

}  // namespace
}  // namespace velquin
