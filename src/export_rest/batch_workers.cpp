/*
 * Runs calls on a small set of threads fed from a queue: a queued job is picked up by a waiting
 * thread, its call runs with the mutex released, and the result waits in a second list until the
 * owner collects it. One mutex guards both lists and the counters, while an atomic flag lets a
 * running call notice a stop without that mutex.
 */
#include "export_rest/batch_workers.h"

#include <utility>

#include "base/request_context.h"

namespace btx {

BatchWorkers::BatchWorkers(Call call, std::size_t most_threads, std::string table,
                           std::int64_t bytes_per_reply_byte)
    : call_(std::move(call)),
      most_threads_(most_threads),
      table_(std::move(table)),
      bytes_per_reply_byte_(bytes_per_reply_byte) {}

BatchWorkers::~BatchWorkers() { stop(); }

void BatchWorkers::start(std::int64_t id, std::string form_body, MemoryPart memory,
                         std::function<void()> after_call) {
  std::lock_guard lock(mutex_);
  jobs_.push_back({id, std::move(form_body), std::move(memory), std::move(after_call)});
  ++in_flight_;
  // A woken thread stays counted as idle until it retakes the mutex, so the queue length matters:
  // with one idle thread and one job already queued, a second job makes 1 < 2 and starts another
  // thread.
  if (idle_ < jobs_.size() && threads_.size() < most_threads_) {
    threads_.emplace_back([this] { serve_calls(); });
    ++threads_started_;
  }
  job_ready_.notify_one();
}

std::size_t BatchWorkers::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::vector<BatchWorkers::Done> BatchWorkers::take_done(std::chrono::milliseconds longest) {
  std::unique_lock lock(mutex_);
  if (done_.empty() && longest.count() > 0) {
    done_ready_.wait_for(lock, longest, [this] { return !done_.empty(); });
  }
  std::vector<Done> taken;
  taken.swap(done_);
  in_flight_ -= taken.size();
  return taken;
}

void BatchWorkers::stop() {
  stopped_ = true;
  std::vector<std::thread> threads;
  {
    // Set under the mutex so that no thread misses it between testing its condition and sleeping;
    // joining happens after release, since threads need the mutex to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

std::size_t BatchWorkers::threads_started() const {
  std::lock_guard lock(mutex_);
  return threads_started_;
}

void BatchWorkers::serve_calls() {
  RequestStats counts;
  counts.table = table_;
  const RequestWorkScope scope(counts, [this] { return stopped_.load(); });
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    job_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Jobs still queued at a stop are drained without being called, so their memory and id still
    // reach `done_`.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();

    // The counters outlive a job on this thread, so each starts from zero.
    counts.portal_calls = 0;
    counts.rate_limit_waits = 0;
    std::string reply;
    if (!stopped_) {
      const ChargeRepliesTo charge(job.memory, bytes_per_reply_byte_);
      try {
        reply = call_(job.form_body);
      } catch (...) {
        reply.clear();  // a reply that could not be held: the batch is given up like one that failed
      }
    }
    if (job.after_call) {
      try {
        job.after_call();
      } catch (...) {
        // What could not be given back lapses with its period.
      }
      job.after_call = {};
    }

    lock.lock();
    done_.push_back(
        {job.id, std::move(reply), std::move(job.memory), counts.portal_calls, counts.rate_limit_waits});
    done_ready_.notify_all();
  }
}

}  // namespace btx
