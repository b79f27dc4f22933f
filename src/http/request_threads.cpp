#include "http/request_threads.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace btx::http {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;  // sanitizers multiply stack use
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

// A trim waits this long after it was asked for, so the request that asked has handed its connection back
// and the buffers it freed are in the heap.
constexpr std::chrono::milliseconds kTrimDelay{100};
// Trims are at least this far apart: after a burst one trim is enough, and trimming costs the allocator's
// lock for its whole walk.
constexpr std::chrono::milliseconds kTrimInterval{1000};

// Request threads running now. When the last one ends, memory that the requests freed is handed back to the
// system: glibc keeps it in its arenas otherwise, and after a burst of exports the idle process would stay
// near its peak size.
std::atomic<int> running_requests{0};

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  // What the work captured (the connection, with its socket and timers) goes before the thread counts itself
  // out, so once no request thread runs, none of them can still hold a piece of the I/O context.
  work.reset();
  request_thread_done();
  return nullptr;
}

class Trimmer {
 public:
  Trimmer() {
    std::thread([this] { trim_forever(); }).detach();
  }

  void ask() {
    std::lock_guard lock(mutex_);
    if (!wanted_) {
      wanted_ = true;
      asked_at_ = Clock::now();
      wake_.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void trim_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return wanted_; });
      const Clock::time_point due = std::max(asked_at_ + kTrimDelay, last_trim_ + kTrimInterval);
      while (Clock::now() < due) wake_.wait_until(lock, due);
      wanted_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      last_trim_ = Clock::now();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  Clock::time_point asked_at_;
  Clock::time_point last_trim_;
};

// Made on first use and never destroyed, so a request ending during exit is safe.
Trimmer& trimmer() {
  static Trimmer* instance = new Trimmer;
  return *instance;
}

}  // namespace

bool start_request_thread(std::function<void()> work) {
  trimmer();  // started with the first request, so it is part of the resting level from then on
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  running_requests.fetch_add(1);
  auto* owned = new std::function<void()>(std::move(work));
  pthread_t thread;
  const int failure = pthread_create(&thread, &attributes, thread_main, owned);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    delete owned;
    running_requests.fetch_sub(1);
    log_event("btxgate: request dropped: cannot start a thread (error " + std::to_string(failure) + ")");
    return false;
  }
  return true;
}

void request_thread_done() {
  if (running_requests.fetch_sub(1) == 1) request_memory_trim();
}

bool wait_for_request_threads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_requests.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void request_memory_trim() { trimmer().ask(); }

}  // namespace btx::http
