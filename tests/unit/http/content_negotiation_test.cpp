// Which Accept-Encoding values take gzip, which origins are allowed, and the bytes of a preflight answer.
#include "http/content_negotiation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using btx::http::accepts_gzip;
using btx::http::allowed_origin;
using btx::http::preflight_answer;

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

// The setting is "*" or a comma-separated list whose entries lose their surrounding blanks.
// Origins are compared byte by byte, so a capital letter, a longer suffix or a missing last letter
// is no match. An empty origin matches neither "*" nor the empty entries that ",," leaves behind.
TEST(AllowedOrigin, MatchesTheSettingExactly) {
  struct Case {
    const char* setting;
    const char* origin;
    std::optional<std::string> expected;
  };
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
    // The view is copied into a string so that both sides have one type; an absent result stays
    // nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected)
        << c.setting << " / " << c.origin;
  }
}

// Whole answers are compared, so the order of the headers counts too. A named origin brings Vary:
// Origin, while "*" does not, because that answer is the same for every origin. A false last
// argument adds Connection: close at the end. Without an allowed origin the methods and the max
// age still go out.
TEST(PreflightAnswer, Is204WithTheAllowedMethodAndMaxAge) {
  const std::string date = "Wed, 16 Dec 2026 05:00:00 GMT";
  EXPECT_EQ(preflight_answer("https://a.example", std::nullopt, date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Origin: https://a.example\r\nVary: Origin\r\n"
                "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  EXPECT_EQ(
      preflight_answer("*", std::nullopt, date, false),
      "HTTP/1.1 204 No Content\r\nDate: " + date +
          "\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight_answer(std::nullopt, std::nullopt, date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
}

// The requested header names come back for an allowed origin only, with Vary naming the field they echo.
TEST(PreflightAnswer, AllowsTheRequestedHeadersForAnAllowedOrigin) {
  const std::string date = "Wed, 16 Dec 2026 05:00:00 GMT";
  EXPECT_EQ(preflight_answer("https://a.example", "authorization, x-trace", date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
                "Access-Control-Allow-Headers: authorization, x-trace\r\n"
                "Vary: Origin, Access-Control-Request-Headers\r\n"
                "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  // With "*" the answer depends on the requested headers alone, so Vary leaves Origin out.
  EXPECT_EQ(preflight_answer("*", "x-a", date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: x-a\r\n"
                "Vary: Access-Control-Request-Headers\r\n"
                "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  // Without an allowed origin the requested names are dropped, and the answer equals the one for a
  // request that named none.
  EXPECT_EQ(preflight_answer(std::nullopt, "x-a", date, true),
            preflight_answer(std::nullopt, std::nullopt, date, true));
}

// Blanks around the whole list are trimmed and those inside it are kept as sent. A single empty
// element, or one character outside the header-name set, refuses the whole list rather than that
// element, since the accepted text is echoed into a response header.
TEST(AllowedRequestHeaders, TakesListsOfHeaderNamesOnly) {
  struct Case {
    std::string requested;
    std::optional<std::string> expected;
  };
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
