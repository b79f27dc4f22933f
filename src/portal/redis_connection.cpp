/*
 * Runs scripts for many callers over one hiredis context while a background thread makes and
 * remakes that context. run_script looks at the state under state_mutex_, lets go of it, then
 * holds connection_mutex_ for the whole exchange. A failed exchange frees the context and sets the
 * state to down, which wakes the thread; it connects with neither lock held, installs the context
 * and script hashes, and only then sets the state to up. Where both locks are held,
 * connection_mutex_ is taken first; taking them the other way round could deadlock.
 */
#include "portal/redis_connection.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/log.h"

namespace btx {
namespace {

// Pause between two attempts to reach a store that is away.
constexpr std::chrono::milliseconds kRetryInterval{1000};
constexpr std::string_view kNoScriptError = "NOSCRIPT";

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Splits the length into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us.
timeval as_timeval(std::chrono::milliseconds length) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(length.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(length.count() % 1000 * 1000);
  return tv;
}

// One command, its arguments binary-safe; nullptr when the connection failed (its `errstr` says why).
Reply command(redisContext* context, const std::vector<std::string_view>& arguments) {
  // The lengths travel beside the pointers because a string_view need not end in a zero byte and
  // an argument may contain one.
  std::vector<const char*> texts;
  std::vector<std::size_t> lengths;
  for (const std::string_view argument : arguments) {
    texts.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(texts.size()), texts.data(), lengths.data())));
}

bool is_status(const Reply& reply, std::string_view status) {
  return reply && reply->type == REDIS_REPLY_STATUS && std::string_view(reply->str, reply->len) == status;
}

// The error code of an error reply (its first word, such as NOAUTH or OOM): the rest of the text is the
// server's and is not logged.
std::string error_code(const Reply& reply) {
  if (!reply || reply->type != REDIS_REPLY_ERROR) return "an unexpected reply";
  const std::string_view text(reply->str, reply->len);
  // Without a space, find gives npos and the minimum caps the code at 32 characters; "NOAUTH
  // Authentication required." gives "error NOAUTH".
  return "error " + loggable(text.substr(0, std::min(text.find(' '), std::size_t{32})));
}

// Returns a copy of the text, since errstr lives inside the context that callers free right
// afterwards.
std::string connection_failure(const redisContext* context) {
  if (context == nullptr) return "cannot allocate a connection";
  return loggable(context->errstr);
}

std::string seconds_text(std::chrono::steady_clock::duration length) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(length).count());
  return text;
}

}  // namespace

RedisConnection::RedisConnection(RedisAddress address, std::chrono::milliseconds timeout,
                                 std::vector<std::string> scripts)
    : address_(std::move(address)), timeout_(timeout), scripts_(std::move(scripts)) {
  // hiredis writes with write(2): a write to a connection the server closed raises SIGPIPE, which must end
  // that call, not the process. The service ignores the signal anyway (http/server.cpp); so do tools.
  std::signal(SIGPIPE, SIG_IGN);
}

// The flag is set under the lock so that the thread cannot miss it between testing its condition
// and going to sleep. The join comes before the free because the thread may still be installing a
// context; it waits for an attempt already under way. Without an earlier run_script there is no
// thread to join.
RedisConnection::~RedisConnection() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
  }
  state_changed_.notify_all();
  if (connector_.joinable()) connector_.join();
  if (context_ != nullptr) redisFree(context_);
}

bool RedisConnection::reachable() {
  std::lock_guard lock(state_mutex_);
  return state_ == State::up;
}

