#include "portal/call_metrics.h"

#include "base/metrics.h"
#include "base/request_context.h"

namespace btx {
namespace {

// The failure reason until the HTTP client tells them apart.
constexpr std::string_view kFailureTransport = "transport";

}  // namespace

void count_portal_call(std::string_view kind, bool ok, bool portal_error,
                       std::chrono::steady_clock::time_point started) {
  ++current_request_stats().portal_calls;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string_view result = !ok            ? metrics::kResultFailed
                                  : portal_error ? metrics::kResultError
                                                 : metrics::kResultOk;
  metrics::count_portal_call(kind, result, seconds);
  if (!ok) metrics::count_portal_failure(kFailureTransport);
}

}  // namespace btx
