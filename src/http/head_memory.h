// The bound on the memory that unfinished request heads hold together.
//
// A request head may take up to about a MiB (request_head.h), and a client can open many connections and
// never finish their heads. Each connection whose head is still being read says here how many bytes its
// buffer holds; once the total is over the bound, the connections holding the most are named to be closed,
// largest first, until the rest fit. A connection that only begins its head holds little, so new clients
// are still read and answered while the bound is being enforced. Touched on the I/O thread only.
#pragma once

#include <cstddef>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace btx::http {

class HeadMemory {
 public:
  explicit HeadMemory(std::size_t limit_bytes = 0) : limit_(limit_bytes) {}

  void set_limit(std::size_t limit_bytes) { limit_ = limit_bytes; }

  // `holder` now holds `bytes` for its unfinished head (0: nothing).
  void hold(const void* holder, std::size_t bytes);
  // `holder` holds nothing any more: its head is complete or its connection closed.
  void release(const void* holder) { hold(holder, 0); }

  // While the total is over the bound: the holders to close, largest first, each released here, so that the
  // rest fit. Holders holding the same amount go in no particular order.
  std::vector<const void*> take_largest_over_limit();

  std::size_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::unordered_map<const void*, std::size_t> held_;
  std::set<std::pair<std::size_t, const void*>> by_size_;
};

}  // namespace btx::http