std::optional<std::vector<std::int64_t>> RedisConnection::run_script(
    std::size_t script, const std::vector<std::string>& keys, const std::vector<std::string>& arguments) {
  {
    std::unique_lock lock(state_mutex_);
    if (state_ == State::unused) {
      try {
        // The thread waits for this lock before it looks at the state.
        connector_ = std::thread([this] { connect_in_a_loop(); });
      } catch (const std::system_error&) {
        // No thread to be had now (the process is at its limit): this call goes without the store, and a
        // later one starts the thread.
        ++calls_without_store_;
        return std::nullopt;
      }
      // Set only once the thread exists: after a failed start the state stays unused, which is
      // what lets a later call try again.
      state_ = State::connecting;
    }
    if (state_ == State::connecting) {
      // Only the first attempt is waited for; during an outage the state is down, so calls pass
      // straight on to the check below.
      state_changed_.wait_for(lock, timeout_, [this] { return state_ != State::connecting; });
    }
    if (state_ != State::up) {
      ++calls_without_store_;
      return std::nullopt;
    }
  }
  // A call that holds the connection longer than the timeout fails and drops it; no other waits longer.
  std::unique_lock connection(connection_mutex_, timeout_);
  // The state lock was released above, so another call may have dropped the context since; hence
  // the null check. Ownership is tested first because context_ and script_shas_ may be read only
  // under this lock.
  if (!connection.owns_lock() || context_ == nullptr || script >= script_shas_.size()) {
    std::lock_guard lock(state_mutex_);
    ++calls_without_store_;
    return std::nullopt;
  }
  // Tells the server where the keys end and the arguments begin. It needs a name of its own, as
  // `call` holds only views and a temporary would be gone before the command is sent.
  const std::string key_count = std::to_string(keys.size());
  std::vector<std::string_view> call = {"EVALSHA", script_shas_[script], key_count};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), arguments.begin(), arguments.end());
  Reply reply = command(context_, call);
  if (reply && reply->type == REDIS_REPLY_ERROR &&
      std::string_view(reply->str, reply->len).substr(0, kNoScriptError.size()) == kNoScriptError) {
    // The server lost its script cache (a restart, SCRIPT FLUSH): EVAL sends the text and caches it again.
    call[0] = "EVAL";
    call[1] = scripts_[script];
    reply = command(context_, call);
  }
  if (!reply) {
    drop_connection(connection_failure(context_));
    return std::nullopt;
  }
  // An error reply, even to the EVAL retry, costs the connection too, so later calls skip the
  // store until the thread has connected again.
  if (reply->type != REDIS_REPLY_ARRAY) {
    drop_connection(error_code(reply));
    return std::nullopt;
  }
  std::vector<std::int64_t> values;
  // One element that is not an integer discards the whole reply; an empty array gives an empty
  // vector, not nullopt.
  for (std::size_t i = 0; i < reply->elements; ++i) {
    const redisReply* element = reply->element[i];
    if (element->type != REDIS_REPLY_INTEGER) {
      drop_connection("an unexpected reply");
      return std::nullopt;
    }
    values.push_back(element->integer);
  }
  return values;
}

void RedisConnection::drop_connection(const std::string& failure) {
  redisFree(context_);
  context_ = nullptr;
  // Must come before the count: the first failure of an outage resets the counter to 0, and this
  // call then makes it 1.
  note_outage(failure);
  std::lock_guard lock(state_mutex_);
  ++calls_without_store_;
}

void RedisConnection::note_outage(const std::string& failure) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = State::down;
    // Failed retries come through here as well; the flag keeps them from logging again or
    // resetting the start time and the count.
    if (!outage_logged_) {
      outage_logged_ = true;
      outage_began_ = std::chrono::steady_clock::now();
      calls_without_store_ = 0;
      log_event("btxgate: pacing store " + redis_url_for_logs(address_) + " unreachable (" + failure +
                "): calls are paced by this instance's own mirror until it is back");
    }
  }
  state_changed_.notify_all();
}

