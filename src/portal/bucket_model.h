// The portal's request bucket as this process mirrors it, and the rules of one paced call: plain code over
// an injected clock and injected ports, so that it is tested without sleeping (pacing.h says what pacing
// does and joins this to the process: the registry of buckets, the shared store, the metrics).
//
// The mirror counts the requests sent and drains at the portal's rate; a caller goes at once while the
// mirror has room below its usable part, else waits in the order callers arrived (`SharedBucket`). A paced
// call (`detail::paced_call`) repeats a refusal for the request rate after the rate-limit pause and one for
// operating time after the method's reset time, within a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "portal/rest_client.h"

namespace btx {

using PacingClock = std::chrono::steady_clock;
using PacingTime = PacingClock::time_point;

// Longest single sleep between two looks at the client and the line.
inline constexpr std::chrono::milliseconds kPacingWaitSlice{100};

// ---- The bucket mirror

struct BucketLimits {
  double rate = 2;     // requests drained per second
  double burst = 50;   // what the portal's bucket holds
  double usable = 45;  // what the mirror lets fill: the burst less the margin kept free
};

// The limits for a rate and a burst, keeping 10 % of the burst (rounded up, at least 1 while the burst
// allows one call) free for what the mirror cannot see: calls of other processes, clock skew, calls in
// flight.
BucketLimits bucket_limits(std::int64_t rate, std::int64_t burst);

// A leaky bucket as the portal keeps it, seen from this process. Not thread-safe; times are given.
class BucketMirror {
 public:
  explicit BucketMirror(BucketLimits limits) : limits_(limits) {}

  // The level drained to `now` (never below 0).
  double level(PacingTime now) const;
  // The earliest time at or after `now` when one more request stays within the usable part.
  PacingTime next_allowed(PacingTime now) const;
  // Counts one request sent at `now`.
  void add_request(PacingTime now);
  // The portal refused for the request rate: its bucket is full whatever the mirror thought.
  void mark_full(PacingTime now);
  // Takes the level of the shared bucket, as the shared store counted it at `now`.
  void adopt_level(PacingTime now, double level);

 private:
  BucketLimits limits_;
  double level_ = 0;
  PacingTime level_at_{};
};

// ---- First come, first served

// The order in which the callers of one portal get their turn: tickets in the order taken; a caller that
// gives up leaves the line wherever it stands.
class TicketLine {
 public:
  std::uint64_t take_ticket();
  bool is_turn(std::uint64_t ticket) const;
  void leave(std::uint64_t ticket);
  std::size_t waiting() const { return line_.size(); }

 private:
  std::deque<std::uint64_t> line_;
  std::uint64_t next_ticket_ = 0;
};

// ---- One portal's shared state

namespace detail {

// How a shared bucket reads the time and waits; the service uses the steady clock and the condition
// variable, tests a fake clock that moves forward by every wait.
struct PacingWaits {
  std::function<PacingTime()> now;
  // Waits at most `length` (woken early by a notification); the lock is held on return.
  std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, PacingClock::duration length)>
      wait;
};

// The real clock and condition-variable waits.
PacingWaits real_pacing_waits();

}  // namespace detail

namespace testing {
struct SharedBucketLevel;  // reads a bucket's level for the tests (tests/unit/support)
}  // namespace testing

// A place taken in a bucket kept outside the process and shared with other instances.
struct SharedPlace {
  PacingClock::duration wait{};  // until the call may go; zero: at once
  double level = 0;              // the shared bucket's level with this place counted, for the mirror
  // Set when the method is blocked for operating time this much longer: no place was taken.
  std::optional<std::chrono::milliseconds> method_blocked;
};

// Takes one place in the shared bucket; nullopt when the store did not answer (the mirror paces the call).
using SharedPlaceTaker = std::function<std::optional<SharedPlace>()>;

// The mirror of one portal's bucket and the line of callers waiting for it; thread-safe.
class SharedBucket {
 public:
  SharedBucket(BucketLimits limits, detail::PacingWaits waits) : bucket_(limits), waits_(std::move(waits)) {}

  enum class Turn {
    immediate,  // there was room: the call goes at once
    waited,     // the caller waited in line or for the bucket to drain
    client_left,
    method_blocked,  // the shared store says the method is blocked for operating time; no place taken
  };
  // Blocks until it is the caller's turn and the mirror has room, then counts the call; gives up its place
  // once `client_gone` answers true. With `take_shared_place`, the caller at the head of the line takes its
  // place from the shared bucket instead (waiting there for as long as the store says, still at the head)
  // and the mirror only when the store does not answer.
  Turn wait_for_turn(const std::function<bool()>& client_gone,
                     const SharedPlaceTaker& take_shared_place = {});
  // The portal refused a call for its request rate.
  void note_rate_refusal();

  bool idle_now();  // nobody waits and the mirror has drained empty

 private:
  friend struct testing::SharedBucketLevel;
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  BucketMirror bucket_;
  TicketLine line_;
  detail::PacingWaits waits_;
};

// ---- Operating time

// The value of `"operating_reset_at":` in the last 4 KiB of `reply` (the portal writes `time` last), or
// nullopt. A scan instead of a decode, so that pages are not decoded twice.
std::optional<double> operating_reset_at_in_reply(std::string_view reply);

// How long to wait for a method's operating-time budget: until `reset_at` (Unix seconds) when known, at
// least 1 s; 60 s when unknown. nullopt when the wait would take the total waited for this call (`waited`
// before it) past `longest`: then the refusal is relayed.
std::optional<std::chrono::milliseconds> operating_time_wait(std::optional<double> reset_at, double now_unix,
                                                             std::chrono::milliseconds waited,
                                                             std::chrono::milliseconds longest);

// ---- One call

// What a paced call ended with.
struct PacedReply {
  std::string body;  // the reply as `rest_call` gave it (a refusal past the wait limit included)
  CallFailure failure = CallFailure::none;  // why the last call made failed, if it did
  bool client_left = false;  // the client left during a wait; `body` is empty and no call was made since
};

namespace detail {

// The portal side of a paced call, injectable for tests.
struct PacedCallPorts {
  std::function<RestReply()> call;  // one REST call
  // A turn in the bucket; with `honour_block`, Turn::method_blocked while the method is blocked.
  std::function<SharedBucket::Turn(bool honour_block)> wait_for_turn;
  std::function<void()> note_rate_refusal;
  // Sleeps `length` unless the client leaves first; false when it left.
  std::function<bool(std::chrono::milliseconds length)> sleep_unless_client_leaves;
  std::function<double()> now_unix;
  std::function<std::optional<double>()> last_reset_at;
  std::function<void(double)> remember_reset_at;
  std::function<void()> count_wait;
  // Until when (Unix seconds) the method is blocked for operating time, if it is.
  std::function<std::optional<double>()> blocked_until;
  // The portal refused the method for operating time until `reset_at` (Unix seconds).
  std::function<void(double reset_at)> block_method;
};

// One call through the bucket, repeated after rate and operating-time refusals. A call of a blocked method
// waits for the block's end once, then goes.
PacedReply paced_call(const PacedCallPorts& ports, std::chrono::milliseconds rate_limit_pause,
                      std::chrono::milliseconds operating_wait_max);

}  // namespace detail
}  // namespace btx
