// The feed's own answers: the headers every answer carries, the challenge that asks a BI tool for its
// credentials, and the error answers in the protocol's JSON form with their statuses.
//
// Unlike the array-of-arrays API, whose every answer has status 200, the feed speaks the protocol's
// statuses: the BI tools decide by them whether to ask for credentials again (401), give up on a table
// (404), or retry later (503 with Retry-After).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace btx::odata {

inline constexpr std::string_view kJsonContentType = "application/json;odata.metadata=minimal";
inline constexpr std::string_view kXmlContentType = "application/xml";
inline constexpr std::string_view kTextContentType = "text/plain;charset=utf-8";
inline constexpr std::string_view kVersionHeader = "OData-Version";
inline constexpr std::string_view kVersionValue = "4.0";
inline constexpr std::string_view kChallengeHeader = "WWW-Authenticate";
inline constexpr std::string_view kChallengeValue = "Basic realm=\"btxgate\", charset=\"UTF-8\"";

// Why a feed request failed, each with its status.
enum class Failure {
  malformed,        // 400: the request does not read (a query option's value, a property that is not there)
  unauthorized,     // 401: no credentials, or credentials the portal refused
  not_found,        // 404: no such table or path
  not_implemented,  // 501: a query option or construct the feed does not support
  portal,           // 502: the portal answered with an error, or could not be reached
  overloaded,       // 503: the service has no room for the request now
};

struct ErrorAnswer {
  int status = 0;
  std::string body;             // {"error":{"code":"...","message":"..."}}
  bool challenge = false;       // carries the WWW-Authenticate challenge
  int retry_after_seconds = 0;  // > 0: carries Retry-After
};

// The status of a failure.
int failure_status(Failure failure);

// The error answer for `failure` with `message` (any UTF-8; escaped here). An overload's Retry-After is
// `retry_after` rounded up to whole seconds, at least one.
ErrorAnswer error_answer(Failure failure, std::string_view message,
                         std::chrono::milliseconds retry_after = std::chrono::milliseconds(1000));

}  // namespace btx::odata
