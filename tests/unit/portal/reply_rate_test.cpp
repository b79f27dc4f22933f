// The minimum rate of a reply once begun: weighed over whole windows only, the service's own waits left out.
#include "portal/reply_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using btx::ReplyRate;
using std::chrono::milliseconds;

// Bytes as they came: at `at_ms` after the watch started, `bytes` had come in all.
struct Report {
  int at_ms;
  std::int64_t bytes;
};

// The time of the first report found too slow, or -1.
int first_too_slow(ReplyRate rate, const std::vector<Report>& reports, int excused_at_ms = -1,
                   int excused_ms = 0) {
  const ReplyRate::Clock::time_point start{};
  btx::start_watching_rate(rate, start, 0);
  for (const Report& r : reports) {
    if (excused_at_ms >= 0 && r.at_ms >= excused_at_ms) {
      btx::excuse_own_wait(rate, milliseconds(excused_ms));
      excused_at_ms = -1;
    }
    if (btx::reply_too_slow(rate, start + milliseconds(r.at_ms), r.bytes)) return r.at_ms;
  }
  return -1;
}

// One report a second, `per_second` bytes each, for `seconds`.
std::vector<Report> steady(int per_second, int seconds) {
  std::vector<Report> reports;
  for (int s = 1; s <= seconds; ++s) reports.push_back({s * 1000, std::int64_t{per_second} * s});
  return reports;
}

TEST(ReplyRate, FailsOnlyAReplySlowerThanTheMinimumOverAWholeWindow) {
  ReplyRate rate;
  rate.min_bytes_per_second = 1024;
  rate.window = milliseconds(10000);
  struct Case {
    const char* what;
    std::vector<Report> reports;
    int too_slow_at_ms;
  };
  std::vector<Report> burst_then_trickle = steady(100000, 5);  // 500 000 bytes in 5 s, then 1 byte a second
  for (int s = 6; s <= 30; ++s) burst_then_trickle.push_back({s * 1000, 500000 + (s - 5)});
  std::vector<Report> trickle_then_burst = steady(1, 9);
  trickle_then_burst.push_back({9500, 20000});
  const std::vector<Case> cases = {
      {"at the minimum", steady(1024, 60), -1},
      {"just under it, from the first whole window on", steady(1000, 60), 10000},
      {"a byte a second", steady(1, 60), 10000},
      {"nothing after the first byte", {{5000, 0}, {10000, 0}, {12000, 0}}, 10000},
      // The average over the whole reply would pass; the last window alone does not.
      {"a burst, then a trickle", burst_then_trickle, 15000},
      // The reply ended before a whole window: no verdict.
      {"slow but shorter than a window", trickle_then_burst, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_too_slow(rate, c.reports), c.too_slow_at_ms) << c.what;
  }
}

TEST(ReplyRate, NoMinimumOrNoWatchNeverFails) {
  ReplyRate off;
  off.window = milliseconds(1000);
  EXPECT_EQ(first_too_slow(off, steady(0, 30)), -1);

  ReplyRate unstarted;
  unstarted.min_bytes_per_second = 1024;
  unstarted.window = milliseconds(1000);
  const ReplyRate::Clock::time_point start{};
  for (int s = 1; s <= 30; ++s) {
    EXPECT_FALSE(btx::reply_too_slow(unstarted, start + std::chrono::seconds(s), 0));
  }
}

TEST(ReplyRate, TheServicesOwnWaitsAreNoSlownessOfThePortals) {
  ReplyRate rate;
  rate.min_bytes_per_second = 1024;
  rate.window = milliseconds(10000);
  // 2048 bytes a second, with a 20 s wait for memory after 5 s, during which nothing came.
  std::vector<Report> reports = steady(2048, 5);
  for (int s = 25; s <= 60; ++s) reports.push_back({s * 1000, 2048 * (s - 20)});
  EXPECT_EQ(first_too_slow(rate, reports, 25000, 20000), -1);
  // Not excused, the wait fails the reply once a whole window of it has passed.
  EXPECT_EQ(first_too_slow(rate, reports), 25000);
}

}  // namespace
