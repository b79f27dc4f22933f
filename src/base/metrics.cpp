/*
 * Keeps the process's counters and gauges in one shared Registry and turns them into exposition
 * text on request. Counts with labels live in maps that are read and changed only under the
 * registry's mutex, while single numbers are atomics changed without it. Rendering holds the mutex
 * from the first map to the last line but loads each atomic separately, so one output may mix
 * values that are moments apart. The running and waiting gauges follow object lifetimes: a
 * constructor adds one and the destructor takes it away.
 */
#include "base/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/incremental_keys.h"
#include "base/request_context.h"

namespace btx::metrics {
namespace {

// Upper bounds of the portal call latency buckets, in seconds: from a quick REST page to a slow BI window.
constexpr std::array<double, 12> kLatencyBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// buckets[i] counts the calls longer than bound i-1 and no longer than bound i. A call above the
// last bound is in no bucket, only in count and sum.
struct Histogram {
  std::array<std::int64_t, kLatencyBounds.size()> buckets{};  // not cumulative; summed when rendered
  std::int64_t count = 0;
  double sum = 0;
};

using Labels = std::pair<std::string, std::string>;

// The order matters: a reason's position is its index in Registry::waiting. Memory must stay
// first, because rendering reads index 0 as the memory gauge and the others from index 1 on.
constexpr std::array<std::string_view, 4> kWaitReasons = {wait_reason::kMemory, wait_reason::kPortalExports,
                                                          wait_reason::kPortalMemory,
                                                          wait_reason::kClientExports};

// An unknown reason gets index 0 and so counts as waiting for memory. The result is therefore a
// valid index into the waiting array for any text.
int wait_reason_index(std::string_view reason) {
  const auto found = std::find(kWaitReasons.begin(), kWaitReasons.end(), reason);
  return found == kWaitReasons.end() ? 0 : static_cast<int>(found - kWaitReasons.begin());
}

struct Registry {
  std::mutex mutex;
  std::map<Labels, std::int64_t> requests;       // (table kind, outcome)
  std::map<Labels, std::int64_t> portal_calls;   // (kind, result)
  std::map<std::string, Histogram> latency;      // kind
  // Starts empty, unlike the other maps, so a reason gets its series with its first failure.
  std::map<std::string, std::int64_t> failures;  // reason
  // Requests that gave each incremental key, by key name.
  std::map<std::string, std::int64_t> incremental_keys;
  std::atomic<std::int64_t> bytes_out{0};
  std::atomic<std::int64_t> rate_limit_waits{0};
  std::atomic<std::int64_t> pacing_store_fallbacks{0};
  std::atomic<std::int64_t> running{0};
  // The size must match kWaitReasons, whose positions index this array.
  std::array<std::atomic<std::int64_t>, 4> waiting{};  // by the index of the reason in kWaitReasons
  std::atomic<bool> stopping{false};

