/*
 * Grants, queues and takes back shares of one byte limit. raise sends a lease that already holds
 * memory to wait_to_grow and an empty one to wait_for_admission; both loop over the same steps:
 * try to take, ask the kept memory to give way, note the reason, wait a step. The counts are
 * guarded by mutex_, which is let go while waiting and while calling client_gone or the keeper, so
 * conditions are tested again afterwards. Giving memory back notifies changed_, which wakes the
 * waiters to look again.
 */
#include "base/memory_budget.h"

#include <algorithm>
#include <limits>

#include "base/metrics.h"

namespace btx {
namespace {

// How often a waiting request looks whether its client is still there.
constexpr std::chrono::milliseconds kDepartureCheck{100};

class SteadyBudgetClock final : public BudgetClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  time_point until) override {
    // It may return early for no reason; the callers' loops test their conditions again.
    changed.wait_until(lock, until);
  }
};

// Moves a wait's count to `reason`, starting it at the wait's first step.
void count_waiting(std::optional<metrics::WaitingExport>& waiting, std::string_view reason) {
  if (waiting) {
    waiting->set_reason(reason);
  } else {
    waiting.emplace(reason);
  }
}

}  // namespace

BudgetClock& steady_budget_clock() {
  static SteadyBudgetClock clock;
  return clock;
}

MemoryBudget::MemoryBudget(std::int64_t limit_bytes, BudgetClock& clock, AdmissionLimits limits)
    : limit_(limit_bytes), limits_(limits), clock_(clock) {}

std::int64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Looks up without inserting, so a query leaves no empty entry behind. The pointer is good only
// while the lock is held and the entry stays.
const MemoryBudget::Holders* MemoryBudget::holders_of(const std::unordered_map<std::string, Holders>& all,
                                                      const std::string& key) const {
  const auto found = all.find(key);
  return found == all.end() ? nullptr : &found->second;
}

// A portal with no entry holds 0, and filling the share exactly is allowed: with a share of 1000
// and 600 held, 400 fits and 401 does not.
bool MemoryBudget::fits_share(const Lease& lease, std::int64_t bytes) const {
  if (limits_.portal_memory_bytes <= 0) return true;
  const Holders* portal = holders_of(portals_, lease.keys.portal);
  return (portal != nullptr ? portal->held : 0) + bytes <= limits_.portal_memory_bytes;
}

// The order of the tests decides which reason is reported when several caps hold the admission
// back.
std::optional<std::string_view> MemoryBudget::held_back_for(const Lease& lease, std::int64_t bytes) const {
  if (const Holders* portal = holders_of(portals_, lease.keys.portal)) {
    if (limits_.exports_per_portal > 0 && portal->leases >= limits_.exports_per_portal) {
      return metrics::wait_reason::kPortalExports;
    }
    // The portal's running exports grow before another of its exports starts.
    if (portal->waiting > 0) return metrics::wait_reason::kPortalMemory;
  }
  if (!fits_share(lease, bytes)) return metrics::wait_reason::kPortalMemory;
  if (limits_.exports_per_client > 0) {
    const Holders* client = holders_of(clients_, lease.keys.client);
    if (client != nullptr && client->leases >= limits_.exports_per_client) {
      return metrics::wait_reason::kClientExports;
    }
  }
  return std::nullopt;
}

// Growth that is stuck on its own portal's share is left out; otherwise one full portal would stop
// admissions for all the others.
bool MemoryBudget::growth_waits_for_room() const {
  return std::any_of(growth_waits_.begin(), growth_waits_.end(),
                     [this](const GrowthWait& w) { return fits_share(*w.lease, w.bytes); });
}

// A holder that is not waiting may still finish and free memory. So may a waiter that fits the
// share: it waits only for the common limit, which other portals can free.
bool MemoryBudget::portal_cannot_free(const std::string& portal) const {
  const Holders* holders = holders_of(portals_, portal);
  if (holders == nullptr || holders->waiting < holders->leases) return false;
  return std::none_of(growth_waits_.begin(), growth_waits_.end(), [&](const GrowthWait& w) {
    return w.lease->keys.portal == portal && fits_share(*w.lease, w.bytes);
  });
}

