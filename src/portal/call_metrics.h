// Counting portal calls: the request's own count for its access-log line, and the process metrics (calls by
// kind and result, their latency, failures).
#pragma once

#include <chrono>
#include <string_view>

namespace btx {

// One portal call of `kind` (metrics::kCallRest or kCallBi) that began at `started` has ended: `ok` when a
// reply came, `portal_error` when that reply is a portal error body.
void count_portal_call(std::string_view kind, bool ok, bool portal_error,
                       std::chrono::steady_clock::time_point started);

}  // namespace btx
