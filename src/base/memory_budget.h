// The memory limit that running exports share.
//
// Every export holds a lease on one process-wide budget. It is admitted when its entry reservation fits
// beside what the running exports hold, and it raises its lease as its big buffers grow (a portal reply, a
// window's encoding: request_memory.h). A raise that does not fit waits for room, up to a deadline. The wait
// ends early when the client leaves, and at once when every export that holds memory is itself waiting for
// more: none of them could ever free any, so the one that closed the circle gives up. Raises of exports
// already running go before admissions; admissions are served in arrival order. Memory an export would only
// like to have (rows read ahead of their turn) is taken from spare room alone, never waited for.
//
// The clock is a parameter, so that tests drive the waits with a fake one instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace btx {

class BudgetClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~BudgetClock() = default;
  virtual time_point now() = 0;
  // Waits on `changed` until `until` at the latest; may return earlier. `lock` is held on entry and on return
  // and released while waiting.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          time_point until) = 0;
};

// The steady clock and real condition-variable waits.
BudgetClock& steady_budget_clock();

enum class MemoryGrant {
  granted,
  no_room,      // no room came within the wait, or the request could never fit, or no holder could free any
  client_gone,  // the client left while the request waited
};

class MemoryBudget {
 public:
  // What one export holds; owned by the export, changed only through the budget.
  struct Lease {
    std::int64_t held = 0;
    int waiting = 0;  // raises of this lease now waiting (several threads of one export may wait at once)
  };

  MemoryBudget(std::int64_t limit_bytes, BudgetClock& clock);

  // Raises `lease` by `bytes`, waiting up to `wait` for room. `client_gone` is asked while waiting, at least
  // every 100 ms.
  MemoryGrant raise(Lease& lease, std::int64_t bytes, std::chrono::milliseconds wait,
                    const std::function<bool()>& client_gone);

  // Raises `lease`, which already holds memory, by `bytes` at once when that leaves half of the limit free
  // (for exports to come and for what running ones must have) and nobody waits for room; false otherwise.
  // Never waits.
  bool raise_from_spare(Lease& lease, std::int64_t bytes);

  // Gives back `bytes` of what `lease` holds (at most all of it).
  void lower(Lease& lease, std::int64_t bytes);

  // Gives back everything `lease` holds.
  void release(Lease& lease);

  std::int64_t held() const;

 private:
  bool fits(std::int64_t bytes) const { return held_ + bytes <= limit_; }
  void take(Lease& lease, std::int64_t bytes);

  const std::int64_t limit_;
  BudgetClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t held_ = 0;
  int holders_ = 0;          // leases holding memory
  int waiting_holders_ = 0;  // of those, the ones waiting for more (a lease counts once however many wait)
  std::uint64_t next_ticket_ = 0;
  std::list<std::uint64_t> admissions_;  // waiting admissions, oldest first
};

}  // namespace btx