// Room is deliberately not tested here: an admission too big for the present room keeps its turn,
// so smaller ones cannot keep overtaking it.
std::optional<FairQueue::Ticket> MemoryBudget::next_admission() const {
  if (growth_waits_for_room()) return std::nullopt;
  return admission_order_.next([this](FairQueue::Ticket ticket) {
    const AdmissionWait& admission = admissions_.at(ticket);
    return !held_back_for(*admission.lease, admission.bytes);
  });
}

// The lease counts as a holder from its first bytes, so the zero test must come before `held` is
// raised. Callers check the fit beforehand under the same lock.
void MemoryBudget::take(Lease& lease, std::int64_t bytes) {
  Holders& portal = portals_[lease.keys.portal];
  if (lease.held == 0) {
    ++holders_;
    ++portal.leases;
    if (limits_.exports_per_client > 0) ++clients_[lease.keys.client].leases;
  }
  lease.held += bytes;
  portal.held += bytes;
  held_ += bytes;
}

// Undoes take; `bytes` must not exceed what the lease holds. The portal's entry stays while a wait
// is counted in it, as count_wait has yet to lower that number.
void MemoryBudget::give_back(Lease& lease, std::int64_t bytes) {
  Holders& portal = portals_[lease.keys.portal];
  lease.held -= bytes;
  portal.held -= bytes;
  held_ -= bytes;
  if (lease.held > 0) return;
  --holders_;
  --portal.leases;
  if (portal.leases == 0 && portal.waiting == 0) portals_.erase(lease.keys.portal);
  if (limits_.exports_per_client > 0) {
    const auto client = clients_.find(lease.keys.client);
    if (client != clients_.end() && --client->second.leases == 0) clients_.erase(client);
  }
}

// Only a lease's first wait and the end of its last one reach the shared counts. With two threads
// waiting, `waiting` goes 0, 1, 2, 1, 0 and waiting_holders_ changes twice. Each +1 needs its -1.
void MemoryBudget::count_wait(Lease& lease, int step) {
  if (step > 0 && lease.waiting++ > 0) return;
  if (step < 0 && --lease.waiting > 0) return;
  waiting_holders_ += step;
  Holders& portal = portals_[lease.keys.portal];
  portal.waiting += step;
  if (portal.leases == 0 && portal.waiting == 0) portals_.erase(lease.keys.portal);
}

// When the deadline has passed, `outcome` keeps the caller's no_room.
bool MemoryBudget::wait_step(std::unique_lock<std::mutex>& lock, BudgetClock::time_point deadline,
                             const std::function<bool()>& client_gone, MemoryGrant& outcome) {
  const auto now = clock_.now();
  if (now >= deadline) return false;
  if (client_gone) {
    // Asked unlocked: a look at the client's socket for each of many waiters must not hold up the rest.
    lock.unlock();
    const bool gone = client_gone();
    lock.lock();
    if (gone) {
      outcome = MemoryGrant::client_gone;
      return false;
    }
  }
  // The short step also bounds the delay when a notification comes while the lock is let go above.
  // With 30 ms left to the deadline it waits 30 ms, not 100.
  clock_.wait_until(lock, changed_, std::min(deadline, now + kDepartureCheck));
  return true;
}

