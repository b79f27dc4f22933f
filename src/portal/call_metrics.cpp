#include "portal/call_metrics.h"

#include <chrono>

#include "base/metrics.h"
#include "base/request_context.h"
#include "portal/error_body.h"

namespace btx {
namespace {

// One call of `kind` that began at `started` has ended with `failure` (`none`: a reply came;
// `portal_error`: that reply is a portal error body).
void count_portal_call(std::string_view kind, CallFailure failure, bool portal_error,
                       std::chrono::steady_clock::time_point started) {
  ++current_request_stats().portal_calls;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool failed = failure != CallFailure::none;
  const std::string_view result = failed         ? metrics::kResultFailed
                                  : portal_error ? metrics::kResultError
                                                 : metrics::kResultOk;
  metrics::count_portal_call(kind, result, seconds);
  if (!failed) return;
  // The cause is a fixed English phrase ("connection refused"): a closed set of labels, no query value.
  metrics::count_portal_failure(call_failure_cause(failure));
  // A call given up because the client left is the client's doing; the front door says so.
  if (failure != CallFailure::client_gone) {
    set_request_outcome(outcome::portal_unreachable, call_failure_cause(failure));
  }
}

}  // namespace

portal::HttpResult counted_portal_call(std::string_view kind, const portal::HttpRequest& request,
                                       CallFailure* failure) {
  const auto started = std::chrono::steady_clock::now();
  portal::HttpResult reply = portal::http_call(request);
  count_portal_call(kind, reply.failure, is_portal_error_body(reply.body), started);
  if (failure != nullptr) *failure = reply.failure;
  if (!reply.ok()) log_failed_call(reply.failure);
  return reply;
}

}  // namespace btx
