// The memory limit that running exports share, and the places each portal and each client may take of it.
//
// Every export holds a lease on one process-wide budget. It is admitted when its entry reservation fits
// beside what the running exports hold, and it raises its lease as its big buffers grow (a portal reply, a
// window's encoding: request_memory.h). A raise that does not fit waits for room, up to a deadline. The wait
// ends early when the client leaves, and at once when every export that holds memory is itself waiting for
// more: none of them could ever free any, so the one that closed the circle gives up. Raises of exports
// already running go before admissions. Memory an export would only like to have (rows read ahead of their
// turn) is taken from spare room alone, never waited for; so is memory kept for no export (answers kept for
// later requests), which counts against the limit as an export's does.
//
// Any caller can bring a portal of their own, and one whose portal answers slowly, or not at all, would
// otherwise fill the budget with exports that never end. So every lease names its portal host and its
// client, and the budget caps what one of them takes (`AdmissionLimits`): the exports of one portal running
// at once, the memory they hold together, and the exports of one client. An export past a cap of its own
// waits as it waits for room (the same deadline, the same departure check), while the exports of other
// portals and clients are admitted. A running export whose portal holds its share waits to grow until the
// portal's other exports give some back; when every export of that portal holding memory waits so, the one
// that closed the circle gives up. Admissions go round the waiting portals in turn (fair_queue.h).
//
// The clock is a parameter, so that tests drive the waits with a fake one instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fair_queue.h"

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

// What one portal host and one client may take; 0 is no cap.
struct AdmissionLimits {
  std::int64_t exports_per_portal = 0;   // exports of one portal host holding memory at once
  std::int64_t portal_memory_bytes = 0;  // what the exports of one portal host hold together
  std::int64_t exports_per_client = 0;   // exports of one client holding memory at once
};

// Whose export a lease is: the keys the caps count by. They are compared, never logged.
struct AdmissionKeys {
  std::string portal;
  std::string client;
};

class MemoryBudget {
 public:
  // What one export holds; owned by the export, changed only through the budget.
  struct Lease {
    AdmissionKeys keys;
    std::int64_t held = 0;
    int waiting = 0;  // raises of this lease now waiting (several threads of one export may wait at once)
    // Why the last raise that got no room waited (one of metrics::wait_reason), for the line that says so.
    std::string_view refused_for;
  };

  MemoryBudget(std::int64_t limit_bytes, BudgetClock& clock, AdmissionLimits limits = {});

  // Raises `lease` by `bytes`, waiting up to `wait` for room. `client_gone` is asked while waiting, at least
  // every 100 ms.
  MemoryGrant raise(Lease& lease, std::int64_t bytes, std::chrono::milliseconds wait,
                    const std::function<bool()>& client_gone);

  // Raises `lease`, which already holds memory, by `bytes` at once when that leaves half of the limit free
  // (for exports to come and for what running ones must have), and half of its portal's share, and nobody
  // waits for room; false otherwise. Kept memory that stands in the way is asked to give way first. Never
  // waits for room.
  bool raise_from_spare(Lease& lease, std::int64_t bytes);

  // Gives back `bytes` of what `lease` holds (at most all of it).
  void lower(Lease& lease, std::int64_t bytes);

  // Memory kept beside the exports, for no export (answers kept for later requests). It is taken from
  // spare room alone, as `raise_from_spare` takes it (half of the limit stays free, nobody waits for
  // room); it is no holder, so that exports that all wait for room still give up at once; and it gives way
  // to them: a raise that could go now but for the room it holds (its turn come, within its portal's share)
  // asks `give_way` (set once, by the keeper) to give back at least the bytes the raise lacks, through
  // `stop_keeping`; a raise that waits asks again after each wait step, as memory may be kept meanwhile.
  // A raise that could never fit asks nothing. `give_way` is called without the budget's lock held.
  void keep_giving_way(std::function<void(std::int64_t)> give_way);
  // What `keep` could take now.
  std::int64_t room_to_keep() const;
  // Takes `bytes` to keep when they fit in that room; false otherwise.
  bool keep(std::int64_t bytes);
  // Gives back `bytes` that `keep` took.
  void stop_keeping(std::int64_t bytes);

