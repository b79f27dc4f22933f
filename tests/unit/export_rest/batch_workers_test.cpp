// The worker threads of a batch export: few, reused, stopped with the export, counting for the request.
#include "export_rest/batch_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/request_context.h"

namespace btx {
namespace {

using std::chrono::milliseconds;

// Takes what is done until `count` calls have ended.
std::vector<BatchWorkers::Done> take_all(BatchWorkers& workers, std::size_t count) {
  std::vector<BatchWorkers::Done> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (BatchWorkers::Done& done : workers.take_done(milliseconds(50))) all.push_back(std::move(done));
  }
  return all;
}

TEST(BatchWorkers, ThreadsAreFewAndReused) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most_running = 0;
  bool release = false;
  BatchWorkers workers(
      [&](std::string_view body) {
        std::unique_lock lock(mutex);
        most_running = std::max(most_running, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --running;
        return std::string(body);
      },
      3, "t", 2);
  for (int i = 0; i < 3; ++i) workers.start(i, "b" + std::to_string(i), MemoryPart());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
    release = true;
    changed.notify_all();
  }
  EXPECT_EQ(take_all(workers, 3).size(), 3u);
  // Thirty more calls, three at a time: the same three threads serve them all.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 3; ++i) workers.start(10 * round + i, "x", MemoryPart());
    EXPECT_EQ(take_all(workers, 3).size(), 3u);
  }
  EXPECT_EQ(workers.threads_started(), 3u);
  EXPECT_EQ(most_running, 3);
  EXPECT_EQ(workers.in_flight(), 0u);
}

TEST(BatchWorkers, ACallCountsForTheRequestAndChargesItsPart) {
  BatchWorkers workers(
      [](std::string_view) {
        ++current_request_stats().portal_calls;
        ++current_request_stats().rate_limit_waits;
        EXPECT_EQ(current_request_stats().table, "crm_deal");
        EXPECT_TRUE(wait_for_reply_memory(1000));
        return std::string("reply");
      },
      2, "crm_deal", 2);
  const std::int64_t calls_here = current_request_stats().portal_calls;
  workers.start(7, "body", MemoryPart());
  const std::vector<BatchWorkers::Done> done = take_all(workers, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 7);
  EXPECT_EQ(done[0].reply, "reply");
  EXPECT_EQ(done[0].portal_calls, 1);
  EXPECT_EQ(done[0].rate_limit_waits, 1);
  EXPECT_EQ(done[0].memory.held(), 2000);
  EXPECT_EQ(current_request_stats().portal_calls, calls_here) << "counted by the reader, not here";
}

// A call sees its client gone once the export stops, as a portal call's progress callback asks it, and
// ends; what it did is still taken.
TEST(BatchWorkers, StopEndsTheCallsInFlight) {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int made = 0;
  BatchWorkers workers(
      [&](std::string_view) {
        {
          std::lock_guard lock(mutex);
          ++waiting;
          ++made;
        }
        changed.notify_all();
        while (!client_gone_now()) std::this_thread::sleep_for(milliseconds(5));
        return std::string();
      },
      2, "t", 2);
  EXPECT_FALSE(client_gone_now());
  for (int i = 0; i < 2; ++i) workers.start(i, "b", MemoryPart());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }));
  }
  workers.stop();
  EXPECT_EQ(workers.take_done(milliseconds(0)).size(), 2u);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace btx
