// Process-wide counters for the metrics listener, rendered in the Prometheus text exposition format.
//
// Every layer counts where the thing happens (the front door counts requests and bytes, the portal clients
// count calls, the exporters count rate-limit waits); counting never blocks for long and never fails. Label
// values come from closed sets (table kinds, outcome kinds, call kinds, failure reasons), never from a query
// value, so no secret and no unbounded number of series can reach the metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/request_outcome.h"

namespace btx::metrics {

// Portal call kinds and results, as labels.
inline constexpr std::string_view kCallRest = "rest";
inline constexpr std::string_view kCallBi = "bi";
inline constexpr std::string_view kResultOk = "ok";          // a reply that is not a portal error
inline constexpr std::string_view kResultError = "error";    // a portal error reply
inline constexpr std::string_view kResultFailed = "failed";  // no reply: transport failure, limits, ...

// One request ended, with its table kind and outcome kind (request_context.h).
void count_request(std::string_view table_kind, RequestOutcome outcome);

// One portal call ended after `seconds`.
void count_portal_call(std::string_view kind, std::string_view result, double seconds);

// One portal call failed without a reply, for this reason (a short fixed word such as "timeout").
void count_portal_failure(std::string_view reason);

// Response bytes written to clients.
void add_bytes_out(std::int64_t bytes);

// One wait after a rate-limit refusal or for the portal's limits.
void count_rate_limit_wait();

// One request gave this incremental key (one of `incremental_key::all`; any other name is not counted).
void count_incremental_key(std::string_view key);
// One paced call took its place from the instance's own bucket mirror because the shared pacing store
// (Redis) did not answer.
void count_pacing_store_fallback();

// Exports running now: the front door holds one for every request on a request thread.
class RunningExport {
 public:
  RunningExport();
  ~RunningExport();
  RunningExport(const RunningExport&) = delete;
  RunningExport& operator=(const RunningExport&) = delete;
};

// Exports waiting to start (for room under the memory limit): the admission step holds one while it waits.
// While any export waits, the service reports itself not ready (the admin listener's /readyz), so a load
// balancer sends new work elsewhere.
class WaitingExport {
 public:
  WaitingExport();
  ~WaitingExport();
  WaitingExport(const WaitingExport&) = delete;
  WaitingExport& operator=(const WaitingExport&) = delete;
};

std::int64_t exports_running();
std::int64_t exports_waiting();

// The service is stopping (graceful stop); shown as a gauge.
void mark_stopping();
bool stopping();

// Every metric, in the text exposition format (version 0.0.4).
std::string render_exposition();

}  // namespace btx::metrics
