/*
 * Keeps waiting tickets in groups that take turns. The rotation_ list owns the groups, and both
 * maps hold iterators into it, which stay valid while other groups come and go. next only picks a
 * ticket; the caller reports the outcome through served or leave.
 */
#include "base/fair_queue.h"

#include <algorithm>

namespace btx {

FairQueue::Ticket FairQueue::join(std::string_view group) {
  auto found = groups_.find(std::string(group));
  if (found == groups_.end()) {
    const GroupPlace place = rotation_.insert(rotation_.end(), Group{std::string(group), {}});
    found = groups_.emplace(place->name, place).first;
  }
  const Ticket ticket = next_ticket_++;
  found->second->waiters.push_back(ticket);
  ticket_groups_.emplace(ticket, found->second);
  return ticket;
}

FairQueue::GroupPlace FairQueue::remove(Ticket ticket) {
  const auto found = ticket_groups_.find(ticket);
  if (found == ticket_groups_.end()) return rotation_.end();
  const GroupPlace place = found->second;
  ticket_groups_.erase(found);
  place->waiters.remove(ticket);
  if (!place->waiters.empty()) return place;
  // The map entry goes first because place->name lives in the list node that the next line
  // destroys.
  groups_.erase(place->name);
  rotation_.erase(place);
  return rotation_.end();
}

void FairQueue::leave(Ticket ticket) { remove(ticket); }

void FairQueue::served(Ticket ticket) {
  const GroupPlace place = remove(ticket);
  // splice relinks the node without copying it, so the iterators held in both maps still point to
  // this group.
  if (place != rotation_.end()) rotation_.splice(rotation_.end(), rotation_, place);
}

std::optional<FairQueue::Ticket> FairQueue::next(const std::function<bool(Ticket)>& may_go) const {
  for (const Group& group : rotation_) {
    const auto first = std::find_if(group.waiters.begin(), group.waiters.end(), may_go);
    if (first != group.waiters.end()) return *first;
  }
  return std::nullopt;
}

}  // namespace btx