MemoryGrant MemoryBudget::raise(Lease& lease, std::int64_t bytes, std::chrono::milliseconds wait,
                                const std::function<bool()>& client_gone) {
  if (bytes <= 0) return MemoryGrant::granted;
  std::unique_lock lock(mutex_);
  // Tests the lease alone, as if everyone else had left: with a limit of 1000 and 700 held, a
  // raise by 400 can never fit and is refused without waiting.
  if (lease.held + bytes > limit_) {
    lease.refused_for = metrics::wait_reason::kMemory;
    return MemoryGrant::no_room;
  }
  if (limits_.portal_memory_bytes > 0 && lease.held + bytes > limits_.portal_memory_bytes) {
    lease.refused_for = metrics::wait_reason::kPortalMemory;
    return MemoryGrant::no_room;
  }
  const MemoryGrant outcome = lease.held > 0 ? wait_to_grow(lock, lease, bytes, wait, client_gone)
                                             : wait_for_admission(lock, lease, bytes, wait, client_gone);
  // The next admission may go now, or the waiting holders be fewer.
  changed_.notify_all();
  return outcome;
}

MemoryGrant MemoryBudget::wait_to_grow(std::unique_lock<std::mutex>& lock, Lease& lease, std::int64_t bytes,
                                       std::chrono::milliseconds wait,
                                       const std::function<bool()>& client_gone) {
  const auto deadline = clock_.now() + wait;
  // Entered before the first try, so that admissions and spare raises already give way to it while
  // the keeper is asked with the lock let go. A list keeps `entry` valid while other waits come
  // and go.
  const auto entry = growth_waits_.insert(growth_waits_.end(), GrowthWait{&lease, bytes});
  count_wait(lease, +1);
  std::optional<metrics::WaitingExport> waiting;
  MemoryGrant outcome = MemoryGrant::no_room;
  bool kept_asked = false;  // since the last wait step
  for (;;) {
    const bool within_share = fits_share(lease, bytes);
    if (within_share && fits(bytes)) {
      take(lease, bytes);
      outcome = MemoryGrant::granted;
      break;
    }
    if (within_share && !kept_asked) {
      kept_asked = ask_kept_memory_to_give_way(lock, bytes, limit_);
      // The lock was let go meanwhile, so the fit is tested from the start; kept_asked stops a
      // second call before the next wait.
      if (kept_asked) continue;
    }
    lease.refused_for = within_share ? metrics::wait_reason::kMemory : metrics::wait_reason::kPortalMemory;
    // This lease is already counted as waiting. With two holders, the second to wait makes it 2 ==
    // 2 and gives up; the first, then 1 of 2, waits on.
    if (waiting_holders_ == holders_) break;  // every holder waits: nobody will free anything
    if (!within_share && portal_cannot_free(lease.keys.portal)) break;  // nor will anyone of its portal
    count_waiting(waiting, lease.refused_for);
    if (!wait_step(lock, deadline, client_gone, outcome)) break;
    kept_asked = false;
  }
  growth_waits_.erase(entry);
  count_wait(lease, -1);
  return outcome;
}

// Unlike growth, an admission holds nothing others wait for, so it has no early exit when all
// holders wait: it ends by a grant, the deadline or the client leaving.
MemoryGrant MemoryBudget::wait_for_admission(std::unique_lock<std::mutex>& lock, Lease& lease,
                                             std::int64_t bytes, std::chrono::milliseconds wait,
                                             const std::function<bool()>& client_gone) {
  const auto deadline = clock_.now() + wait;
  const FairQueue::Ticket ticket = admission_order_.join(lease.keys.portal);
  // Ticket and entry are added and removed under one hold of the lock, because next_admission
  // looks up each queued ticket with `at`, which throws if it is missing.
  admissions_.emplace(ticket, AdmissionWait{&lease, bytes});
  std::optional<metrics::WaitingExport> waiting;
  MemoryGrant outcome = MemoryGrant::no_room;
  bool kept_asked = false;  // since the last wait step
  for (;;) {
    const bool its_turn = next_admission() == ticket;
    if (its_turn && fits(bytes)) {
      take(lease, bytes);
      outcome = MemoryGrant::granted;
      break;
    }
    if (its_turn && !kept_asked) {
      kept_asked = ask_kept_memory_to_give_way(lock, bytes, limit_);
      if (kept_asked) continue;
    }
    lease.refused_for = held_back_for(lease, bytes).value_or(metrics::wait_reason::kMemory);
    count_waiting(waiting, lease.refused_for);
    if (!wait_step(lock, deadline, client_gone, outcome)) break;
    kept_asked = false;
  }
  admissions_.erase(ticket);
  if (outcome == MemoryGrant::granted) {
    admission_order_.served(ticket);
  } else {
    admission_order_.leave(ticket);
  }
  return outcome;
}

