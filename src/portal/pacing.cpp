/*
 * Sends REST calls to a portal at a pace the portal accepts, keeping a request bucket per host and
 * an operating-time budget per method. A call through `call_through_bucket` first waits for room
 * in the method's budget and reserves its expected seconds, then `paced_call` drives it through
 * the bucket by way of callbacks, and each reply's reports update the budgets before the
 * reservation is given back. State shared by request threads sits in one registry behind a mutex,
 * which is not held while a thread sleeps, waits its turn or talks to the shared store. Where a
 * shared store is configured, it is asked first for reservations, and the registry's own budgets
 * take over when it does not answer.
 */
#include "portal/pacing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "base/text.h"
#include "portal/call_failure.h"
#include "portal/http_client.h"
#include "portal/operating_budget.h"
#include "portal/pacing_store.h"
#include "portal/rest_client.h"
#include "portal/url.h"

namespace btx {
namespace {

// Buckets of portals no longer used are dropped once the registry holds this many.
constexpr std::size_t kRegistryTidySize = 256;

}  // namespace

// ---- The bucket key

std::string portal_host_of(std::string_view url) {
  const std::optional<Url> read = read_url(url);
  if (!read) return {};
  std::string key = host_in_url_form(*read);
  // A port other than the default is part of the key, so `host:8443` and `host` get separate
  // buckets and budgets.
  if (!read->default_port) key.append(":").append(std::to_string(read->port));
  return key;
}

namespace {

// The process-wide buckets and operating-time reset times, by portal host.
class PacingRegistry {
 public:
  // Lookup and creation happen under one lock, so two first callers of a host get the same bucket.
  // The rate and burst are read from the settings at creation and stay with the bucket.
  std::shared_ptr<SharedBucket> bucket_for(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(host);
    if (found != buckets_.end()) return found->second;
    // The size is a trigger, not a cap: when all the buckets are held or still draining, `tidy`
    // drops none and the map grows past 256.
    if (buckets_.size() >= kRegistryTidySize) tidy();
    const Settings& s = settings();
    auto bucket = std::make_shared<SharedBucket>(bucket_limits(s.portal_rate, s.portal_burst),
                                                 detail::real_pacing_waits());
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
    // At 8192 entries (256 * 32) the whole map is emptied. A method then has no known reset time
    // until one is remembered again.
    if (reset_at_.size() >= kRegistryTidySize * 32) reset_at_.clear();
    reset_at_[key(host, method)] = value;
  }

  std::optional<double> blocked_until(const std::string& host, std::string_view method) {
    std::lock_guard lock(mutex_);
    const auto found = blocked_until_.find(key(host, method));
    if (found == blocked_until_.end()) return std::nullopt;
    return found->second;
  }

  // ---- Operating-time budgets, by `key(host, method)`

  // Reserves as many of `wanted` calls as fit now; `seconds` is what was reserved.
  BudgetRoom reserve(const std::string& budget_key, const OperatingLimits& limits, double now,
                     std::int64_t wanted, double& seconds) {
    // The room is computed and reserved under one lock. Otherwise two threads could both see the
    // last free seconds and both take them: with 432 s usable, 428 s spent and calls of 4 s, one
    // call fits, not two.
    std::lock_guard lock(mutex_);
    if (budgets_.size() >= kRegistryTidySize * 32) {
      // Budgets with calls in flight stay, because `release` still has to subtract from them. A
      // dropped method starts again with nothing spent and an unknown cost until a reply reports.
      std::erase_if(budgets_, [](const auto& entry) { return entry.second.reserved <= 0; });
    }
    MethodBudget& budget = budgets_[budget_key];
    const BudgetRoom room = budget_room(budget, limits, now, wanted);
    seconds = room.calls > 0 ? reserve_calls(budget, room.calls) : 0;
    return room;
  }

  void release(const std::string& budget_key, double seconds) {
    std::lock_guard lock(mutex_);
    const auto found = budgets_.find(budget_key);
    if (found != budgets_.end()) release_calls(found->second, seconds);
  }

  void adopt(const std::string& budget_key, const OperatingReport& report, double now) {
    std::lock_guard lock(mutex_);
    adopt_report(budgets_[budget_key], report, now);
  }

  void exhaust(const std::string& budget_key, const OperatingLimits& limits, std::optional<double> reset_at,
               double now) {
    std::lock_guard lock(mutex_);
    mark_exhausted(budgets_[budget_key], limits, reset_at, now);
  }

