// Counting portal calls: the request's own count for its access-log line, and the process metrics (calls by
// kind and result, their latency, failures by reason). A call that failed also gives the request its
// outcome, "portal unreachable" with the cause, unless the request already has one.
#pragma once

#include <chrono>
#include <string_view>

#include "portal/call_failure.h"

namespace btx {

// One portal call of `kind` (metrics::kCallRest or kCallBi) that began at `started` has ended with
// `failure` (`none`: a reply came; `portal_error`: that reply is a portal error body).
void count_portal_call(std::string_view kind, CallFailure failure, bool portal_error,
                       std::chrono::steady_clock::time_point started);

}  // namespace btx
