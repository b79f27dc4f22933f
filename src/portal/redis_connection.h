// One connection to Redis, shared by every request of the process, for a store that may be away.
//
// The connection runs the Lua scripts it was made with (each loaded once, then called by its SHA1 with
// EVALSHA; EVAL when the server has forgotten it). A call never waits for more than the timeout, to get the
// connection or for the reply: when the store is away, slow or answers an error, the call gives up at once
// and its caller decides without the store. Connecting happens on a thread of its own, first when the first
// call comes (which waits for that first attempt at most the timeout), then again after every failure, once a
// second, while calls go on without the store.
//
// An outage is logged once when it begins and once when it ends (with how many calls went without the
// store meanwhile); the address in those lines is `redis_url_for_logs`, never the user or password.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/redis_url.h"

struct redisContext;

namespace btx {

class RedisConnection {
 public:
  RedisConnection(RedisAddress address, std::chrono::milliseconds timeout, std::vector<std::string> scripts);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs the `script`-th script with `keys` and `arguments`; the integers of its array reply, or nullopt when
  // the store did not answer them in time.
  std::optional<std::vector<std::int64_t>> run_script(std::size_t script,
                                                      const std::vector<std::string>& keys,
                                                      const std::vector<std::string>& arguments);

  // Whether the last attempt to reach the store worked (for tests and tools).
  bool reachable();

 private:
  enum class State {
    unused,      // nothing asked yet: the connecting thread has not started
    connecting,  // the first attempt runs
    up,
    down,  // the connecting thread tries again once a second
  };

  void connect_in_a_loop();
  // A fresh connection, authenticated, on its database, with the scripts loaded; nullptr and `failure` set
  // when any step fails.
  redisContext* connect_and_prepare(std::string& failure, std::vector<std::string>& script_shas);
  // Drops the connection after a failed call (the connection's lock held) and starts an outage.
  void drop_connection(const std::string& failure);
  void note_outage(const std::string& failure);

  const RedisAddress address_;
  const std::chrono::milliseconds timeout_;
  const std::vector<std::string> scripts_;

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  State state_ = State::unused;
  bool stopping_ = false;
  bool outage_logged_ = false;
  std::chrono::steady_clock::time_point outage_began_{};
  std::int64_t calls_without_store_ = 0;
  std::thread connector_;

  std::timed_mutex connection_mutex_;
  redisContext* context_ = nullptr;       // guarded by connection_mutex_
  std::vector<std::string> script_shas_;  // guarded by connection_mutex_
};

}  // namespace btx