  // The query is cut off, so `crm.deal.list?start=50` and `crm.deal.list` share one entry; without
  // a `?`, `find` gives `npos` and the whole name is kept.
  static std::string key(const std::string& host, std::string_view method) {
    std::string k(host);
    k.push_back(' ');
    k.append(method.substr(0, method.find('?')));
    return k;
  }

  void block_method(const std::string& host, std::string_view method, double until) {
    std::lock_guard lock(mutex_);
    if (blocked_until_.size() >= kRegistryTidySize * 32) blocked_until_.clear();
    double& known = blocked_until_[key(host, method)];
    // A block is extended but not shortened, so a late refusal naming an earlier time cannot free
    // the method too soon. A new entry starts at 0, and the first time given wins.
    known = std::max(known, until);
  }

 private:
  // Drops the buckets nobody holds whose mirror has drained: forgetting them loses nothing.
  void tidy() {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      // A count of 1 means the registry holds the last reference. It cannot rise meanwhile, since
      // `bucket_for` hands out copies under the same mutex the caller of `tidy` holds.
      if (it->second.use_count() == 1 && it->second->idle_now()) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Guards the four maps below. A bucket is used outside this lock, through the shared pointer its
  // caller holds.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedBucket>> buckets_;
  std::map<std::string, double> reset_at_;
  std::map<std::string, double> blocked_until_;  // Unix seconds
  std::map<std::string, MethodBudget> budgets_;
};

PacingRegistry& registry() {
  static PacingRegistry instance;
  return instance;
}

// Sleeps in slices of at most `kPacingWaitSlice`, so that a departed client is noticed within
// about one slice. The client is checked before the time, so even a wait of zero length returns
// false when the client has left.
bool sleep_unless_client_leaves(std::chrono::milliseconds length, const std::function<bool()>& client_gone) {
  const auto end = PacingClock::now() + length;
  for (;;) {
    if (client_gone()) return false;
    const auto now = PacingClock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<PacingClock::duration>(kPacingWaitSlice, end - now));
  }
}

// The system clock, because the portal names its reset times in Unix seconds; the lengths of waits
// are measured on `PacingClock` instead.
double now_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

OperatingLimits process_operating_limits() {
  const Settings& s = settings();
  return operating_limits(s.operating_budget_s, s.operating_window_s);
}

// Calls reserved in a method's budget: the shared one when the store answers, else this process's own.
struct BudgetReservation {
  BudgetRoom room;
  double seconds = 0;
  std::int64_t shared = 0;  // the reservation's number in the store; 0: reserved in the registry
};

BudgetReservation reserve_in_budget(const std::string& host, std::string_view method,
                                    const OperatingLimits& limits, double now, std::int64_t wanted) {
  if (PacingStore* const store = pacing_store()) {
    const std::optional<SharedReservation> shared =
        store->reserve_operating(pacing_store_keys(host, method), limits, now, wanted);
    // An answer that no call fits is still an answer: this process's own budget is consulted just
    // when the store gives none.
    if (shared) return {shared->room, shared->seconds, shared->reservation};
    metrics::count_pacing_store_fallback();
  }
  BudgetReservation reserved;
  reserved.room =
      registry().reserve(PacingRegistry::key(host, method), limits, now, wanted, reserved.seconds);
  return reserved;
}

// Gives back what `reserve_in_budget` reserved (a shared reservation the store does not hear of lapses).
void give_back_to_budget(const std::string& host, std::string_view method,
                         const BudgetReservation& reserved) {
  if (reserved.shared > 0) {
    if (PacingStore* const store = pacing_store()) {
      // Settling with no reports removes the reservation and leaves the spent seconds and the cost
      // as they are.
      store->settle_operating(pacing_store_keys(host, method), process_operating_limits(), now_unix(),
                              reserved.shared, {});
    }
  } else if (reserved.seconds > 0) {
    registry().release(PacingRegistry::key(host, method), reserved.seconds);
  }
}

// Reports of a method received now: this process's budget adopts them, and so does the shared one.
void adopt_in_budgets(const std::string& host, std::string_view method, const OperatingLimits& limits,
                      const std::vector<OperatingReport>& reports) {
  if (reports.empty()) return;
  const double now = now_unix();
  const std::string key = PacingRegistry::key(host, method);
  // Adopted here even when a store is in use, so that this process's budget is up to date if the
  // store stops answering.
  for (const OperatingReport& report : reports) registry().adopt(key, report, now);
  if (PacingStore* const store = pacing_store()) {
    // Reservation 0 gives nothing back: the call's own reservation is returned separately, by
    // `give_back_to_budget`. Until then its time counts both as spent and as reserved, which errs
    // towards waiting.
    if (!store->settle_operating(pacing_store_keys(host, method), limits, now, 0, reports)) {
      metrics::count_pacing_store_fallback();
    }
  }
}

// Waits until one call of the method fits its operating-time budget and reserves it. A wait that would end
// past the longest operating-time wait is not taken: the call goes, and the portal's answer decides. False
// when the client left.
bool wait_for_operating_room(const std::string& host, std::string_view method, const OperatingLimits& limits,
                             const std::function<bool()>& client_gone, BudgetReservation& reserved) {
  const auto longest = settings().operating_wait_max;
  // Set once before the loop, so the bound covers all the waits together and not each one.
  const auto give_up_at = PacingClock::now() + longest;
  bool counted = false;
  for (;;) {
    const double now = now_unix();
    reserved = reserve_in_budget(host, method, limits, now, 1);
    if (reserved.room.calls > 0) return true;
    const auto wait = std::chrono::duration_cast<PacingClock::duration>(
        std::chrono::duration<double>(std::max(0.0, reserved.room.look_again_at - now)));
    // True here comes without a reservation: `seconds` and `shared` are 0, so giving it back later
    // does nothing. With a longest wait of 60 s and a reset 90 s away, the call goes at once
    // instead of sleeping 60 s in vain.
    if (PacingClock::now() + wait > give_up_at) return true;
    // Counted once per call, however many times the loop sleeps.
    if (!counted) ++current_request_stats().rate_limit_waits;
    counted = true;
    // Rounded up to at least 1 ms, so that a wait of zero or a fraction does not spin. After the
    // sleep the budget is asked again, since other calls may have taken the room.
    if (!sleep_unless_client_leaves(
            std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(wait)),
            client_gone)) {
      return false;
    }
  }
}

}  // namespace

