/*
 * Turns a failure of a feed request into its answer's status, error code and JSON body. The status
 * and code come from one switch, which both public functions read, so the two cannot disagree.
 */
#include "odata/answers.h"

#include "json/escape.h"

namespace btx::odata {
namespace {

struct FailureFacts {
  int status;
  std::string_view code;
};

FailureFacts facts(Failure failure) {
  switch (failure) {
    case Failure::malformed:
      return {400, "BadRequest"};
    case Failure::unauthorized:
      return {401, "Unauthorized"};
    case Failure::not_found:
      return {404, "NotFound"};
    case Failure::not_implemented:
      return {501, "NotImplemented"};
    case Failure::portal:
      return {502, "BadGateway"};
    case Failure::overloaded:
      return {503, "ServiceUnavailable"};
  }
  return {500, "InternalError"};
}

}  // namespace

int failure_status(Failure failure) { return facts(failure).status; }

ErrorAnswer error_answer(Failure failure, std::string_view message, std::chrono::milliseconds retry_after) {
  const FailureFacts f = facts(failure);
  ErrorAnswer answer;
  answer.status = f.status;
  answer.body = "{\"error\":{\"code\":\"";
  answer.body += f.code;
  answer.body += "\",\"message\":\"";
  // Only the message needs escaping: the code is one of the literals above.
  json::append_minimal_escaped(message, answer.body);
  answer.body += "\"}}";
  answer.challenge = failure == Failure::unauthorized;
  if (failure == Failure::overloaded) {
    // Adding 999 before the division rounds up: 1000 ms gives 1 and 1001 ms gives 2. Zero gives 0
    // and is raised to 1, because 0 in this field means no Retry-After.
    const auto seconds = (retry_after.count() + 999) / 1000;
    answer.retry_after_seconds = static_cast<int>(seconds < 1 ? 1 : seconds);
  }
  return answer;
}

}  // namespace btx::odata
