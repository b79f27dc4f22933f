// The portal buckets and operating-time blocks kept in Redis, shared by every instance that names the store.
//
// Each portal host has one bucket key, holding the time (in microseconds of the Redis server's clock) at
// which its bucket will have drained empty: the generic cell rate algorithm, a leaky bucket in one number.
// A request takes its place with one script call: the script reads the server's clock, says how long the
// request must wait for the bucket to have room below its usable part (the same limits as the mirror's) and
// counts it at once, so places are handed out in the order the instances ask for them. A rate refusal
// fills the bucket; an operating-time refusal sets a key per host and method that expires when the block
// ends. Times come from one clock, the server's, so instances whose clocks disagree still agree on the
// bucket; every key expires once its bucket has drained (plus a second) or its block has ended.
//
// Each method's operating-time budget on a host (operating_budget.h) is kept in one hash per host and method:
// the seconds used and the reset time last reported, the learned cost of a call, and the reservations of
// the calls in flight on every instance, each with a deadline after which it no longer counts (an instance
// that ended without giving its reservations back holds them no longer than a window). A reservation is one
// script call that decides, as the local model does, how many calls fit and counts them at once; replies'
// reports and releases are one call each. Its times are the callers' Unix clocks, as the portal's reset
// times are; the key expires a window after the period it knows of has ended.
//
// Key names hold a hash of the normalised host (never a webhook, a token or a key) and the method's name:
// "btxgate:{HASH}:bucket", "btxgate:{HASH}:blocked:METHOD" and "btxgate:{HASH}:operating:METHOD" (the braces
// would keep one host's keys in one slot of a Redis Cluster, as a script's keys must be).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/redis_url.h"
#include "portal/bucket_model.h"
#include "portal/operating_budget.h"
#include "portal/redis_connection.h"

namespace btx {

struct PacingStoreKeys {
  std::string bucket;
  std::string method_block;
  std::string operating_budget;
};

// Calls of a method counted in its shared budget: how many, their seconds, and the reservation that gives
// them back.
struct SharedReservation {
  BudgetRoom room;
  double seconds = 0;
  std::int64_t reservation = 0;  // 0: nothing was reserved
};

// The keys of a portal host (as portal_host_of gives it) and a method (its query, if any, left out).
PacingStoreKeys pacing_store_keys(std::string_view host, std::string_view method);

class PacingStore {
 public:
  PacingStore(RedisAddress address, std::chrono::milliseconds timeout);

  // Takes a place for one request in the host's bucket, unless `honour_block` and the method is blocked
  // (then the place says how much longer); nullopt when the store did not answer.
  std::optional<SharedPlace> take_place(const PacingStoreKeys& keys, const BucketLimits& limits,
                                        bool honour_block);
  // The portal refused a request for its rate: its bucket is full.
  void mark_full(const PacingStoreKeys& keys, const BucketLimits& limits);
  // The portal refused the method for operating time for `seconds` more.
  void block_method(const PacingStoreKeys& keys, double seconds);

  // Up to `wanted` calls of the keys' method that fit its shared budget at `now` (Unix seconds), reserved;
  // nullopt when the store did not answer.
  std::optional<SharedReservation> reserve_operating(const PacingStoreKeys& keys,
                                                     const OperatingLimits& limits, double now,
                                                     std::int64_t wanted);
  // Adopts `reports` into the shared budget and gives back `reservation` (0: none); false when the store did
  // not answer.
  bool settle_operating(const PacingStoreKeys& keys, const OperatingLimits& limits, double now,
                        std::int64_t reservation, const std::vector<OperatingReport>& reports);
  // The portal refused the method for operating time: its shared budget is full until `reset_at`.
  void exhaust_operating(const PacingStoreKeys& keys, const OperatingLimits& limits,
                         std::optional<double> reset_at, double now);

  bool reachable() { return connection_.reachable(); }

 private:
  RedisConnection connection_;
};

// The process's store (BTXGATE_REDIS_URL, BTXGATE_REDIS_TIMEOUT_MS), or nullptr when none is set.
PacingStore* pacing_store();

}  // namespace btx