OperatingReservation& OperatingReservation::operator=(OperatingReservation&& other) noexcept {
  if (this != &other) {
    // What this object already holds is given back before it is overwritten; otherwise those
    // seconds would stay reserved.
    release();
    key_ = std::move(other.key_);
    seconds_ = other.seconds_;
    calls_ = other.calls_;
    shared_ = other.shared_;
    // Zeroing the source keeps its destructor from giving the same reservation back a second time.
    other.seconds_ = 0;
    other.calls_ = 0;
    other.shared_ = 0;
  }
  return *this;
}

// `key_` is a store key when `shared_` is set and a registry key otherwise, so the branch must
// match how the reservation was made. Both amounts are zeroed at the end, which makes a second
// call harmless; `calls_` is kept, so `calls()` still answers afterwards.
void OperatingReservation::release() {
  if (shared_ > 0) {
    if (PacingStore* const store = pacing_store()) {
      store->settle_operating({.bucket = {}, .method_block = {}, .operating_budget = key_},
                              process_operating_limits(), now_unix(), shared_, {});
    }
  } else if (seconds_ > 0) {
    registry().release(key_, seconds_);
  }
  seconds_ = 0;
  shared_ = 0;
}

// Does not wait: it returns what fits now, possibly fewer calls than wanted. With 432 s usable,
// 400 s spent, nothing in flight and 4 s a call, 50 wanted calls become 8.
OperatingReservation reserve_operating_calls(std::string_view webhook, std::string_view method,
                                             std::int64_t wanted) {
  const OperatingLimits limits = process_operating_limits();
  if (limits.budget <= 0 || wanted <= 0) return {{}, 0, wanted};
  const std::string host = portal_host_of(webhook);
  const BudgetReservation reserved = reserve_in_budget(host, method, limits, now_unix(), wanted);
  if (reserved.shared > 0) {
    return {pacing_store_keys(host, method).operating_budget, reserved.seconds, reserved.room.calls,
            reserved.shared};
  }
  return {PacingRegistry::key(host, method), reserved.seconds, reserved.room.calls};
}

bool bucket_pacing() { return settings().rest_pacing == RestPacing::bucket; }

