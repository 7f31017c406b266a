/*
 * Compares paths component by component: doubled slashes, `.` and a trailing slash make no
 * difference, while letter case and a leading slash do.
 */
#include "util/same_path.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(SamePath, ComponentWise) {
  EXPECT_TRUE(same_path("/a/b/c.bin", "/a/b/c.bin"));
  EXPECT_TRUE(same_path("/a/./b/", "/a/b"));
  EXPECT_TRUE(same_path("a//b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

}  // namespace
}  // namespace velquin
