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

// One request gave this incremental key (one of `incremental_key::kAll`; any other name is not counted).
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

// Why an export waits to start or to grow, as labels.
namespace wait_reason {
inline constexpr std::string_view kMemory = "memory";                 // no room under the kMemory limit
inline constexpr std::string_view kPortalExports = "portal_exports";  // its portal runs its most exports
inline constexpr std::string_view kPortalMemory = "portal_memory";    // its portal holds its share of it
inline constexpr std::string_view kClientExports = "client_exports";  // its client runs its most exports
}  // namespace wait_reason

// An export waiting to start or to grow: the memory budget holds one while a wait lasts, with the wait's
// reason of the moment. While any export waits for room under the memory limit, the service reports itself
// not ready (the admin listener's /readyz), so a load balancer sends new work elsewhere; an export held back
// because its portal or its client has its most does not count there, since others are admitted meanwhile.
class WaitingExport {
 public:
  explicit WaitingExport(std::string_view reason = wait_reason::kMemory);
  ~WaitingExport();
  WaitingExport(const WaitingExport&) = delete;
  WaitingExport& operator=(const WaitingExport&) = delete;

  // The wait goes on for `reason` (one of `wait_reason`).
  void set_reason(std::string_view reason);

 private:
  int reason_;
};

std::int64_t exports_running();
// Exports waiting for room under the memory limit.
std::int64_t exports_waiting();
// Exports waiting for `reason`.
std::int64_t exports_waiting_for(std::string_view reason);

// The service is stopping (graceful stop); shown as a gauge.
void mark_stopping();
bool stopping();

// Every metric, in the text exposition format (version 0.0.4).
std::string render_exposition();

}  // namespace btx::metrics
