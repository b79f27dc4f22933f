#include "portal/bucket_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "portal/error_body.h"
#include "portal/operating_budget.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

// How far from the end of a reply the `time` object is looked for.
constexpr std::size_t kTimeTailBytes = 4096;

PacingClock::duration seconds_as_duration(double seconds) {
  return std::chrono::duration_cast<PacingClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- The bucket mirror

BucketLimits bucket_limits(std::int64_t rate, std::int64_t burst) {
  const std::int64_t margin = burst > 1 ? (burst + 9) / 10 : 0;
  return {static_cast<double>(rate), static_cast<double>(burst), static_cast<double>(burst - margin)};
}

double BucketMirror::level(PacingTime now) const {
  if (now <= level_at_) return level_;
  const double drained = std::chrono::duration<double>(now - level_at_).count() * limits_.rate;
  return std::max(0.0, level_ - drained);
}

PacingTime BucketMirror::next_allowed(PacingTime now) const {
  const double over = level(now) + 1 - limits_.usable;
  if (over <= 0) return now;
  return now + seconds_as_duration(over / limits_.rate);
}

void BucketMirror::add_request(PacingTime now) {
  level_ = level(now) + 1;
  level_at_ = std::max(now, level_at_);
}

void BucketMirror::mark_full(PacingTime now) {
  level_ = std::max(level(now), limits_.burst);
  level_at_ = std::max(now, level_at_);
}

void BucketMirror::adopt_level(PacingTime now, double level) {
  level_ = std::max(0.0, level);
  level_at_ = std::max(now, level_at_);
}

// ---- First come, first served

std::uint64_t TicketLine::take_ticket() {
  line_.push_back(next_ticket_);
  return next_ticket_++;
}

bool TicketLine::is_turn(std::uint64_t ticket) const { return !line_.empty() && line_.front() == ticket; }

void TicketLine::leave(std::uint64_t ticket) {
  const auto place = std::find(line_.begin(), line_.end(), ticket);
  if (place != line_.end()) line_.erase(place);
}

// ---- One portal's shared state

namespace detail {

PacingWaits real_pacing_waits() {
  return {[] { return PacingClock::now(); },
          [](std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
             PacingClock::duration length) { changed.wait_for(lock, length); }};
}

}  // namespace detail

SharedBucket::Turn SharedBucket::wait_for_turn(const std::function<bool()>& client_gone,
                                               const SharedPlaceTaker& take_shared_place) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = line_.take_ticket();
  bool waited = false;
  bool store_asked = false;
  std::optional<PacingTime> shared_go;  // when the shared bucket lets this call go, once it answered
  const auto leave_line = [&] {
    line_.leave(ticket);
    turn_changed_.notify_all();
  };
  for (;;) {
    if (client_gone()) {
      leave_line();
      return Turn::client_left;
    }
    PacingClock::duration wait = kPacingWaitSlice;
    if (line_.is_turn(ticket)) {
      if (take_shared_place && !store_asked) {
        // Asked once per call, without the lock: the caller stays at the head, so nobody else takes a turn
        // meanwhile, and the others can still join the line or leave it.
        store_asked = true;
        lock.unlock();
        std::optional<SharedPlace> place;
        try {
          place = take_shared_place();
        } catch (...) {
          // The place at the head is given up with the exception, or every later call of this portal
          // would wait behind it for ever.
          lock.lock();
          leave_line();
          throw;
        }
        lock.lock();
        if (place && place->method_blocked) {
          leave_line();
          return Turn::method_blocked;
        }
        if (place) {
          const PacingTime now = waits_.now();
          bucket_.adopt_level(now, place->level);
          shared_go = now + place->wait;
        }
      }
      const PacingTime now = waits_.now();
      const PacingTime allowed = shared_go ? *shared_go : bucket_.next_allowed(now);
      if (allowed <= now) {
        if (!shared_go) bucket_.add_request(now);
        leave_line();
        return waited ? Turn::waited : Turn::immediate;
      }
      wait = std::min<PacingClock::duration>(allowed - now, kPacingWaitSlice);
    }
    waited = true;
    waits_.wait(turn_changed_, lock, wait);
  }
}

