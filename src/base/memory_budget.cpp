/*
 * Keeps a count of the bytes that leases hold against a fixed limit; it allocates nothing itself.
 * One mutex guards the totals and the queue of waiting admissions. A raise that cannot be granted
 * at once loops on a condition variable, and lower, release and the end of another wait notify all
 * waiters, because each has its own condition to check again.
 */
#include "base/memory_budget.h"

#include <algorithm>

namespace btx {
namespace {

// How often a waiting request looks whether its client is still there.
constexpr std::chrono::milliseconds kDepartureCheck{100};

class SteadyBudgetClock final : public BudgetClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  time_point until) override {
    changed.wait_until(lock, until);
  }
};

}  // namespace

BudgetClock& steady_budget_clock() {
  static SteadyBudgetClock clock;
  return clock;
}

MemoryBudget::MemoryBudget(std::int64_t limit_bytes, BudgetClock& clock)
    : limit_(limit_bytes), clock_(clock) {}

std::int64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// The caller holds the mutex and has checked the room. A lease becomes a holder with its first
// bytes.
void MemoryBudget::take(Lease& lease, std::int64_t bytes) {
  if (lease.held == 0) ++holders_;
  lease.held += bytes;
  held_ += bytes;
}

MemoryGrant MemoryBudget::raise(Lease& lease, std::int64_t bytes, std::chrono::milliseconds wait,
                                const std::function<bool()>& client_gone) {
  if (bytes <= 0) return MemoryGrant::granted;
  std::unique_lock lock(mutex_);
  // Even with every other lease empty this could not fit, so waiting would be pointless.
  if (lease.held + bytes > limit_) return MemoryGrant::no_room;
  const bool holder = lease.held > 0;
  // A holder may pass waiting admissions; a new admission must find nobody waiting, or it would
  // overtake them.
  if (fits(bytes) && (holder || (admissions_.empty() && waiting_holders_ == 0))) {
    take(lease, bytes);
    return MemoryGrant::granted;
  }

  std::list<std::uint64_t>::iterator ticket;
  if (holder) {
    // Only the lease's first waiting raise counts, so that waiting_holders_ and holders_ both
    // count leases.
    if (lease.waiting++ == 0) ++waiting_holders_;
  } else {
    // A list iterator stays valid while other tickets come and go, so this entry can be erased
    // from any position.
    ticket = admissions_.insert(admissions_.end(), next_ticket_++);
  }
  const auto deadline = clock_.now() + wait;
  MemoryGrant outcome = MemoryGrant::no_room;
  for (;;) {
    const bool turn = holder || (waiting_holders_ == 0 && admissions_.front() == *ticket);
    if (turn && fits(bytes)) {
      take(lease, bytes);
      outcome = MemoryGrant::granted;
      break;
    }
    if (holder && waiting_holders_ == holders_) break;  // every holder waits: nobody will free anything
    const auto now = clock_.now();
    if (now >= deadline) break;
    if (client_gone) {
      // Asked unlocked: a look at the client's socket for each of many waiters must not hold up the rest.
      lock.unlock();
      const bool gone = client_gone();
      lock.lock();
      if (gone) {
        outcome = MemoryGrant::client_gone;
        break;
      }
    }
    // An early wake-up does no harm: the loop checks everything again.
    clock_.wait_until(lock, changed_, std::min(deadline, now + kDepartureCheck));
  }
  if (holder) {
    if (--lease.waiting == 0) --waiting_holders_;
  } else {
    admissions_.erase(ticket);
  }
  // The next admission may be first now, or the waiting holders fewer.
  changed_.notify_all();
  return outcome;
}

bool MemoryBudget::raise_from_spare(Lease& lease, std::int64_t bytes) {
  if (bytes <= 0) return true;
  std::lock_guard lock(mutex_);
  if (lease.held == 0 || !admissions_.empty() || waiting_holders_ > 0) return false;
  // With a limit of 100 and 40 held, 10 more bytes are granted and 11 are refused.
  if (held_ + bytes > limit_ - limit_ / 2) return false;
  take(lease, bytes);
  return true;
}

void MemoryBudget::lower(Lease& lease, std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamping keeps the lease and the total from going below zero.
    bytes = std::min(bytes, lease.held);
    if (bytes <= 0) return;
    lease.held -= bytes;
    held_ -= bytes;
    if (lease.held == 0) --holders_;
  }
  changed_.notify_all();
}

void MemoryBudget::release(Lease& lease) {
  // Makes a second release do nothing, so holders_ is not lowered twice.
  if (lease.held == 0) return;
  {
    std::lock_guard lock(mutex_);
    held_ -= lease.held;
    --holders_;
    lease.held = 0;
  }
  changed_.notify_all();
}

}  // namespace btx
