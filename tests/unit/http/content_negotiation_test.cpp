// Which Accept-Encoding values take gzip, which origins are allowed, which header names a preflight may get.
#include "http/content_negotiation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using btx::http::accepts_gzip;
using btx::http::allowed_origin;

// Each header value goes to accepts_gzip as a client would send it, and only the yes or no is
// compared. Coding names and the q parameter ignore case, a quality of zero or one that is no
// number refuses, and a coding must match as a whole word, so gzipx does not count.
TEST(AcceptsGzip, FollowsCodingsAndTheirQuality) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate;q=1.0, gzip;q=0.5", true},
      {"gzip;q=0.001", true},
      {"gzip ; q=1", true},
      {"*", true},
      {"br, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;Q=0", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // gzip named explicitly wins over the wildcard
      {"*, gzip;q=0", false},
      {"gzip;q=abc", false},
      {"gzipx", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(accepts_gzip(value), expected) << value;
}

TEST(AllowedOrigin, MatchesTheSettingExactly) {
  struct Case {
    const char* setting;
    const char* origin;
    std::optional<std::string> expected;
  };
  // A wildcard setting answers with the star itself, not the caller's origin, and gives nothing
  // when the request names no origin. Spaces around list entries are ignored, but the origin must
  // equal an entry in full and in case. The empty entries left by trailing commas must not match
  // an empty origin.
  const std::vector<Case> cases = {
      {"*", "https://a.example", "*"},
      {" * ", "https://a.example", "*"},
      {"*", "", std::nullopt},
      {"https://a.example,https://b.example", "https://b.example", "https://b.example"},
      {"https://a.example , https://b.example", "https://a.example", "https://a.example"},
      {"https://a.example", "https://A.example", std::nullopt},
      {"https://a.example", "https://a.example.evil", std::nullopt},
      {"https://a.example", "https://a.exampl", std::nullopt},
      {"https://a.example,,", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = allowed_origin(c.setting, c.origin);
    // Copying the view into an optional string gives both sides one type and keeps "no value"
    // distinct from an empty string.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected)
        << c.setting << " / " << c.origin;
  }
}

TEST(AllowedRequestHeaders, TakesListsOfHeaderNamesOnly) {
  struct Case {
    std::string requested;
    std::optional<std::string> expected;
  };
  // The list is taken whole or not at all: one empty element, inner space or character outside the
  // header-name set rejects everything. Only the outer blanks are trimmed, so the space and tab
  // around the inner comma come back unchanged.
  const std::vector<Case> cases = {
      {"x-requested-with", "x-requested-with"},
      {"authorization,content-type", "authorization,content-type"},
      {"  Authorization ,\tX-B  ", "Authorization ,\tX-B"},
      {"a!#$%&'*+-.^_`|~z", "a!#$%&'*+-.^_`|~z"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a,,b", std::nullopt},
      {"a,", std::nullopt},
      {",a", std::nullopt},
      {"x y", std::nullopt},
      {"x:y", std::nullopt},
      {"x\"y", std::nullopt},
      {"x\x01", std::nullopt},
      {"\xd0\xb0", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = btx::http::allowed_request_headers(c.requested);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected) << c.requested;
  }
}

}  // namespace
