#include "base/fair_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using btx::FairQueue;
using Ticket = FairQueue::Ticket;

const auto anyone = [](Ticket) { return true; };

// Serves the queue dry, each time the next waiter `may_go` accepts; the order they were served in.
std::vector<Ticket> serve_all(FairQueue& queue, const std::function<bool(Ticket)>& may_go = anyone) {
  std::vector<Ticket> order;
  while (const std::optional<Ticket> next = queue.next(may_go)) {
    queue.served(*next);
    order.push_back(*next);
  }
  return order;
}

// A portal with many waiters and two with one each: the lone ones are served after at most one of the
// crowded portal's, not after all of them.
TEST(FairQueue, GoesRoundTheGroupsInTurn) {
  FairQueue queue;
  const Ticket h1 = queue.join("hostile"), h2 = queue.join("hostile"), h3 = queue.join("hostile");
  const Ticket a = queue.join("a");
  const Ticket h4 = queue.join("hostile");
  const Ticket b = queue.join("b");
  EXPECT_EQ(serve_all(queue), (std::vector<Ticket>{h1, a, b, h2, h3, h4}));
  EXPECT_TRUE(queue.empty());
}

// A group that joins while others wait takes its turn after each of them has had one.
TEST(FairQueue, NewcomerWaitsOneTurnOfEachOtherGroup) {
  FairQueue queue;
  const Ticket a1 = queue.join("a"), a2 = queue.join("a");
  const Ticket b1 = queue.join("b"), b2 = queue.join("b");
  queue.served(*queue.next(anyone));  // a1: "a" goes to the back
  EXPECT_EQ(queue.next(anyone), b1);
  const Ticket c = queue.join("c");
  EXPECT_EQ(serve_all(queue), (std::vector<Ticket>{b1, a2, c, b2}));
  EXPECT_NE(a1, b1);
}

// Waiters that may not go are passed over; their group keeps its place and is first once they may.
TEST(FairQueue, GroupThatMayNotGoKeepsItsPlace) {
  FairQueue queue;
  const Ticket full1 = queue.join("full"), full2 = queue.join("full");
  const Ticket other1 = queue.join("other"), other2 = queue.join("other");
  std::set<Ticket> blocked = {full1, full2};
  const auto may_go = [&](Ticket t) { return blocked.count(t) == 0; };
  EXPECT_EQ(queue.next(may_go), other1);
  queue.served(other1);
  blocked.clear();
  EXPECT_EQ(serve_all(queue), (std::vector<Ticket>{full1, other2, full2}));
}

// Within a group the first waiter that may go is served, the older ones keep their places.
TEST(FairQueue, WithinAGroupTheFirstThatMayGo) {
  FairQueue queue;
  const Ticket first = queue.join("g"), second = queue.join("g"), third = queue.join("g");
  EXPECT_EQ(queue.next([&](Ticket t) { return t != first; }), second);
  queue.served(second);
  EXPECT_EQ(serve_all(queue), (std::vector<Ticket>{first, third}));
  EXPECT_FALSE(queue.next(anyone));
}

// Leaving drops the waiter and, with its last waiter, the group; leaving keeps the rotation as it was.
TEST(FairQueue, LeavingDropsTheWaiterAndAnEmptyGroup) {
  FairQueue queue;
  const Ticket a1 = queue.join("a"), a2 = queue.join("a");
  const Ticket b = queue.join("b");
  queue.leave(a1);
  EXPECT_EQ(queue.next(anyone), a2) << "the group kept its turn";
  queue.leave(a2);
  EXPECT_EQ(queue.next(anyone), b);
  queue.leave(b);
  EXPECT_TRUE(queue.empty());
  queue.leave(b);  // twice: nothing happens
  const Ticket a3 = queue.join("a");
  EXPECT_EQ(serve_all(queue), (std::vector<Ticket>{a3}));
}

}  // namespace
