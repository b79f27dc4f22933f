// The bytes of the front door's own answers, and what becomes of the connection after an answer.
#include "http/front_door_answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using btx::http::after_answer;
using btx::http::AfterAnswer;
using btx::http::kBadRequest;
using btx::http::kHeadTooLarge;
using btx::http::preflight_answer;
using btx::http::redirect_answer;
using btx::http::refusal_answer;

// The date is an argument of the answer functions, so a fixed one lets these tests compare whole
// answers byte for byte, header order included.
constexpr const char* kDate = "Wed, 16 Dec 2026 05:00:00 GMT";

// No Content-Length: the body ends where the connection closes.
TEST(RefusalAnswer, NamesTheStatusInAPlainTextBodyAndCloses) {
  // The status text appears twice, in the status line and again as the body after the blank line.
  EXPECT_EQ(refusal_answer(kBadRequest),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\nConnection: close\r\n\r\n"
            "400 Bad Request");
  EXPECT_EQ(refusal_answer(kHeadTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(RedirectAnswer, GivesAGetItsPageAndEveryOtherMethodAnEmptyBody) {
  struct Case {
    const char* what;
    bool with_page;
    bool keep_alive;
    std::string expected;
  };
  // The target holds an ampersand and angle brackets because the two places that carry it differ:
  // the Location header takes it raw, while the page's link needs it escaped for HTML.
  const std::string location = "/a/b?x=1&y=<2>";
  const std::string head =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\nDate: " + kDate + "\r\n";
  // Content-Length must count the escaped page with its two final newlines: 59 bytes here,
  // although the raw target is only 14 long.
  const std::string page = "<a href=\"/a/b?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n";
  // An empty body still states a length of 0, since on a kept connection the client could not
  // otherwise tell where the answer ends. Connection: close is added only when closing, because
  // HTTP/1.1 connections persist by default.
  const std::vector<Case> cases = {
      {"GET, kept alive", true, true,
       head +
           "Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page},
      {"GET, closing", true, false,
       head +
           "Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page},
      {"HEAD or POST, kept alive", false, true, head + "Content-Length: 0\r\n\r\n"},
      {"HEAD or POST, closing", false, false, head + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirect_answer(location, c.with_page, c.keep_alive, kDate), c.expected) << c.what;
  }
}

TEST(AfterAnswer, ReadsOnOnlyFromARequestWhoseEndIsKnown) {
  struct Case {
    bool keep_alive;
    bool request_read_whole;
    bool framing_trusted;
    AfterAnswer expected;
  };
  // Untrusted framing outranks the other two flags and leads to drain_and_close. With trusted
  // framing, a connection that is not kept closes whether or not the request was read whole. Only
  // a kept one has to drop an unread body first, or its bytes would be taken for the next request
  // head.
  const std::vector<Case> cases = {
      {true, true, true, AfterAnswer::read_next_head},
      {true, false, true, AfterAnswer::drop_body},
      {false, true, true, AfterAnswer::close},
      {false, false, true, AfterAnswer::close},
      {true, true, false, AfterAnswer::drain_and_close},
      {true, false, false, AfterAnswer::drain_and_close},
      {false, false, false, AfterAnswer::drain_and_close},
  };
  for (const Case& c : cases) {
    // A failure prints the three flags as digits in argument order, so 101 means kept alive, not
    // read whole, framing trusted.
    EXPECT_EQ(after_answer(c.keep_alive, c.request_read_whole, c.framing_trusted), c.expected)
        << c.keep_alive << c.request_read_whole << c.framing_trusted;
  }
}

// Vary: Origin goes only with a named origin, where the answer depends on who asks; the star is
// the same for everyone and carries none. Without an allowed origin both fields disappear, yet the
// method and max-age lines stay. A 204 has no body, so no Content-Length is expected.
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
  // Both reasons to vary share one Vary field, Origin first. With the star below, only the
  // requested-headers name remains.
  EXPECT_EQ(preflight_answer("https://a.example", "authorization, x-trace", date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
                "Access-Control-Allow-Headers: authorization, x-trace\r\n"
                "Vary: Origin, Access-Control-Request-Headers\r\n"
                "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  EXPECT_EQ(preflight_answer("*", "x-a", date, true),
            "HTTP/1.1 204 No Content\r\nDate: " + date +
                "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: x-a\r\n"
                "Vary: Access-Control-Request-Headers\r\n"
                "Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  // A refused origin must get the same bytes whether or not it asked for headers. The previous
  // test fixes those bytes, so comparing two calls is enough here.
  EXPECT_EQ(preflight_answer(std::nullopt, "x-a", date, true),
            preflight_answer(std::nullopt, std::nullopt, date, true));
}

}  // namespace
