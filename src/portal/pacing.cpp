#include "portal/pacing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

#include "base/metrics.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "base/text.h"
#include "json/decode.h"
#include "portal/error_body.h"
#include "portal/http_client.h"
#include "portal/pacing_store.h"
#include "portal/rest_client.h"
#include "portal/url.h"

namespace btx {
namespace {

constexpr std::string_view kReplyErrorMember = "error";
// Longest single sleep between two looks at the client and the line.
constexpr std::chrono::milliseconds kWaitSlice{100};
// An operating-time refusal whose reset time is unknown waits this long; one whose reset time has passed
// by our clock waits at least the shortest.
constexpr std::chrono::milliseconds kUnknownResetWait{60000};
constexpr std::chrono::milliseconds kShortestOperatingWait{1000};
// How far from the end of a reply the `time` object is looked for.
constexpr std::size_t kTimeTailBytes = 4096;
// Buckets of portals no longer used are dropped once the registry holds this many.
constexpr std::size_t kRegistryTidySize = 256;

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

PacingWaits real_pacing_waits() {
  return {[] { return PacingClock::now(); },
          [](std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
             PacingClock::duration length) { changed.wait_for(lock, length); }};
}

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
    PacingClock::duration wait = kWaitSlice;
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
      wait = std::min<PacingClock::duration>(allowed - now, kWaitSlice);
    }
    waited = true;
    waits_.wait(turn_changed_, lock, wait);
  }
}

void SharedBucket::note_rate_refusal() {
  std::lock_guard lock(mutex_);
  bucket_.mark_full(waits_.now());
}

double SharedBucket::level_now() {
  std::lock_guard lock(mutex_);
  return bucket_.level(waits_.now());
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
  key.append(kOperatingResetAtMember).append("\":");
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
  std::chrono::milliseconds wait = kUnknownResetWait;
  if (reset_at) {
    // Capped before the conversion: a reset time years ahead must not overflow the count.
    const double seconds = std::min(*reset_at - now_unix, 86400.0 * 366);
    wait = std::max(kShortestOperatingWait,
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000))));
  }
  if (waited + wait > longest) return std::nullopt;
  return wait;
}

// ---- Reply classes

PortalRefusal portal_refusal(std::string_view reply) {
  if (!is_portal_error_body(reply)) return PortalRefusal::none;
  const std::optional<json::Value> decoded = json::decode(reply);
  const json::Value* code = decoded && decoded->is_object() ? decoded->find(kReplyErrorMember) : nullptr;
  if (code == nullptr || !code->is_text()) return PortalRefusal::none;
  if (code->text() == kQueryLimitExceededError) return PortalRefusal::request_rate;
  if (code->text() == kOperationTimeLimitError) return PortalRefusal::operating_time;
  return PortalRefusal::none;
}

std::string portal_host_of(std::string_view url) {
  const std::optional<portal::Url> read = portal::read_url(url);
  if (!read) return {};
  std::string key = portal::host_in_url_form(*read);
  if (!read->default_port) key.append(":").append(std::to_string(read->port));
  return key;
}

// ---- Calls

PacedReply paced_call(const PacedCallPorts& ports, std::chrono::milliseconds rate_limit_pause,
                      std::chrono::milliseconds operating_wait_max) {
  std::chrono::milliseconds operating_waited{0};
  // A block is waited for once: after that wait, or after a refusal of this call, the call goes.
  bool honour_block = true;
  for (;;) {
    const SharedBucket::Turn turn = ports.wait_for_turn(honour_block);
    if (turn == SharedBucket::Turn::client_left) return {std::string(), true};
    if (turn == SharedBucket::Turn::method_blocked) {
      honour_block = false;
      // A block too long to wait for lets the call go: its refusal is relayed as any other.
      const std::optional<std::chrono::milliseconds> wait =
          operating_time_wait(ports.blocked_until(), ports.now_unix(), operating_waited, operating_wait_max);
      if (!wait) continue;
      operating_waited += *wait;
      ports.count_wait();
      if (!ports.sleep_unless_client_leaves(*wait)) return {std::string(), true};
      continue;
    }
    if (turn == SharedBucket::Turn::waited) ports.count_wait();

    std::string reply = ports.call();
    const std::optional<double> reset_at = operating_reset_at_in_reply(reply);
    if (reset_at) ports.remember_reset_at(*reset_at);

    switch (portal_refusal(reply)) {
      case PortalRefusal::none:
        return {std::move(reply), false};
      case PortalRefusal::request_rate:
        ports.note_rate_refusal();
        ports.count_wait();
        if (!ports.sleep_unless_client_leaves(rate_limit_pause)) return {std::string(), true};
        break;
      case PortalRefusal::operating_time: {
        const std::optional<double> known_reset_at = reset_at ? reset_at : ports.last_reset_at();
        if (known_reset_at) ports.block_method(*known_reset_at);
        honour_block = false;
        const std::optional<std::chrono::milliseconds> wait =
            operating_time_wait(known_reset_at, ports.now_unix(), operating_waited, operating_wait_max);
        if (!wait) return {std::move(reply), false};
        operating_waited += *wait;
        ports.count_wait();
        if (!ports.sleep_unless_client_leaves(*wait)) return {std::string(), true};
        break;
      }
    }
  }
}

