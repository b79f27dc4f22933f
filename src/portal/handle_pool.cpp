#include "portal/handle_pool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace btx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdlePerHost = 2;
constexpr std::size_t kIdleInAll = 100;

// ---- Shared DNS cache and TLS sessions ----------------------------------------------------------------

class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return static_cast<std::size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// ---- The pool of idle handles -------------------------------------------------------------------------

class HandlePool {
 public:
  explicit HandlePool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {
    std::thread([this] { reap_forever(); }).detach();
  }

  // A handle for `origin`: an idle one that last talked to it (its connection may be reused), or a new one.
  CURL* take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin == origin) {
          CURL* easy = it->easy;
          idle_.erase(std::next(it).base());
          return easy;
        }
      }
    }
    return curl_easy_init();
  }

  // Returns a handle after a call; it stays if the pool has room for it, else it is closed.
  void give_back(CURL* easy, const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      const auto same_origin =
          std::count_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.origin == origin; });
      if (static_cast<std::size_t>(same_origin) < kIdlePerHost && idle_.size() < kIdleInAll) {
        idle_.push_back({easy, origin, Clock::now()});
        wake_.notify_one();
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  struct Idle {
    CURL* easy;
    std::string origin;
    Clock::time_point since;
  };

  // Closes handles whose connection has been idle for the idle limit; sleeps until the oldest is due.
  void reap_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = idle_.front().since + idle_limit_;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<CURL*> expired;
      const auto now = Clock::now();
      while (!idle_.empty() && idle_.front().since + idle_limit_ <= now) {
        expired.push_back(idle_.front().easy);
        idle_.pop_front();
      }
      lock.unlock();
      for (CURL* easy : expired) curl_easy_cleanup(easy);
      lock.lock();
    }
  }

  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Idle> idle_;  // oldest first
};

struct Client {
  Share share;
  HandlePool pool{settings().pool_idle};
};

// Initialised once, before any call; never destroyed, so a request thread still running at exit is safe.
Client& client() {
  static Client* instance = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return new Client;
  }();
  return *instance;
}

}  // namespace

CURL* take_handle(const std::string& origin) { return client().pool.take(origin); }

void give_back_handle(CURL* easy, const std::string& origin) { client().pool.give_back(easy, origin); }

CURLSH* shared_caches() { return client().share.handle(); }

}  // namespace btx
