#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "base/request_memory.h"

namespace {

using btx::MemoryBudget;
using btx::MemoryGrant;
using std::chrono::milliseconds;

// Time moves only when the budget waits: to the next scheduled event, or to the end of the wait. Events run
// with the budget unlocked, as another request's thread would.
class FakeClock final : public btx::BudgetClock {
 public:
  time_point now() override { return now_; }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, time_point until) override {
    lock.unlock();
    if (!events_.empty() && events_.begin()->first <= until) {
      auto event = events_.extract(events_.begin());
      now_ = std::max(now_, event.key());
      event.mapped()();
    } else {
      now_ = std::max(now_, until);
    }
    lock.lock();
  }
  void at(milliseconds when, std::function<void()> event) {
    events_.emplace(start_ + when, std::move(event));
  }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }

 private:
  const time_point start_ = time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  std::multimap<time_point, std::function<void()>> events_;
};

const std::function<bool()> stays = [] { return false; };

struct Budget : ::testing::Test {
  FakeClock clock;
  MemoryBudget budget{100, clock};
  std::vector<std::int64_t> asked;  // what the kept memory was asked to give back, once it gives way

  // Kept memory of `kept` bytes that gives back whatever it is asked for.
  void keep_giving_way_as_asked(std::int64_t kept) {
    budget.keep_giving_way([this](std::int64_t lacking) {
      asked.push_back(lacking);
      budget.stop_keeping(lacking);
    });
    ASSERT_TRUE(budget.keep(kept));
  }
  ~Budget() override { budget.keep_giving_way({}); }
};

