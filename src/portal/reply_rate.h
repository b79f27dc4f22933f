// The minimum rate of a portal reply once it has begun (BTXGATE_PORTAL_MIN_RATE_BPS over any stretch of
// BTXGATE_PORTAL_MIN_RATE_WINDOW_MS).
//
// The stall limit ends a call whose portal sends nothing at all; a portal that sends a byte now and then
// would hold the call, its thread and its memory for ever. So once the reply's first byte has come, the
// bytes that came over the last window are weighed on every progress report: fewer than the minimum rate
// times the window ends the call. Before the first byte the portal may think as long as the stall limit
// lets it. Time the service spent waiting on itself (for memory to hold the reply) is no slowness of the
// portal's: it is left out of every window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace btx {

struct ReplyRate {
  using Clock = std::chrono::steady_clock;

  std::int64_t min_bytes_per_second = 0;  // 0: no minimum
  std::chrono::milliseconds window{0};
  // How many bytes had come by when, oldest first: the first is at or before the start of the window that
  // ends now, or the start of the watch when that is later. Empty until the watch starts.
  struct Sample {
    Clock::time_point at;
    std::int64_t bytes = 0;
  };
  std::deque<Sample> samples;
  // The time the service spent waiting on itself since the watch started; windows are measured without it.
  Clock::duration excused{0};
};

// Starts (or starts again) watching the rate from `now`, when `bytes` had come.
void start_watching_rate(ReplyRate& rate, ReplyRate::Clock::time_point now, std::int64_t bytes);

// Leaves `waited`, a time the service spent waiting on itself, out of every window from now on.
void excuse_own_wait(ReplyRate& rate, ReplyRate::Clock::duration waited);

// Notes that `bytes` had come by `now` and answers whether the reply has come slower than the minimum over
// a whole window (at least a window since the watch started). Never true before the watch starts.
bool reply_too_slow(ReplyRate& rate, ReplyRate::Clock::time_point now, std::int64_t bytes);

}  // namespace btx
