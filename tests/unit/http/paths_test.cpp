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

// A backslash would let "/./\host/x" send a browser to another host: every one goes out as %5C, in the path
// and in the query alike, and nothing else of the target changes.
TEST(Paths, RedirectLocation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/./\\evil.example/x", "/%5Cevil.example/x"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"/a/./\\\\b/?q=\\x", "/a/%5C%5Cb/?q=%5Cx"},
      {"/a//b?x=1&y=%20", "/a/b?x=1&y=%20"},
      {"/a/../b", "/b"},
      {"/./?", "/?"},
  };
  for (const auto& [target, location] : cases) {
    EXPECT_EQ(btx::http::redirect_location(btx::http::split_target(target)), location) << target;
  }
}

}  // namespace
