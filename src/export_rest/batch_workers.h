// The worker threads of one batch export.
//
// A batch export sends its `batch` calls from worker threads, so that several wait for the shared bucket
// and transfer at once while the request's thread hands pages to the paged loop. The threads belong to the
// export: at most `most_threads`, each started when a call finds no idle one and then reused for the next
// call, all ended with the export. Each call waits for its turn in the pacing line on its own thread, so the
// export holds at most one place in the line per call it has in flight.
//
// Every call runs as work of the export's request (base/request_context.h): its portal calls and waits are
// counted for the request, and it ends, as a call on the request's own thread does when the client leaves,
// within about a second of `stop()`, which the reader calls once its client has left or the export is over.
// Its reply is charged, as it grows, to the memory part that comes with the call (base/request_memory.h),
// and the part goes back to the reader with the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/request_memory.h"

namespace btx {

class BatchWorkers {
 public:
  // One `batch` call of a form body; the reply body (empty when the call failed or was given up for a
  // stop).
  using Call = std::function<std::string(std::string_view form_body)>;

  // A call that has ended.
  struct Done {
    std::int64_t id = 0;
    std::string reply;
    MemoryPart memory;              // what the call's reply holds of the request's account
    std::int64_t portal_calls = 0;  // counted for the request by the reader (add_portal_counts)
    std::int64_t rate_limit_waits = 0;
  };

  // `table` names the request's table in the lines a failed call logs; a reply is charged at
  // `bytes_per_reply_byte` times the room it takes.
  BatchWorkers(Call call, std::size_t most_threads, std::string table, std::int64_t bytes_per_reply_byte);
  // Stops, as `stop()`.
  ~BatchWorkers();
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Starts the call of `form_body` on an idle thread, or on a new one while fewer than `most_threads` run;
  // `memory` holds what was reserved for its reply. The caller keeps at most `most_threads` calls in flight.
  // `after_call`, when given, runs on the calling thread as soon as the call has ended (before the batch is
  // taken as done): what the call held of the portal's budgets is given back then, not when the reader
  // gets to the batch, which may be after a call of its own that waits for that budget.
  void start(std::int64_t id, std::string form_body, MemoryPart memory, std::function<void()> after_call = {});

  // Calls started and not yet taken as done.
  std::size_t in_flight() const;

  // The calls that ended since the last take; waits up to `longest` for one when none has.
  std::vector<Done> take_done(std::chrono::milliseconds longest);

  // Ends every call as for a departed client and waits for the threads to end. The calls that ended are
  // still taken afterwards.
  void stop();

  // Threads started so far, for tests.
  std::size_t threads_started() const;

 private:
  struct Job {
    std::int64_t id;
    std::string form_body;
    MemoryPart memory;
    std::function<void()> after_call;
  };

  void serve_calls();

  const Call call_;
  const std::size_t most_threads_;
  const std::string table_;
  const std::int64_t bytes_per_reply_byte_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable done_ready_;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  std::vector<std::thread> threads_;
  std::size_t threads_started_ = 0;
  std::size_t idle_ = 0;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
};

}  // namespace btx
