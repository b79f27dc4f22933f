/*
 * Waits in slices of at most 100 ms towards a fixed end time, so time spent flushing does not
 * lengthen the pause.
 */
#include "base/pause.h"

#include <algorithm>
#include <thread>

namespace btx {

void pause_unless_client_leaves(BodyWriter& w, std::chrono::milliseconds length) {
  constexpr std::chrono::milliseconds kSlice{100};
  const auto end = std::chrono::steady_clock::now() + length;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // With a length of zero or less the first test returns before anything is flushed.
    if (now >= end || w.flush_and_check_client_gone()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
  }
}

}  // namespace btx