bool MemoryBudget::raise_from_spare(Lease& lease, std::int64_t bytes) {
  if (bytes <= 0) return true;
  std::unique_lock lock(mutex_);
  if (lease.held == 0 || growth_waits_for_room() || next_admission()) return false;
  const std::int64_t spare_line = limit_ - limit_ / 2;
  // Kept answers are there for later requests, spare room for this one's: they give way, once.
  if (held_ + bytes > spare_line && held_ - kept_ + bytes <= spare_line &&
      ask_kept_memory_to_give_way(lock, bytes, spare_line)) {
    // The lease may have been emptied, or someone may have begun to wait, while the keeper ran
    // without the lock.
    if (lease.held == 0 || growth_waits_for_room() || next_admission()) return false;
  }
  if (held_ + bytes > spare_line) return false;
  if (limits_.portal_memory_bytes > 0) {
    const Holders* portal = holders_of(portals_, lease.keys.portal);
    const std::int64_t share = limits_.portal_memory_bytes;
    if (portal == nullptr || portal->waiting > 0 || portal->held + bytes > share - share / 2) return false;
  }
  take(lease, bytes);
  return true;
}

void MemoryBudget::lower(Lease& lease, std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamping keeps the counts from going negative and lets release pass the largest number to
    // mean "all". Releasing an empty lease does nothing.
    bytes = std::min(bytes, lease.held);
    if (bytes <= 0) return;
    give_back(lease, bytes);
  }
  changed_.notify_all();
}

void MemoryBudget::release(Lease& lease) { lower(lease, std::numeric_limits<std::int64_t>::max()); }

void MemoryBudget::keep_giving_way(std::function<void(std::int64_t)> give_way) {
  std::lock_guard lock(mutex_);
  give_way_ = std::move(give_way);
}

bool MemoryBudget::ask_kept_memory_to_give_way(std::unique_lock<std::mutex>& lock, std::int64_t bytes,
                                               std::int64_t ceiling) {
  // The shortage, but no more than is kept: with a ceiling of 1000, 900 held, 300 of it kept, and
  // a raise of 250, it asks for 150.
  const std::int64_t lacking = std::min(held_ + bytes - ceiling, kept_);
  if (lacking <= 0 || !give_way_) return false;
  // A copy, because the member may be replaced once the lock is let go. It must be let go: the
  // keeper answers through stop_keeping, which takes the same mutex.
  const std::function<void(std::int64_t)> give_way = give_way_;
  lock.unlock();
  give_way(lacking);
  lock.lock();
  return true;
}

// Nothing may be kept while a raise or an admission could use the room. held_ already includes the
// kept bytes and may be past half the limit, hence the floor of 0.
std::int64_t MemoryBudget::room_to_keep_locked() const {
  if (growth_waits_for_room() || next_admission()) return 0;
  return std::max<std::int64_t>(0, limit_ - limit_ / 2 - held_);
}

// The answer may be out of date once the lock is let go, so keep tests the room again.
std::int64_t MemoryBudget::room_to_keep() const {
  std::lock_guard lock(mutex_);
  return room_to_keep_locked();
}

bool MemoryBudget::keep(std::int64_t bytes) {
  if (bytes <= 0) return true;
  std::lock_guard lock(mutex_);
  if (bytes > room_to_keep_locked()) return false;
  // Kept bytes are part of held_, so both totals must move together, here and in stop_keeping.
  kept_ += bytes;
  held_ += bytes;
  return true;
}

void MemoryBudget::stop_keeping(std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, kept_);
    if (bytes <= 0) return;
    kept_ -= bytes;
    held_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace btx