void RedisConnection::connect_in_a_loop() {
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  bool connected_once = false;
  for (;;) {
    {
      std::unique_lock lock(state_mutex_);
      state_changed_.wait(
          lock, [this] { return stopping_ || state_ == State::connecting || state_ == State::down; });
      if (stopping_) return;
      // The second runs from the start of the last attempt: one that took 300 ms is followed by a
      // 700 ms wait, and a connection lost after a minute is remade at once. Waiting on the
      // condition lets the destructor cut the pause short.
      if (last_attempt &&
          state_changed_.wait_until(lock, *last_attempt + kRetryInterval, [this] { return stopping_; })) {
        return;
      }
    }
    last_attempt = std::chrono::steady_clock::now();
    std::string failure;
    std::vector<std::string> shas;
    redisContext* fresh = connect_and_prepare(failure, shas);
    if (fresh == nullptr) {
      note_outage(failure);
      continue;
    }
    {
      // Context and hashes are replaced together under one lock, and before the state says up, so
      // a call let through finds both.
      std::lock_guard connection(connection_mutex_);
      if (context_ != nullptr) redisFree(context_);
      context_ = fresh;
      script_shas_ = std::move(shas);
    }
    {
      std::lock_guard lock(state_mutex_);
      state_ = State::up;
      // A first attempt that failed has already logged an outage, so the later success is reported
      // as "back" and not as a first connection.
      if (outage_logged_) {
        log_event("btxgate: pacing store " + redis_url_for_logs(address_) + " back after " +
                  seconds_text(std::chrono::steady_clock::now() - outage_began_) + " s; " +
                  std::to_string(calls_without_store_) + " calls were paced by this instance's own mirror");
        outage_logged_ = false;
      } else if (!connected_once) {
        log_event("btxgate: pacing shared through " + redis_url_for_logs(address_));
      }
      connected_once = true;
      calls_without_store_ = 0;
    }
    state_changed_.notify_all();
  }
}

redisContext* RedisConnection::connect_and_prepare(std::string& failure,
                                                   std::vector<std::string>& script_shas) {
  const timeval tv = as_timeval(timeout_);
  redisContext* context =
      address_.socket_path.empty()
          ? redisConnectWithTimeout(address_.host.c_str(), static_cast<int>(address_.port), tv)
          : redisConnectUnixWithTimeout(address_.socket_path.c_str(), tv);
  if (context == nullptr || context->err != 0) {
    failure = connection_failure(context);
    if (context != nullptr) redisFree(context);
    return nullptr;
  }
  // The connect timeout covers only connecting; this one bounds each later read and write,
  // including the set-up commands below.
  redisSetTimeout(context, tv);
  if (address_.socket_path.empty()) redisEnableKeepAlive(context);
  // Callers build `why` from the context's error text before this frees the context, so the text
  // outlives it.
  const auto fail = [&](std::string why) {
    failure = std::move(why);
    redisFree(context);
    return nullptr;
  };
  // Comes first because a server that demands a password refuses the other commands until then.
  // Without a user, AUTH carries the password alone.
  if (address_.has_password) {
    std::vector<std::string_view> auth = {"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    const Reply reply = command(context, auth);
    // Whatever the server said, only that it refused is logged.
    if (!reply) return fail(connection_failure(context));
    if (!is_status(reply, "OK")) return fail("the server refused the user and password");
  }
  // A new connection starts on database 0, so only another number needs a SELECT.
  if (address_.database != 0) {
    const std::string database = std::to_string(address_.database);
    const Reply reply = command(context, {"SELECT", database});
    if (!reply) return fail(connection_failure(context));
    if (!is_status(reply, "OK")) return fail("the server refused database " + database);
  }
  // Loaded in the order of scripts_, so that one index finds both a script's hash and its text in
  // run_script.
  for (const std::string& script : scripts_) {
    const Reply loaded = command(context, {"SCRIPT", "LOAD", script});
    if (!loaded) return fail(connection_failure(context));
    if (loaded->type != REDIS_REPLY_STRING) return fail(error_code(loaded));
    script_shas.emplace_back(loaded->str, loaded->len);
  }
  return context;
}

}  // namespace btx