  // Gives back everything `lease` holds.
  void release(Lease& lease);

  std::int64_t held() const;

 private:
  // What the leases of one portal host, or of one client, hold together.
  struct Holders {
    int leases = 0;   // leases holding memory
    int waiting = 0;  // of those, the ones waiting for more
    std::int64_t held = 0;
  };
  // A raise of a lease that holds memory, while it waits.
  struct GrowthWait {
    const Lease* lease;
    std::int64_t bytes;
  };
  // An admission, while it waits.
  struct AdmissionWait {
    const Lease* lease;
    std::int64_t bytes;
  };

  bool fits(std::int64_t bytes) const { return held_ + bytes <= limit_; }
  std::int64_t room_to_keep_locked() const;
  // Asks the keeper, with the lock let go, to give back what a raise of `bytes` lacks under `ceiling` (the
  // limit, or the spare line) beside the kept memory; false when it lacks nothing that the kept memory
  // holds (nobody was asked). A raise asks once it could go but for room, and again after each wait: memory
  // may be kept while it is held back for its portal. A raise from spare room asks once.
  bool ask_kept_memory_to_give_way(std::unique_lock<std::mutex>& lock, std::int64_t bytes,
                                   std::int64_t ceiling);
  bool fits_share(const Lease& lease, std::int64_t bytes) const;
  // Why an admission may not go now for a cap of its portal or client; nullopt when none holds it back.
  std::optional<std::string_view> held_back_for(const Lease& lease, std::int64_t bytes) const;
  // Whether a running export waits for room under the limit itself (not for its portal's share).
  bool growth_waits_for_room() const;
  // Whether every lease of the portal that holds memory waits, each for its portal's share.
  bool portal_cannot_free(const std::string& portal) const;
  // The waiting admission to serve next, if any may go for its caps; it goes once it fits.
  std::optional<FairQueue::Ticket> next_admission() const;
  const Holders* holders_of(const std::unordered_map<std::string, Holders>& all,
                            const std::string& key) const;
  void take(Lease& lease, std::int64_t bytes);
  void give_back(Lease& lease, std::int64_t bytes);
  void count_wait(Lease& lease, int step);
  MemoryGrant wait_to_grow(std::unique_lock<std::mutex>& lock, Lease& lease, std::int64_t bytes,
                           std::chrono::milliseconds wait, const std::function<bool()>& client_gone);
  MemoryGrant wait_for_admission(std::unique_lock<std::mutex>& lock, Lease& lease, std::int64_t bytes,
                                 std::chrono::milliseconds wait, const std::function<bool()>& client_gone);
  // One step of a wait: false when the wait is over (`outcome` says how), after waiting on the clock.
  bool wait_step(std::unique_lock<std::mutex>& lock, BudgetClock::time_point deadline,
                 const std::function<bool()>& client_gone, MemoryGrant& outcome);

  const std::int64_t limit_;
  const AdmissionLimits limits_;
  BudgetClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t held_ = 0;  // by the leases, and kept
  std::int64_t kept_ = 0;
  std::function<void(std::int64_t)> give_way_;
  int holders_ = 0;          // leases holding memory
  int waiting_holders_ = 0;  // of those, the ones waiting for more (a lease counts once however many wait)
  std::unordered_map<std::string, Holders> portals_;  // by portal key, while any of its leases holds memory
  std::unordered_map<std::string, Holders> clients_;  // by client key, likewise (only with a client cap)
  std::list<GrowthWait> growth_waits_;
  FairQueue admission_order_;
  std::unordered_map<FairQueue::Ticket, AdmissionWait> admissions_;
};

}  // namespace btx