PacedReply call_through_bucket(std::string_view webhook, std::string_view method, std::string_view query,
                               std::string_view form_body, std::string_view nested_method) {
  const std::string host = portal_host_of(webhook);
  const OperatingLimits operating = process_operating_limits();
  const std::string budget_key = PacingRegistry::key(host, method);
  // Holding the pointer for the whole call keeps `tidy` from dropping the bucket while this call
  // uses it.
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
    // A block set by another instance is copied into the registry, so later calls here see it
    // without asking the store. The store gives milliseconds left: 1500 becomes a block until now
    // plus 1.5 s.
    if (place->method_blocked) {
      registry().block_method(host, method,
                              now_unix() + static_cast<double>(place->method_blocked->count()) / 1000);
    }
    return place;
  };
  // The reply's own report, and its commands' of the nested method: the budgets' latest state.
  const auto adopt_reports = [&](const std::string& body) {
    if (operating.budget <= 0) return;
    if (const std::optional<OperatingReport> report = operating_report_in_reply(body)) {
      adopt_in_budgets(host, method, operating, {*report});
    }
    if (nested_method.empty()) return;
    adopt_in_budgets(host, nested_method, operating, command_reports_in_batch_reply(body));
  };
  BudgetReservation reserved;
  if (operating.budget > 0 && !wait_for_operating_room(host, method, operating, client_gone, reserved)) {
    // Nothing is reserved when the wait ends this way, so returning before `give_back` exists
    // leaks nothing.
    return {.body = {}, .failure = CallFailure::none, .client_left = true};
  }
  // Gives the reservation back on leaving the function, by return or by exception. It therefore
  // stays counted through the repeats of the call, and after the last reply's reports have been
  // adopted.
  struct GiveBack {
    const std::string& host;
    std::string_view method;
    const BudgetReservation& reserved;
    ~GiveBack() { give_back_to_budget(host, method, reserved); }
  } give_back{host, method, reserved};
  const detail::PacedCallPorts ports{
      .call =
          [&] {
            RestReply reply = !form_body.empty() ? rest_post_call(webhook, method, query, form_body)
                                                 : rest_call(webhook, method, query);
            adopt_reports(reply.body);
            return reply;
          },
      .wait_for_turn =
          [&](bool honour_block) {
            // Checked before joining the line, so that a call known to be blocked takes no place
            // in the bucket and makes no trip to the store.
            if (honour_block) {
              const std::optional<double> until = registry().blocked_until(host, method);
              if (until && *until > now_unix()) return SharedBucket::Turn::method_blocked;
            }
            if (store == nullptr) return bucket->wait_for_turn(client_gone);
            return bucket->wait_for_turn(client_gone, [&] { return take_shared_place(honour_block); });
          },
      .note_rate_refusal =
          [&] {
            bucket->note_rate_refusal();
            if (store != nullptr) store->mark_full(keys, limits);
          },
      .sleep_unless_client_leaves =
          [&](std::chrono::milliseconds length) { return sleep_unless_client_leaves(length, client_gone); },
      .now_unix = [] { return now_unix(); },
      .last_reset_at = [&] { return registry().reset_at(host, method); },
      .remember_reset_at = [&](double value) { registry().remember_reset_at(host, method, value); },
      .count_wait = [] { ++current_request_stats().rate_limit_waits; },
      .blocked_until = [&] { return registry().blocked_until(host, method); },
      .block_method =
          [&](double reset_at) {
            // The block stops calls that honour it, while the exhausted budget also makes new
            // reservations of the method, such as a batch's, find no room.
            registry().block_method(host, method, reset_at);
            registry().exhaust(budget_key, operating, reset_at, now_unix());
            if (store != nullptr) {
              // The store takes the block as seconds left, not as a Unix time, because it keeps it
              // as an expiring key; a reset time already past sets no block there.
              store->block_method(keys, reset_at - now_unix());
              if (operating.budget > 0) store->exhaust_operating(keys, operating, reset_at, now_unix());
            }
          },
  };
  return detail::paced_call(ports, s.rate_limit_pause, s.operating_wait_max);
}

std::optional<std::string> call_rest_answering_failure(std::string_view webhook, std::string_view method,
                                                       std::string_view query, BodyWriter& w) {
  RestReply reply;
  if (bucket_pacing()) {
    PacedReply paced = call_through_bucket(webhook, method, query);
    reply = {std::move(paced.body), paced.failure};
  } else {
    // The plain call goes past the buckets and budgets, and its reply is not read for reports.
    reply = rest_call(webhook, method, query);
  }
  if (answer_failed_call_if_nothing_written(w, reply.failure)) return std::nullopt;
  return std::move(reply.body);
}

}  // namespace btx