TEST_F(Budget, AdmitsWhileThereIsRoomThenWaitsTheWholeWait) {
  MemoryBudget::Lease a, b, c;
  EXPECT_EQ(budget.raise(a, 60, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(budget.raise(b, 40, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(clock.elapsed(), milliseconds(0));
  EXPECT_EQ(budget.raise(c, 1, milliseconds(1000), stays), MemoryGrant::no_room);
  EXPECT_EQ(clock.elapsed(), milliseconds(1000));
  EXPECT_EQ(c.held, 0);
  EXPECT_EQ(budget.held(), 100);
  budget.release(a);
  budget.release(b);
  EXPECT_EQ(budget.held(), 0);
  EXPECT_EQ(a.held, 0);
}

TEST_F(Budget, WaitingAdmissionGetsTheRoomAReleaseFrees) {
  MemoryBudget::Lease running, waiting;
  ASSERT_EQ(budget.raise(running, 90, milliseconds(0), stays), MemoryGrant::granted);
  clock.at(milliseconds(350), [&] { budget.release(running); });
  EXPECT_EQ(budget.raise(waiting, 50, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(clock.elapsed(), milliseconds(350));
  EXPECT_EQ(budget.held(), 50);
}

TEST_F(Budget, ClientLeavingEndsTheWaitWithinADepartureCheck) {
  MemoryBudget::Lease running, waiting;
  ASSERT_EQ(budget.raise(running, 100, milliseconds(0), stays), MemoryGrant::granted);
  bool gone = false;
  clock.at(milliseconds(250), [&] { gone = true; });
  EXPECT_EQ(budget.raise(waiting, 10, milliseconds(30000), [&] { return gone; }), MemoryGrant::client_gone);
  EXPECT_GE(clock.elapsed(), milliseconds(250));
  EXPECT_LE(clock.elapsed(), milliseconds(350));
  EXPECT_EQ(waiting.held, 0);
}

TEST_F(Budget, RaiseThatCouldNeverFitIsRefusedAtOnce) {
  MemoryBudget::Lease a;
  EXPECT_EQ(budget.raise(a, 101, milliseconds(5000), stays), MemoryGrant::no_room);
  ASSERT_EQ(budget.raise(a, 70, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_EQ(budget.raise(a, 31, milliseconds(5000), stays), MemoryGrant::no_room);
  EXPECT_EQ(clock.elapsed(), milliseconds(0));
  EXPECT_EQ(budget.raise(a, 30, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_EQ(a.held, 100);
}

// Two running exports each wait for memory the other holds: the one that closes the circle gives up at once,
// and its release lets the other go on.
TEST_F(Budget, WhenEveryHolderWaitsTheLastOneGivesUp) {
  MemoryBudget::Lease a, b;
  ASSERT_EQ(budget.raise(a, 50, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(b, 40, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant b_grant = MemoryGrant::granted;
  milliseconds b_gave_up_at{-1};
  clock.at(milliseconds(200), [&] {
    b_grant = budget.raise(b, 30, milliseconds(5000), stays);
    b_gave_up_at = clock.elapsed();
    budget.release(b);
  });
  EXPECT_EQ(budget.raise(a, 30, milliseconds(5000), stays), MemoryGrant::granted);
  EXPECT_EQ(b_grant, MemoryGrant::no_room);
  EXPECT_EQ(b_gave_up_at, milliseconds(200));
  EXPECT_EQ(clock.elapsed(), milliseconds(200));
  EXPECT_EQ(a.held, 80);
}

TEST_F(Budget, AdmissionsAreServedInArrivalOrder) {
  MemoryBudget::Lease running, first, second;
  ASSERT_EQ(budget.raise(running, 80, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant second_grant = MemoryGrant::granted;
  // The second arrives while the first waits: room for it alone would be there, but it may not pass.
  clock.at(milliseconds(100), [&] { second_grant = budget.raise(second, 10, milliseconds(0), stays); });
  clock.at(milliseconds(300), [&] { budget.release(running); });
  EXPECT_EQ(budget.raise(first, 30, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(second_grant, MemoryGrant::no_room);
  EXPECT_EQ(clock.elapsed(), milliseconds(300));
}

TEST_F(Budget, RunningExportsGrowBeforeNewOnesAreAdmitted) {
  MemoryBudget::Lease a, b, newcomer;
  ASSERT_EQ(budget.raise(a, 50, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(b, 40, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant newcomer_grant = MemoryGrant::granted;
  // While `a` waits to grow, a newcomer that would fit in the room left is held back.
  clock.at(milliseconds(100), [&] { newcomer_grant = budget.raise(newcomer, 5, milliseconds(0), stays); });
  clock.at(milliseconds(200), [&] { budget.release(b); });
  EXPECT_EQ(budget.raise(a, 30, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(newcomer_grant, MemoryGrant::no_room);
}

// Two threads of one export wait at once: the export counts once among the waiting holders, so a second
// export that still runs keeps them from giving up, and its release lets both go on.
TEST_F(Budget, AnExportWaitingOnTwoThreadsCountsOnce) {
  MemoryBudget::Lease a, b;
  ASSERT_EQ(budget.raise(a, 50, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(b, 40, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant second = MemoryGrant::no_room;
  clock.at(milliseconds(100), [&] { second = budget.raise(a, 5, milliseconds(5000), stays); });
  clock.at(milliseconds(300), [&] { budget.release(b); });
  EXPECT_EQ(budget.raise(a, 30, milliseconds(5000), stays), MemoryGrant::granted);
  EXPECT_EQ(second, MemoryGrant::granted);
  EXPECT_EQ(clock.elapsed(), milliseconds(300));
  EXPECT_EQ(a.held, 85);
  EXPECT_EQ(a.waiting, 0);
}

TEST_F(Budget, SpareRoomLeavesHalfFreeAndGivesWayToWaiters) {
  MemoryBudget::Lease a, b, newcomer;
  EXPECT_FALSE(budget.raise_from_spare(a, 10)) << "not for an admission";
  ASSERT_EQ(budget.raise(a, 10, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_TRUE(budget.raise_from_spare(a, 40));
  EXPECT_FALSE(budget.raise_from_spare(a, 1));
  EXPECT_EQ(budget.held(), 50);
  budget.lower(a, 20);
  EXPECT_EQ(a.held, 30);
  ASSERT_EQ(budget.raise(b, 20, milliseconds(0), stays), MemoryGrant::granted);
  // A waiting admission (or holder) is served first: spare room goes to nobody meanwhile.
  bool spare_while_waiting = true;
  clock.at(milliseconds(100), [&] { spare_while_waiting = budget.raise_from_spare(b, 1); });
  clock.at(milliseconds(200), [&] { budget.lower(a, 20); });
  EXPECT_EQ(budget.raise(newcomer, 60, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_FALSE(spare_while_waiting);
  EXPECT_EQ(budget.held(), 90);
  budget.lower(a, 1000);  // at most what it holds
  EXPECT_EQ(a.held, 0);
  EXPECT_EQ(budget.held(), 80);
}

// Memory kept for no export takes spare room alone, as a lease's spare raise does, and is no holder: exports
// that all wait for room still give up at once beside it.
TEST_F(Budget, KeptMemoryTakesSpareRoomAndHoldsNoLease) {
  EXPECT_EQ(budget.room_to_keep(), 50);
  EXPECT_TRUE(budget.keep(30));
  EXPECT_FALSE(budget.keep(21)) << "half of the limit stays free";
  EXPECT_EQ(budget.room_to_keep(), 20);
  MemoryBudget::Lease a;
  ASSERT_EQ(budget.raise(a, 60, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_EQ(budget.room_to_keep(), 0);
  EXPECT_EQ(budget.raise(a, 20, milliseconds(1000), stays), MemoryGrant::no_room)
      << "the only holder waits: nobody frees anything, the kept memory included";
  EXPECT_EQ(clock.elapsed(), milliseconds(0)) << "given up at once";
  budget.stop_keeping(30);
  EXPECT_EQ(budget.raise(a, 20, milliseconds(0), stays), MemoryGrant::granted);
  budget.stop_keeping(10);  // at most what is kept
  EXPECT_EQ(budget.held(), 80);
}

// Kept memory gives way to exports: a raise that would not fit beside it asks the keeper for what it lacks.
TEST_F(Budget, KeptMemoryGivesWayToARaiseThatLacksRoom) {
  keep_giving_way_as_asked(40);
  MemoryBudget::Lease a;
  ASSERT_EQ(budget.raise(a, 50, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_EQ(asked, std::vector<std::int64_t>{}) << "it fits beside the kept memory";
  EXPECT_EQ(budget.raise(a, 30, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_EQ(asked, std::vector<std::int64_t>{20});
  EXPECT_EQ(budget.held(), 100);
  EXPECT_EQ(budget.raise(a, 30, milliseconds(0), stays), MemoryGrant::no_room);
  EXPECT_EQ(asked, std::vector<std::int64_t>{20}) << "past the whole limit: nothing to give way to";
  MemoryBudget::Lease b;
  EXPECT_EQ(budget.raise(b, 30, milliseconds(0), stays), MemoryGrant::no_room);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{20, 20})) << "no more than is kept";
  EXPECT_EQ(budget.held(), 80);
  budget.keep_giving_way({});
}

TEST_F(Budget, KeptMemoryGivesWayToSpareRoomARequestAsksFor) {
  // Spare room (half of the limit of 100) is what label maps and read-ahead take: kept answers there must
  // not leave a request without them.
  keep_giving_way_as_asked(40);
  MemoryBudget::Lease a;
  ASSERT_EQ(budget.raise(a, 10, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_TRUE(budget.raise_from_spare(a, 5));
  EXPECT_EQ(asked, std::vector<std::int64_t>{5});
  EXPECT_EQ(budget.held(), 50);
  EXPECT_FALSE(budget.raise_from_spare(a, 40)) << "past spare room even without the kept memory";
  EXPECT_EQ(asked, std::vector<std::int64_t>{5}) << "nothing is pushed out for a raise that cannot go";
  budget.keep_giving_way({});
}

// ---- What one portal host and one client may take ---------------------------------------------------------

using btx::AdmissionKeys;
using btx::AdmissionLimits;
namespace wait_reason = btx::metrics::wait_reason;

MemoryBudget::Lease lease_of(std::string portal, std::string client) {
  MemoryBudget::Lease lease;
  lease.keys = AdmissionKeys{std::move(portal), std::move(client)};
  return lease;
}

// An export past a cap of its portal or its client waits, counted apart from the waits for room (the
// service stays ready), while an export of another portal or client is admitted; it goes once the running
// one ends, and is refused with the reason of its wait when none ends in time.
TEST(AdmissionCaps, ExportPastACapWaitsWhileOthersGo) {
  struct Case {
    const char* name;
    AdmissionLimits limits;
    AdmissionKeys waiting;  // beside a running export of portal "p", client "x"
    AdmissionKeys other;
    std::string_view reason;
  };
  const Case cases[] = {
      {"portal exports", {.exports_per_portal = 1}, {"p", "y"}, {"q", "x"}, wait_reason::kPortalExports},
      {"portal memory", {.portal_memory_bytes = 15}, {"p", "y"}, {"q", "x"}, wait_reason::kPortalMemory},
      {"client exports", {.exports_per_client = 1}, {"q", "x"}, {"q", "y"}, wait_reason::kClientExports},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MemoryBudget budget{100, clock, c.limits};
    MemoryBudget::Lease running = lease_of("p", "x");
    MemoryBudget::Lease waiting = lease_of(c.waiting.portal, c.waiting.client);
    MemoryBudget::Lease other = lease_of(c.other.portal, c.other.client);
    ASSERT_EQ(budget.raise(running, 10, milliseconds(0), stays), MemoryGrant::granted);
    MemoryGrant other_grant = MemoryGrant::no_room;
    clock.at(milliseconds(100), [&] {
      EXPECT_EQ(btx::metrics::exports_waiting_for(c.reason), 1);
      EXPECT_EQ(btx::metrics::exports_waiting(), 0);
      other_grant = budget.raise(other, 10, milliseconds(0), stays);
    });
    clock.at(milliseconds(300), [&] { budget.release(running); });
    EXPECT_EQ(budget.raise(waiting, 10, milliseconds(1000), stays), MemoryGrant::granted);
    EXPECT_EQ(clock.elapsed(), milliseconds(300));
    EXPECT_EQ(other_grant, MemoryGrant::granted);
    EXPECT_EQ(btx::metrics::exports_waiting_for(c.reason), 0);

    budget.release(waiting);
    budget.release(other);
    ASSERT_EQ(budget.raise(running, 10, milliseconds(0), stays), MemoryGrant::granted);
    MemoryBudget::Lease refused = lease_of(c.waiting.portal, c.waiting.client);
    EXPECT_EQ(budget.raise(refused, 10, milliseconds(500), stays), MemoryGrant::no_room);
    EXPECT_EQ(clock.elapsed(), milliseconds(800));
    EXPECT_EQ(refused.refused_for, c.reason);
  }
}

// A running export whose portal holds its share waits to grow, and meanwhile another portal's export is
// admitted and a newcomer of its own portal is not.
TEST(AdmissionCaps, GrowthPastTheShareHoldsBackItsPortalAlone) {
  FakeClock clock;
  MemoryBudget budget{100, clock, {.portal_memory_bytes = 50}};
  MemoryBudget::Lease a = lease_of("p", "x"), b = lease_of("p", "x");
  MemoryBudget::Lease newcomer = lease_of("p", "y"), honest = lease_of("q", "y");
  ASSERT_EQ(budget.raise(a, 30, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(b, 10, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant honest_grant = MemoryGrant::no_room, newcomer_grant = MemoryGrant::granted;
  clock.at(milliseconds(100), [&] {
    honest_grant = budget.raise(honest, 40, milliseconds(0), stays);
    newcomer_grant = budget.raise(newcomer, 5, milliseconds(0), stays);
  });
  clock.at(milliseconds(200), [&] { budget.release(b); });
  EXPECT_EQ(budget.raise(a, 20, milliseconds(1000), stays), MemoryGrant::granted);
  EXPECT_EQ(clock.elapsed(), milliseconds(200));
  EXPECT_EQ(honest_grant, MemoryGrant::granted);
  EXPECT_EQ(newcomer_grant, MemoryGrant::no_room);
  EXPECT_EQ(newcomer.refused_for, wait_reason::kPortalMemory);
  EXPECT_EQ(budget.raise(a, 1, milliseconds(1000), stays), MemoryGrant::no_room) << "past the share alone";
  EXPECT_EQ(clock.elapsed(), milliseconds(200));
}

// Two exports of one portal each wait for share the other holds, while another portal's export runs on:
// the one that closes the circle gives up at once, and its release lets the other grow.
TEST(AdmissionCaps, WhenEveryHolderOfAPortalWaitsForItsShareTheLastGivesUp) {
  FakeClock clock;
  MemoryBudget budget{100, clock, {.portal_memory_bytes = 50}};
  MemoryBudget::Lease a = lease_of("p", "x"), b = lease_of("p", "x"), other = lease_of("q", "x");
  ASSERT_EQ(budget.raise(a, 30, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(b, 20, milliseconds(0), stays), MemoryGrant::granted);
  ASSERT_EQ(budget.raise(other, 10, milliseconds(0), stays), MemoryGrant::granted);
  MemoryGrant b_grant = MemoryGrant::granted;
  clock.at(milliseconds(200), [&] {
    b_grant = budget.raise(b, 10, milliseconds(5000), stays);
    budget.release(b);
  });
  EXPECT_EQ(budget.raise(a, 10, milliseconds(5000), stays), MemoryGrant::granted);
  EXPECT_EQ(b_grant, MemoryGrant::no_room);
  EXPECT_EQ(b.refused_for, wait_reason::kPortalMemory);
  EXPECT_EQ(clock.elapsed(), milliseconds(200));
}

// Memory kept while an export is held back by its portal (kept from spare room, which such a wait leaves
// free) gives way once the export may go and lacks only that room: it goes then, instead of waiting for
// other exports to end or giving up.
TEST(AdmissionCaps, KeptMemoryGivesWayToAnExportOnceItMayGo) {
  struct Case {
    const char* name;
    AdmissionLimits limits;
    std::vector<std::pair<std::string, std::int64_t>> running;  // raised first, portal and bytes
    bool first_grows;                                           // else a newcomer of portal "p" is admitted
    std::int64_t raise;
    std::int64_t kept;                                         // at 100 ms, before the others below
    std::vector<std::pair<std::string, std::int64_t>> others;  // admitted at 100 ms
  };
  const Case cases[] = {
      {"admission past the portal's exports",
       {.exports_per_portal = 1},
       {{"p", 10}},
       false,
       50,
       40,
       {{"q", 50}}},
      {"growth past the portal's share",
       {.portal_memory_bytes = 40},
       {{"p", 30}, {"p", 5}},
       true,
       8,
       10,
       {{"q", 40}, {"r", 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MemoryBudget budget{100, clock, c.limits};
    budget.keep_giving_way([&budget](std::int64_t lacking) { budget.stop_keeping(lacking); });
    std::vector<MemoryBudget::Lease> running;
    for (const auto& [portal, bytes] : c.running) running.push_back(lease_of(portal, "x"));
    for (std::size_t i = 0; i < running.size(); ++i) {
      ASSERT_EQ(budget.raise(running[i], c.running[i].second, milliseconds(0), stays), MemoryGrant::granted);
    }
    std::vector<MemoryBudget::Lease> others;
    for (const auto& [portal, bytes] : c.others) others.push_back(lease_of(portal, "y"));
    clock.at(milliseconds(100), [&] {
      ASSERT_TRUE(budget.keep(c.kept));
      for (std::size_t i = 0; i < others.size(); ++i) {
        ASSERT_EQ(budget.raise(others[i], c.others[i].second, milliseconds(0), stays), MemoryGrant::granted);
      }
      ASSERT_EQ(budget.held(), 100);
    });
    clock.at(milliseconds(200), [&] { budget.release(running.back()); });
    MemoryBudget::Lease newcomer = lease_of("p", "z");
    MemoryBudget::Lease& waiting = c.first_grows ? running.front() : newcomer;
    EXPECT_EQ(budget.raise(waiting, c.raise, milliseconds(1000), stays), MemoryGrant::granted);
    EXPECT_EQ(clock.elapsed(), milliseconds(200));
    EXPECT_LE(budget.held(), 100);
    budget.keep_giving_way({});
  }
}

TEST(AdmissionCaps, SpareRoomLeavesHalfOfTheShareFree) {
  FakeClock clock;
  MemoryBudget budget{100, clock, {.portal_memory_bytes = 40}};
  MemoryBudget::Lease a = lease_of("p", "x"), b = lease_of("q", "x");
  ASSERT_EQ(budget.raise(a, 10, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_TRUE(budget.raise_from_spare(a, 10));
  EXPECT_FALSE(budget.raise_from_spare(a, 1));
  ASSERT_EQ(budget.raise(b, 10, milliseconds(0), stays), MemoryGrant::granted);
  EXPECT_TRUE(budget.raise_from_spare(b, 10)) << "another portal's share is its own";
  EXPECT_EQ(budget.held(), 40);
}

// Memory that every portal waits for goes round the portals: of two portals' waiting admissions the first of
// each goes before the second of either.
TEST(AdmissionCaps, RoomThatFreesGoesRoundThePortals) {
  MemoryBudget budget{100, btx::steady_budget_clock()};
  MemoryBudget::Lease running = lease_of("crowded", "x");
  ASSERT_EQ(budget.raise(running, 100, milliseconds(0), stays), MemoryGrant::granted);
  MemoryBudget::Lease first = lease_of("crowded", "x"), second = lease_of("crowded", "x");
  MemoryBudget::Lease honest = lease_of("honest", "y");
  std::vector<std::thread> waiters;
  int queued = 0;
  for (MemoryBudget::Lease* lease : {&first, &second, &honest}) {
    waiters.emplace_back([&budget, lease] {
      EXPECT_EQ(budget.raise(*lease, 50, milliseconds(60000), stays), MemoryGrant::granted);
    });
    ++queued;
    while (btx::metrics::exports_waiting() < queued) std::this_thread::yield();
  }
  budget.release(running);
  while (budget.held() < 100) std::this_thread::yield();
  EXPECT_EQ(first.held, 50);
  EXPECT_EQ(honest.held, 50);
  EXPECT_EQ(second.held, 0);
  budget.release(first);  // `second` may go only now
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(second.held, 50);
}

// ---- The account of one request ---------------------------------------------------------------------------

// A request reads one reply at a time: it holds its entry reservation, or the cost of its largest reply.
TEST_F(Budget, RequestHoldsItsEntryOrItsLargestReply) {
  MemoryBudget large{1000, clock};
  const std::int64_t per_byte = btx::reply_memory_bytes(1);
  ASSERT_GT(per_byte, 1) << "reading a reply costs more than the reply";
  EXPECT_EQ(btx::reply_memory_bytes(10), 10 * per_byte);
  {
    btx::RequestMemory account(large, milliseconds(1000), stays);
    ASSERT_EQ(account.wait_for_admission(100), MemoryGrant::granted);
    EXPECT_EQ(account.held(), 100);
    EXPECT_TRUE(btx::wait_for_reply_memory(100 / per_byte));
    EXPECT_EQ(account.held(), 100);  // within the entry reservation
    EXPECT_TRUE(btx::wait_for_reply_memory(50));
    EXPECT_EQ(account.held(), 50 * per_byte);
    EXPECT_TRUE(btx::wait_for_reply_memory(20));  // a smaller reply later costs nothing more
    EXPECT_EQ(account.held(), 50 * per_byte);
    EXPECT_NO_THROW(btx::throw_if_request_memory_refused());
    EXPECT_EQ(large.held(), 50 * per_byte);
  }
  EXPECT_EQ(large.held(), 0);
}

// A BI window is charged what it holds beside the entry reservation; the account keeps the most any window
// held, so that the next window of the export needs no new room.
TEST_F(Budget, WindowIsChargedBesideTheEntryAndTheMostIsKept) {
  MemoryBudget large{1000, clock};
  btx::RequestMemory account(large, milliseconds(1000), stays);
  ASSERT_EQ(account.wait_for_admission(100), MemoryGrant::granted);
  EXPECT_TRUE(btx::charge_window_memory(50));
  EXPECT_EQ(account.held(), 150);
  EXPECT_TRUE(btx::charge_window_memory(30));
  EXPECT_EQ(account.held(), 150);
  EXPECT_TRUE(btx::charge_window_memory(400));
  EXPECT_EQ(account.held(), 500);
  EXPECT_FALSE(btx::charge_window_memory(1000)) << "beyond the limit: refused at once";
  EXPECT_EQ(clock.elapsed(), milliseconds(0));
  EXPECT_FALSE(btx::charge_window_memory(1)) << "refused for good";
  EXPECT_EQ(large.held(), 500);
}

TEST_F(Budget, RefusedRequestStaysRefusedAndThrows) {
  MemoryBudget::Lease other;
  ASSERT_EQ(budget.raise(other, 50, milliseconds(0), stays), MemoryGrant::granted);
  btx::RequestMemory account(budget, milliseconds(500), stays);
  ASSERT_EQ(account.wait_for_admission(10), MemoryGrant::granted);
  // Fits beside the entry alone, not beside the other request: waits the whole wait, then is refused.
  EXPECT_FALSE(btx::wait_for_reply_memory(60 / btx::reply_memory_bytes(1)));
  EXPECT_EQ(clock.elapsed(), milliseconds(500));
  budget.release(other);
  EXPECT_FALSE(btx::wait_for_reply_memory(1)) << "refused for good";
  EXPECT_EQ(account.held(), 10);
  try {
    btx::throw_if_request_memory_refused();
    ADD_FAILURE() << "no throw";
  } catch (const btx::MemoryRefused& refused) {
    EXPECT_FALSE(refused.client_gone);
  }
}

TEST_F(Budget, RequestWhoseClientLeftWhileWaitingThrowsClientGone) {
  MemoryBudget::Lease other;
  ASSERT_EQ(budget.raise(other, 100, milliseconds(0), stays), MemoryGrant::granted);
  bool gone = false;
  clock.at(milliseconds(120), [&] { gone = true; });
  btx::RequestMemory account(budget, milliseconds(30000), [&] { return gone; });
  EXPECT_EQ(account.wait_for_admission(10), MemoryGrant::client_gone);
  try {
    btx::throw_if_request_memory_refused();
    ADD_FAILURE() << "no throw";
  } catch (const btx::MemoryRefused& refused) {
    EXPECT_TRUE(refused.client_gone);
  }
}

// Parts add to what the request's own charges hold, and give it back when they go.
TEST_F(Budget, PartsAddToTheAccount) {
  MemoryBudget large{1000, clock};
  btx::RequestMemory account(large, milliseconds(1000), stays);
  ASSERT_EQ(account.wait_for_admission(100), MemoryGrant::granted);
  {
    btx::MemoryPart held(btx::current_request_memory());
    btx::MemoryPart reply(btx::current_request_memory());
    EXPECT_TRUE(reply.raise_to(300));
    EXPECT_TRUE(held.raise_from_spare_to(50));
    EXPECT_EQ(account.held(), 450);
    reply.hand_over(120, held);
    EXPECT_EQ(held.held(), 170);
    EXPECT_EQ(reply.held(), 180);
    EXPECT_EQ(account.held(), 450);
    reply = btx::MemoryPart();  // dropped: its bytes go back
    EXPECT_EQ(account.held(), 270);
    // The request's own largest reply is counted apart from the parts.
    EXPECT_TRUE(btx::wait_for_reply_memory(200 / btx::reply_memory_bytes(1)));
    EXPECT_EQ(account.held(), 170 + 200);
    held.lower_to(20);
    EXPECT_EQ(account.held(), 220);
  }
  EXPECT_EQ(account.held(), 200);
}

// A batch worker's thread has no account of its own: its replies go to the part it was handed, from its
// own thread, and a part that gets no room refuses the request.
TEST_F(Budget, RepliesOnAWorkerAreChargedToItsPart) {
  btx::RequestMemory account(budget, milliseconds(200), stays);
  ASSERT_EQ(account.wait_for_admission(10), MemoryGrant::granted);
  btx::MemoryPart part(btx::current_request_memory());
  std::thread([&] {
    const btx::ChargeRepliesTo charge(part, 2);
    EXPECT_TRUE(btx::wait_for_reply_memory(30));
    EXPECT_FALSE(btx::wait_for_reply_memory(46)) << "10 + 92 is over the limit";
    EXPECT_NO_THROW(btx::throw_if_request_memory_refused()) << "the request's thread decides";
  }).join();
  EXPECT_EQ(part.held(), 60);
  EXPECT_EQ(account.held(), 70);
  EXPECT_THROW(btx::throw_if_request_memory_refused(), btx::MemoryRefused);
}

TEST(RequestMemory, ThreadWithoutAnAccountIsNeverHeldBack) {
  EXPECT_TRUE(btx::wait_for_reply_memory(std::int64_t{1} << 40));
  EXPECT_TRUE(btx::charge_window_memory(std::int64_t{1} << 40));
  EXPECT_NO_THROW(btx::throw_if_request_memory_refused());
}

}  // namespace
