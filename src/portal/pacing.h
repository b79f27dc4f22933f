// Pacing of REST calls by a mirror of the portal's own request bucket, shared per portal host.
//
// A portal limits each source address with a leaky bucket: every HTTP request adds 1, the bucket drains a
// fixed number per second and holds at most a burst; over it the portal refuses with QUERY_LIMIT_EXCEEDED.
// Separately each method may spend only so much execution time in a period; over it the portal refuses with
// OPERATION_TIME_LIMIT until the time it reported as `operating_reset_at`.
//
// With BTXGATE_REST_PACING=bucket every REST call of every request to one portal host passes one mirror of
// that bucket: a call goes out at once while the mirror has room below the burst (less a margin kept free),
// else it waits only until the mirror has drained enough, in the order the callers arrived. A refusal for
// the request rate marks the mirror full, waits the rate-limit pause and repeats the call; a refusal for
// operating time waits for the method's reset time (bounded) and repeats it. Every wait ends early when the
// request's client leaves. With fixed pacing `call_rest_answering_failure` makes the plain `rest_call`.
//
// Before that refusal, bucket pacing keeps each method's operating time on a portal within its budget
// (BTXGATE_OPERATING_BUDGET_S per BTXGATE_OPERATING_WINDOW_S, 10 % kept free; operating_budget.h): every
// reply's `time` object (and each command's in a batch reply) tells how much the method has spent and when
// its period ends, and a call that would not fit waits for the reset time before it goes. A batch reserves
// its commands' time before it is sent (`reserve_operating_calls`), so that it asks no more than fits.
//
// An operating-time refusal also blocks the method for every request to that portal until its reset time:
// a later call of the method waits for it (within the same bound) instead of being refused in turn.
//
// With BTXGATE_REDIS_URL set, the bucket, the method blocks and the operating-time budgets are kept in Redis
// (pacing_store.h) and shared by every instance that names the same store: the head of the line takes its
// place there, and the mirror adopts the shared level from each answer; a call reserves its time in the
// method's shared budget, and every reply's reports go there too. A call the store does not answer in time
// is paced by the mirror and this process's own budgets alone (which adopt every reply's reports all the
// same), so an export never fails or waits longer because the store is away.
//
// The logic (bucket level over time, when the next call may go, the order of the line, how long an
// operating-time wait lasts, the repeats of one call) is plain code over an injected clock, so it is tested
// without sleeping: bucket_model.h. This file joins it to the process: one bucket per portal host in a
// registry, the shared store, the settings, the metrics and the request's client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/body_writer.h"
#include "portal/bucket_model.h"

namespace btx {

// The host (and port) of a webhook or URL as portal/url.h reads it, an IPv6 literal in brackets, no port
// when it is the scheme's default; the empty text for a text that is no URL (no call is made with it). The
// key of a portal's bucket.
std::string portal_host_of(std::string_view url);

// Calls of one method on one portal counted within its operating-time budget until they are answered; given
// back when dropped.
class OperatingReservation {
 public:
  OperatingReservation() = default;
  // `shared`: the reservation's number in the shared store (pacing_store.h), 0 when it was made in this
  // process's own budget under `key`.
  OperatingReservation(std::string key, double seconds, std::int64_t calls, std::int64_t shared = 0)
      : key_(std::move(key)), seconds_(seconds), calls_(calls), shared_(shared) {}
  OperatingReservation(OperatingReservation&& other) noexcept { *this = std::move(other); }
  OperatingReservation& operator=(OperatingReservation&& other) noexcept;
  ~OperatingReservation() { release(); }

  std::int64_t calls() const { return calls_; }
  void release();

 private:
  std::string key_;
  double seconds_ = 0;
  std::int64_t calls_ = 0;
  std::int64_t shared_ = 0;
};

// Up to `wanted` calls of `method` (its query, if any, left out) on the webhook's portal that fit its
// operating-time budget now; none when none fits (or the budget is not kept: then all `wanted`, reserving
// nothing).
OperatingReservation reserve_operating_calls(std::string_view webhook, std::string_view method,
                                             std::int64_t wanted);

// `rest_call(webhook, method, query)` through the process-wide bucket of the webhook's host, with the
// process settings, whatever the pacing setting says; with a `form_body` a POST of it (batch calls, whose
// commands would make a long URL; their commands' reports of `nested_method` are read from the reply).
// Blocks while it waits.
PacedReply call_through_bucket(std::string_view webhook, std::string_view method, std::string_view query,
                               std::string_view form_body = {}, std::string_view nested_method = {});

// One REST call paced as the process paces (through the bucket with bucket pacing, else the plain call),
// for the callers that take no pause of their own, whose failure is the request's answer while nothing is
// written (call_failure.h): nullopt when the request ends with it (the answer written, or the client gone),
// else the reply body (empty when the call failed after bytes were written).
std::optional<std::string> call_rest_answering_failure(std::string_view webhook, std::string_view method,
                                                       std::string_view query, BodyWriter& w);

// Whether the process paces REST calls by the bucket.
bool bucket_pacing();

}  // namespace btx
