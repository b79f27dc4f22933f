#include "portal/reply_rate.h"

namespace btx {
namespace {

// Samples stand at least this part of a window apart: a fast reply is reported many times a second, and
// its watch keeps a few dozen samples, not thousands.
constexpr int kSamplesPerWindow = 32;

}  // namespace

void start_watching_rate(ReplyRate& rate, ReplyRate::Clock::time_point now, std::int64_t bytes) {
  rate.samples.clear();
  rate.excused = {};
  rate.samples.push_back({now, bytes});
}

void excuse_own_wait(ReplyRate& rate, ReplyRate::Clock::duration waited) { rate.excused += waited; }

bool reply_too_slow(ReplyRate& rate, ReplyRate::Clock::time_point now, std::int64_t bytes) {
  if (rate.min_bytes_per_second == 0 || rate.samples.empty()) return false;
  // The portal's time: the clock without the service's own waits.
  const ReplyRate::Clock::time_point at = now - rate.excused;
  if (at - rate.samples.back().at >= rate.window / kSamplesPerWindow) rate.samples.push_back({at, bytes});
  // The window ending now starts at or after the first sample kept.
  const ReplyRate::Clock::time_point window_start = at - rate.window;
  while (rate.samples.size() >= 2 && rate.samples[1].at <= window_start) rate.samples.pop_front();
  const ReplyRate::Sample& first = rate.samples.front();
  if (first.at > window_start) return false;  // not a whole window since the watch started
  const auto span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - first.at).count();
  return (bytes - first.bytes) * 1000 < rate.min_bytes_per_second * span_ms;
}

}  // namespace btx