  Registry() {
    // Every known series from the start, so a dashboard sees zeros rather than gaps.
    for (std::string_view kind : {table_kind::kNone, table_kind::kRest, table_kind::kBi}) {
      for (const RequestOutcome ending : kRequestOutcomes) {
        requests[{std::string(kind), std::string(outcome_text(ending))}] = 0;
      }
    }
    for (std::string_view kind : {kCallRest, kCallBi}) {
      for (std::string_view result : {kResultOk, kResultError, kResultFailed}) {
        portal_calls[{std::string(kind), std::string(result)}] = 0;
      }
      // Naming the key is enough: operator[] inserts a Histogram with all its counts at zero.
      latency[std::string(kind)];
    }
    // This also fixes which keys can be counted, since count_incremental_key adds to existing
    // entries only.
    for (std::string_view key : incremental_key::kAll) incremental_keys[std::string(key)] = 0;
  }
};

// Made on first use and never destroyed, so a thread counting during exit is safe.
Registry& registry() {
  // The language runs this initialization once, even when several threads make the first call
  // together.
  static Registry* instance = new Registry;
  return *instance;
}

// A label value as the format wants it: outcome kinds use "_" for their blanks; "\", '"' and newlines are
// escaped (none occurs in the closed sets, but a reason word is the caller's).
std::string label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '_';
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Written as a backslash and an "n", because a raw newline would end the sample's line in
      // the middle of the label.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Fifteen significant digits keep a bound as it was typed: 0.05 gives "0.05" and 300 gives "300",
// without the binary rounding tail that 17 digits would show.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels must arrive already quoted and escaped, as they are copied unchanged between the
// braces. Empty labels leave the braces out.
void sample(std::string& out, const char* name, const std::string& labels, std::int64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

void count_request(std::string_view table_kind, RequestOutcome outcome) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // operator[] starts a pair that was not filled in beforehand at zero, so a new label value adds
  // a series instead of failing.
  ++r.requests[{std::string(table_kind), std::string(outcome_text(outcome))}];
}

void count_portal_call(std::string_view kind, std::string_view result, double seconds) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.portal_calls[{std::string(kind), std::string(result)}];
  Histogram& histogram = r.latency[std::string(kind)];
  // Finds the first bound that is not below the duration. A call of 0.3 s passes 0.05, 0.1 and
  // 0.25 and lands in bucket 3, the one for 0.5; a call of exactly 0.5 s lands there too.
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  // After a call of more than 300 s the index equals the array's size, so this test prevents a
  // write past the end. Such a call still shows under "+Inf", which is rendered from count.
  if (bucket < kLatencyBounds.size()) ++histogram.buckets[bucket];
  ++histogram.count;
  histogram.sum += seconds;
}

void count_portal_failure(std::string_view reason) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.failures[std::string(reason)];
}

// Relaxed order is enough because no other data is published through this counter; only its own
// total has to be right.
void add_bytes_out(std::int64_t bytes) { registry().bytes_out.fetch_add(bytes, std::memory_order_relaxed); }

void count_rate_limit_wait() { registry().rate_limit_waits.fetch_add(1, std::memory_order_relaxed); }

void count_incremental_key(std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Looks the key up instead of using operator[], which would insert an unknown name and so let
  // callers add series.
  const auto counter = r.incremental_keys.find(std::string(key));
  if (counter != r.incremental_keys.end()) ++counter->second;
}

void count_pacing_store_fallback() {
  registry().pacing_store_fallbacks.fetch_add(1, std::memory_order_relaxed);
}

RunningExport::RunningExport() { registry().running.fetch_add(1); }
RunningExport::~RunningExport() { registry().running.fetch_sub(1); }
// Keeps the index, not the text, so the destructor takes one from the same slot this constructor
// adds to, or from the slot set_reason moved to.
WaitingExport::WaitingExport(std::string_view reason) : reason_(wait_reason_index(reason)) {
  registry().waiting[reason_].fetch_add(1);
}
WaitingExport::~WaitingExport() { registry().waiting[reason_].fetch_sub(1); }

void WaitingExport::set_reason(std::string_view reason) {
  const int index = wait_reason_index(reason);
  if (index == reason_) return;
  // Adds to the new slot before leaving the old one, so a reader may briefly see this export under
  // both reasons but not under neither. reason_ is a plain int, so calls on one object must not
  // overlap.
  registry().waiting[index].fetch_add(1);
  registry().waiting[reason_].fetch_sub(1);
  reason_ = index;
}

std::int64_t exports_running() { return registry().running.load(); }
// Covers index 0 only; exports held back by a portal or client limit are asked for by their own
// reason.
std::int64_t exports_waiting() { return exports_waiting_for(wait_reason::kMemory); }
std::int64_t exports_waiting_for(std::string_view reason) {
  return registry().waiting[wait_reason_index(reason)].load();
}

void mark_stopping() { registry().stopping.store(true); }
bool stopping() { return registry().stopping.load(); }

