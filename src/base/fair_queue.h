// The order in which waiting exports are admitted: round the groups (portal hosts) in turn, and within a
// group in arrival order.
//
// One caller whose portal holds back many exports must not delay the exports of another portal: a plain
// arrival order would put a newcomer behind all of them. Here every group with a waiter has a place in a
// rotation; the waiter served is the first that may go, looking through the groups from the head of the
// rotation, and the group it came from then goes to the back. A group that cannot be served now (its
// portal holds its most) keeps its place, so it is first once it may go again; a group that joins goes to
// the back. So between two admissions of one group every other group that could go gets one.
//
// Plain bookkeeping without a lock or a clock: the memory budget keeps one under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace btx {

class FairQueue {
 public:
  using Ticket = std::uint64_t;

  // A new waiter of `group`, last of its group.
  Ticket join(std::string_view group);

  // The waiter leaves unserved (it gave up, or its client left); its group keeps its place in the rotation
  // while it has other waiters.
  void leave(Ticket ticket);

  // The waiter is served: it leaves, and its group goes to the back of the rotation.
  void served(Ticket ticket);

  // The waiter to serve next among those `may_go` accepts: the first one accepted in the first group, in
  // rotation order, that has one. Nullopt when it accepts none.
  std::optional<Ticket> next(const std::function<bool(Ticket)>& may_go) const;

  bool empty() const { return rotation_.empty(); }

 private:
  struct Group {
    std::string name;
    std::list<Ticket> waiters;  // oldest first
  };
  using GroupPlace = std::list<Group>::iterator;

  // Removes the ticket from its group; returns the group's place, which is dropped when it has no waiters
  // left (then the end of the rotation comes back).
  GroupPlace remove(Ticket ticket);

  Ticket next_ticket_ = 0;
  std::list<Group> rotation_;                             // groups with waiters, the next turn first
  std::unordered_map<std::string, GroupPlace> groups_;    // by name
  std::unordered_map<Ticket, GroupPlace> ticket_groups_;  // each waiting ticket's group
};

}  // namespace btx
