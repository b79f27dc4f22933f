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
// Key names hold a hash of the normalised host (never a webhook, a token or a key) and the method's name:
// "btxgate:{HASH}:bucket" and "btxgate:{HASH}:blocked:METHOD" (the braces would keep one host's keys in one
// slot of a Redis Cluster, as a script's keys must be).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/redis_url.h"
#include "portal/bucket_model.h"
#include "portal/redis_connection.h"

namespace btx {

struct PacingStoreKeys {
  std::string bucket;
  std::string method_block;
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

  bool reachable() { return connection_.reachable(); }

 private:
  RedisConnection connection_;
};

// The process's store (BTXGATE_REDIS_URL, BTXGATE_REDIS_TIMEOUT_MS), or nullptr when none is set.
PacingStore* pacing_store();

}  // namespace btx