namespace {

// The process-wide buckets and operating-time reset times, by portal host.
class PacingRegistry {
 public:
  std::shared_ptr<SharedBucket> bucket_for(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(host);
    if (found != buckets_.end()) return found->second;
    if (buckets_.size() >= kRegistryTidySize) tidy();
    const Settings& s = settings();
    auto bucket =
        std::make_shared<SharedBucket>(bucket_limits(s.portal_rate, s.portal_burst), real_pacing_waits());
    buckets_.emplace(host, bucket);
    return bucket;
  }

  std::optional<double> reset_at(const std::string& host, std::string_view method) {
    std::lock_guard lock(mutex_);
    const auto found = reset_at_.find(key(host, method));
    if (found == reset_at_.end()) return std::nullopt;
    return found->second;
  }

  void remember_reset_at(const std::string& host, std::string_view method, double value) {
    std::lock_guard lock(mutex_);
    if (reset_at_.size() >= kRegistryTidySize * 32) reset_at_.clear();
    reset_at_[key(host, method)] = value;
  }

  std::optional<double> blocked_until(const std::string& host, std::string_view method) {
    std::lock_guard lock(mutex_);
    const auto found = blocked_until_.find(key(host, method));
    if (found == blocked_until_.end()) return std::nullopt;
    return found->second;
  }

  void block_method(const std::string& host, std::string_view method, double until) {
    std::lock_guard lock(mutex_);
    if (blocked_until_.size() >= kRegistryTidySize * 32) blocked_until_.clear();
    double& known = blocked_until_[key(host, method)];
    known = std::max(known, until);
  }

 private:
  static std::string key(const std::string& host, std::string_view method) {
    std::string k(host);
    k.push_back(' ');
    k.append(method.substr(0, method.find('?')));
    return k;
  }

  // Drops the buckets nobody holds whose mirror has drained: forgetting them loses nothing.
  void tidy() {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (it->second.use_count() == 1 && it->second->idle_now()) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedBucket>> buckets_;
  std::map<std::string, double> reset_at_;
  std::map<std::string, double> blocked_until_;  // Unix seconds
};

PacingRegistry& registry() {
  static PacingRegistry instance;
  return instance;
}

bool sleep_unless_client_leaves(std::chrono::milliseconds length, const std::function<bool()>& client_gone) {
  const auto end = PacingClock::now() + length;
  for (;;) {
    if (client_gone()) return false;
    const auto now = PacingClock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<PacingClock::duration>(kWaitSlice, end - now));
  }
}

double now_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool bucket_pacing() { return settings().rest_pacing == RestPacing::bucket; }

PacedReply call_rest_paced(std::string_view webhook, std::string_view method, std::string_view query,
                           const PacedCallOptions& options) {
  const std::string host = portal_host_of(webhook);
  const std::shared_ptr<SharedBucket> bucket = registry().bucket_for(host);
  const std::function<bool()> client_gone = [] { return client_gone_now(); };
  const Settings& s = settings();
  PacingStore* const store = pacing_store();
  const BucketLimits limits = bucket_limits(s.portal_rate, s.portal_burst);
  const PacingStoreKeys keys = store != nullptr ? pacing_store_keys(host, method) : PacingStoreKeys{};
  const auto take_shared_place = [&](bool honour_block) -> std::optional<SharedPlace> {
    std::optional<SharedPlace> place = store->take_place(keys, limits, honour_block);
    if (!place) {
      metrics::count_pacing_store_fallback();
      return std::nullopt;
    }
    if (place->method_blocked) {
      registry().block_method(host, method,
                              now_unix() + static_cast<double>(place->method_blocked->count()) / 1000);
    }
    return place;
  };
  const PacedCallPorts ports{
      [&] {
        if (!options.form_body.empty()) {
          return rest_post_call(webhook, method, query, options.form_body, options.failure);
        }
        return rest_call(webhook, method, query, options.failure);
      },
      [&](bool honour_block) {
        if (honour_block) {
          const std::optional<double> until = registry().blocked_until(host, method);
          if (until && *until > now_unix()) return SharedBucket::Turn::method_blocked;
        }
        if (store == nullptr) return bucket->wait_for_turn(client_gone);
        return bucket->wait_for_turn(client_gone, [&] { return take_shared_place(honour_block); });
      },
      [&] {
        bucket->note_rate_refusal();
        if (store != nullptr) store->mark_full(keys, limits);
      },
      [&](std::chrono::milliseconds length) { return sleep_unless_client_leaves(length, client_gone); },
      [] { return now_unix(); },
      [&] { return registry().reset_at(host, method); },
      [&](double value) { registry().remember_reset_at(host, method, value); },
      [] { ++current_request_stats().rate_limit_waits; },
      [&] { return registry().blocked_until(host, method); },
      [&](double reset_at) {
        registry().block_method(host, method, reset_at);
        if (store != nullptr) store->block_method(keys, reset_at - now_unix());
      },
  };
  return paced_call(ports, s.rate_limit_pause, s.operating_wait_max);
}

std::string rest_call_paced(std::string_view webhook, std::string_view method, std::string_view query,
                            CallFailure* failure) {
  if (!bucket_pacing()) return rest_call(webhook, method, query, failure);
  return call_rest_paced(webhook, method, query, {.form_body = {}, .failure = failure}).reply;
}

std::optional<std::string> rest_call_paced_or_answer(std::string_view webhook, std::string_view method,
                                                     std::string_view query, BodyWriter& w) {
  CallFailure failure = CallFailure::none;
  std::string reply = rest_call_paced(webhook, method, query, &failure);
  if (answer_failed_call_if_nothing_written(w, failure)) return std::nullopt;
  return reply;
}

}  // namespace btx
