#include "http/request_threads.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"

namespace btx::http {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;  // sanitizers multiply stack use
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

// Request threads running now. When the last one ends, memory that the requests freed is handed back to the
// system: glibc keeps it in its arenas otherwise, and after a burst of exports the idle process would stay
// near its peak size.
std::atomic<int> running_requests{0};

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

bool start_request_thread(std::function<void()> work) {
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

void request_thread_done(const std::function<void(std::function<void()>)>& run_trim) {
  if (running_requests.fetch_sub(1) == 1) run_trim([] { malloc_trim(0); });
}

}  // namespace btx::http