void SharedBucket::note_rate_refusal() {
  std::lock_guard lock(mutex_);
  bucket_.mark_full(waits_.now());
}

bool SharedBucket::idle_now() {
  std::lock_guard lock(mutex_);
  return line_.waiting() == 0 && bucket_.level(waits_.now()) == 0;
}

// ---- Operating time

std::optional<double> operating_reset_at_in_reply(std::string_view reply) {
  const std::size_t from = reply.size() > kTimeTailBytes ? reply.size() - kTimeTailBytes : 0;
  const std::string_view tail = reply.substr(from);
  std::string key("\"");
  key.append(reply_member::kOperatingResetAt).append("\":");
  const std::size_t at = tail.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = tail.substr(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '"')) rest.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> operating_time_wait(std::optional<double> reset_at, double now_unix,
                                                             std::chrono::milliseconds waited,
                                                             std::chrono::milliseconds longest) {
  // Capped before the conversion: a reset time years ahead must not overflow the count.
  const double seconds = std::min(operating_refusal_ends(reset_at, now_unix) - now_unix, 86400.0 * 366);
  const std::chrono::milliseconds wait(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  if (waited + wait > longest) return std::nullopt;
  return wait;
}

// ---- One call

namespace detail {

PacedReply paced_call(const PacedCallPorts& ports, std::chrono::milliseconds rate_limit_pause,
                      std::chrono::milliseconds operating_wait_max) {
  std::chrono::milliseconds operating_waited{0};
  // A block is waited for once: after that wait, or after a refusal of this call, the call goes.
  bool honour_block = true;
  for (;;) {
    const SharedBucket::Turn turn = ports.wait_for_turn(honour_block);
    if (turn == SharedBucket::Turn::client_left)
      return {.body = {}, .failure = CallFailure::none, .client_left = true};
    if (turn == SharedBucket::Turn::method_blocked) {
      honour_block = false;
      // A block too long to wait for lets the call go: its refusal is relayed as any other.
      const std::optional<std::chrono::milliseconds> wait =
          operating_time_wait(ports.blocked_until(), ports.now_unix(), operating_waited, operating_wait_max);
      if (!wait) continue;
      operating_waited += *wait;
      ports.count_wait();
      if (!ports.sleep_unless_client_leaves(*wait))
        return {.body = {}, .failure = CallFailure::none, .client_left = true};
      continue;
    }
    if (turn == SharedBucket::Turn::waited) ports.count_wait();

    RestReply reply = ports.call();
    const std::optional<double> reset_at = operating_reset_at_in_reply(reply.body);
    if (reset_at) ports.remember_reset_at(*reset_at);

    switch (portal_refusal(reply.body)) {
      case PortalRefusal::none:
        return {std::move(reply.body), reply.failure, false};
      case PortalRefusal::request_rate:
        ports.note_rate_refusal();
        ports.count_wait();
        if (!ports.sleep_unless_client_leaves(rate_limit_pause))
          return {.body = {}, .failure = CallFailure::none, .client_left = true};
        break;
      case PortalRefusal::operating_time: {
        const std::optional<double> known_reset_at = reset_at ? reset_at : ports.last_reset_at();
        if (known_reset_at) ports.block_method(*known_reset_at);
        honour_block = false;
        const std::optional<std::chrono::milliseconds> wait =
            operating_time_wait(known_reset_at, ports.now_unix(), operating_waited, operating_wait_max);
        if (!wait) return {std::move(reply.body), reply.failure, false};
        operating_waited += *wait;
        ports.count_wait();
        if (!ports.sleep_unless_client_leaves(*wait))
          return {.body = {}, .failure = CallFailure::none, .client_left = true};
        break;
      }
    }
  }
}

}  // namespace detail

}  // namespace btx
