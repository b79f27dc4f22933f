#include "portal/call_metrics.h"

#include "base/metrics.h"
#include "base/request_context.h"

namespace btx {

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

}  // namespace btx
