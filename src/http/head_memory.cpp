/*
 * Keeps byte counts indexed by holder and by size, plus their total; hold() must change all three
 * together.
 */
#include "http/head_memory.h"

namespace btx::http {

void HeadMemory::hold(const void* holder, std::size_t bytes) {
  const auto found = held_.find(holder);
  if (found != held_.end()) {
    if (found->second == bytes) return;
    total_ -= found->second;
    // The set finds its entry by the old size, so this must precede the overwrite of the count.
    by_size_.erase({found->second, holder});
    if (bytes == 0) {
      held_.erase(found);
      return;
    }
    found->second = bytes;
  } else {
    if (bytes == 0) return;
    held_.emplace(holder, bytes);
  }
  total_ += bytes;
  by_size_.emplace(bytes, holder);
}

std::vector<const void*> HeadMemory::take_largest_over_limit() {
  std::vector<const void*> taken;
  // With a limit of 100 and holders of 70, 50 and 20, only the 70 is taken.
  while (total_ > limit_ && !by_size_.empty()) {
    const void* largest = std::prev(by_size_.end())->second;
    release(largest);
    taken.push_back(largest);
  }
  return taken;
}

}  // namespace btx::http
