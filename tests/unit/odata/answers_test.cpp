// The feed's error answers: statuses, the protocol's error body, the challenge and Retry-After.
#include "odata/answers.h"

#include <gtest/gtest.h>

namespace btx::odata {
namespace {

// Each failure is checked for its whole answer, so a status, code or challenge that slips into a
// neighbouring case is caught. Only unauthorized carries the challenge, and only overloaded a
// wait.
TEST(ErrorAnswer, CarriesTheStatusCodeChallengeAndRetryAfterOfEachFailure) {
  struct Case {
    Failure failure;
    int status;
    const char* code;
    bool challenge;
    int retry_after;
  };
  const Case cases[] = {
      {Failure::malformed, 400, "BadRequest", false, 0},
      {Failure::unauthorized, 401, "Unauthorized", true, 0},
      {Failure::not_found, 404, "NotFound", false, 0},
      {Failure::not_implemented, 501, "NotImplemented", false, 0},
      {Failure::portal, 502, "BadGateway", false, 0},
      {Failure::overloaded, 503, "ServiceUnavailable", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The same wait is passed for every failure. 2001 ms becomes 3 seconds, which shows that it is
    // rounded up to whole seconds, not down.
    const ErrorAnswer answer = error_answer(c.failure, "m", std::chrono::milliseconds(2001));
    EXPECT_EQ(answer.status, c.status);
    // The status can also be asked for alone, and must agree with the one in the full answer.
    EXPECT_EQ(failure_status(c.failure), c.status);
    EXPECT_EQ(answer.body, std::string("{\"error\":{\"code\":\"") + c.code + "\",\"message\":\"m\"}}");
    EXPECT_EQ(answer.challenge, c.challenge);
    EXPECT_EQ(answer.retry_after_seconds, c.retry_after);
  }
}

TEST(ErrorAnswer, EscapesTheMessageAndWaitsAtLeastASecond) {
  const ErrorAnswer answer =
      error_answer(Failure::overloaded, "Нет \"места\"\n\\", std::chrono::milliseconds(0));
  // Quotes, the line break and the backslash are escaped, while Cyrillic letters stay as UTF-8.
  EXPECT_EQ(answer.body,
            "{\"error\":{\"code\":\"ServiceUnavailable\",\"message\":\"Нет \\\"места\\\"\\n\\\\\"}}");
  EXPECT_EQ(answer.retry_after_seconds, 1);
}

TEST(Challenge, AsksForBasicCredentialsInUtf8) {
  EXPECT_EQ(kChallengeValue, "Basic realm=\"btxgate\", charset=\"UTF-8\"");
}

}  // namespace
}  // namespace btx::odata
