#include "http/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Paths, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},      {"", "/"},          {"//", "/"}, {"/a/./b", "/a/b"},   {"/a/../b", "/b"},
      {"/../a", "/a"}, {"/a/b/", "/a/b/"}, {"a", "/a"}, {"/a//b//", "/a/b/"}, {"/a/..", "/"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(btx::http::clean_path(path), clean) << path;
}

TEST(Paths, SplitTarget) {
  const auto plain = btx::http::split_target("/x?a=1&b=2?c");
  EXPECT_EQ(plain.path, "/x");
  EXPECT_EQ(plain.query, "a=1&b=2?c");
  EXPECT_TRUE(plain.has_query);
  const auto absolute = btx::http::split_target("http://host:1/p/q?k=v");
  EXPECT_EQ(absolute.path, "/p/q");
  EXPECT_EQ(absolute.query, "k=v");
  const auto bare = btx::http::split_target("http://host");
  EXPECT_EQ(bare.path, "/");
  EXPECT_FALSE(bare.has_query);
}

}  // namespace