std::string render_exposition() {
  Registry& r = registry();
  std::string out;
  // Held until the text is complete, so the functions that count into maps wait meanwhile; those
  // that touch only atomics go on.
  std::lock_guard lock(r.mutex);

  header(out, "btxgate_requests_total", "counter", "Requests served, by table kind and outcome.");
  for (const auto& [labels, value] : r.requests) {
    sample(out, "btxgate_requests_total",
           "table_kind=\"" + label_value(labels.first) + "\",outcome=\"" + label_value(labels.second) + "\"",
           value);
  }
  header(out, "btxgate_portal_calls_total", "counter", "Calls made to portals, by kind and result.");
  for (const auto& [labels, value] : r.portal_calls) {
    sample(out, "btxgate_portal_calls_total",
           "kind=\"" + label_value(labels.first) + "\",result=\"" + label_value(labels.second) + "\"", value);
  }
  header(out, "btxgate_portal_call_duration_seconds", "histogram", "How long portal calls took.");
  for (const auto& [kind, histogram] : r.latency) {
    const std::string kind_label = "kind=\"" + label_value(kind) + "\"";
    // The format wants each bucket to include all the smaller ones, so stored counts of 2, 0 and 3
    // are written as 2, 2 and 5.
    std::int64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
      cumulative += histogram.buckets[i];
      sample(out, "btxgate_portal_call_duration_seconds_bucket",
             kind_label + ",le=\"" + number(kLatencyBounds[i]) + "\"", cumulative);
    }
    // Uses count instead of the running total, which lacks the calls above the last bound.
    sample(out, "btxgate_portal_call_duration_seconds_bucket", kind_label + ",le=\"+Inf\"", histogram.count);
    // Written out by hand because sample() takes whole numbers only and the sum has fractions.
    out.append("btxgate_portal_call_duration_seconds_sum{").append(kind_label).append("} ");
    out.append(number(histogram.sum)).append("\n");
    sample(out, "btxgate_portal_call_duration_seconds_count", kind_label, histogram.count);
  }
  header(out, "btxgate_portal_failures_total", "counter",
         "Portal calls that got no reply, by the reason of the failure.");
  for (const auto& [reason, value] : r.failures) {
    sample(out, "btxgate_portal_failures_total", "reason=\"" + label_value(reason) + "\"", value);
  }
  header(out, "btxgate_response_bytes_total", "counter", "Response bytes written to clients.");
  sample(out, "btxgate_response_bytes_total", "", r.bytes_out.load());
  header(out, "btxgate_rate_limit_waits_total", "counter",
         "Waits after a rate-limit refusal or for the portal's limits.");
  sample(out, "btxgate_rate_limit_waits_total", "", r.rate_limit_waits.load());
  header(out, "btxgate_incremental_key_requests_total", "counter",
         "Requests that gave an incremental-refresh query key, by key name.");
  for (const auto& [key, value] : r.incremental_keys) {
    sample(out, "btxgate_incremental_key_requests_total", "key=\"" + label_value(key) + "\"", value);
  }
  header(out, "btxgate_pacing_store_fallbacks_total", "counter",
         "Paced calls the shared pacing store did not answer, paced by the instance alone.");
  sample(out, "btxgate_pacing_store_fallbacks_total", "", r.pacing_store_fallbacks.load());
  header(out, "btxgate_exports_running", "gauge", "Requests being served now.");
  sample(out, "btxgate_exports_running", "", r.running.load());
  header(out, "btxgate_exports_waiting", "gauge", "Exports waiting for room under the memory limit.");
  sample(out, "btxgate_exports_waiting", "", r.waiting[0].load());
  header(out, "btxgate_exports_held_back", "gauge",
         "Exports waiting because their portal or client has its most, by reason; others go meanwhile.");
  // Starts at 1 because index 0, the wait for memory, has its own gauge above.
  for (std::size_t i = 1; i < kWaitReasons.size(); ++i) {
    sample(out, "btxgate_exports_held_back", "reason=\"" + std::string(kWaitReasons[i]) + "\"",
           r.waiting[i].load());
  }
  header(out, "btxgate_stopping", "gauge", "1 once a graceful stop has begun.");
  sample(out, "btxgate_stopping", "", r.stopping.load() ? 1 : 0);
  header(out, "btxgate_build_info", "gauge", "The running version.");
  // The value is a constant 1; the information is in the version label.
  sample(out, "btxgate_build_info", std::string("version=\"") + BTXGATE_VERSION + "\"", 1);
  return out;
}

}  // namespace btx::metrics
