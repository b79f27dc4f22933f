// The words of the portal's REST replies that the service reads, spelled once.
//
// A REST reply is a JSON object. On success its payload is in `result`; on failure it holds `error` (a code)
// first and `error_description` (a text), and the error body rule (error_body.h) tells it by that first
// member. Two codes are the portal's limits: QUERY_LIMIT_EXCEEDED (the request rate) and OPERATION_TIME_LIMIT
// (a method's execution time, back at `time.operating_reset_at`). A `batch` reply keeps its commands' results
// and errors in `result.result` and `result.result_error`. Where each list method keeps its records, and
// its identifier and date fields, is the list-method table (list_methods.h).
#pragma once

#include <array>
#include <string_view>

namespace btx::reply_member {

inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kErrorDescription = "error_description";
// Of a list reply that more pages follow: the `start` of the next page.
inline constexpr std::string_view kNext = "next";
// Of the `time` object every reply ends with: when the method's operating-time budget comes back, as Unix
// seconds.
inline constexpr std::string_view kOperatingResetAt = "operating_reset_at";
// Of the same object: the seconds of execution the method has spent in its current period, and this call's.
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kOperating = "operating";
inline constexpr std::string_view kProcessing = "processing";
// Of a `batch` reply's `result`: each command's `time` object, keyed by command name.
inline constexpr std::string_view kBatchResultTime = "result_time";
// Of a `batch` reply's `result`: the commands' errors, keyed by command name.
inline constexpr std::string_view kBatchResultError = "result_error";

}  // namespace btx::reply_member

namespace btx::portal_error_code {

inline constexpr std::string_view kQueryLimitExceeded = "QUERY_LIMIT_EXCEEDED";
inline constexpr std::string_view kOperationTimeLimit = "OPERATION_TIME_LIMIT";

// The codes that refuse a call for as long as the credentials and the portal stay as they are: a scope or an
// access the webhook or the key lacks, a method or a table the portal does not have.
inline constexpr std::array<std::string_view, 5> kLastingRefusals = {
    "insufficient_scope", "ACCESS_DENIED", "ERROR_METHOD_NOT_FOUND", "NOT_FOUND", "ERROR_NOT_FOUND"};
// The codes that say the webhook's token or the BI key is not accepted.
inline constexpr std::array<std::string_view, 6> kCredentialRefusals = {
    "invalid_token", "expired_token", "NO_AUTH_FOUND", "INVALID_CREDENTIALS", "WRONG_AUTH_TYPE", "WRONG_KEY"};

}  // namespace btx::portal_error_code
