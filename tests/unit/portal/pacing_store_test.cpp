// The shared buckets against a real redis-server (Debian's, started on a Unix socket of a temporary
// directory for each test): the places the script gives out, a full bucket, method blocks, key names and
// their expiry, the script cache lost, a password, and a store that comes back after being away.
#include "portal/pacing_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace btx {
namespace {

using std::chrono::milliseconds;

// redis-server on a Unix socket, no TCP port, no persistence; stopped and removed at the end.
class RedisServer {
 public:
  explicit RedisServer(std::string socket_path, std::string password = "")
      : socket_path_(std::move(socket_path)) {
    std::vector<std::string> arguments = {
        "redis-server", "--port", "0", "--unixsocket", socket_path_, "--save", "", "--appendonly", "no"};
    if (!password.empty()) {
      arguments.push_back("--requirepass");
      arguments.push_back(password);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      ADD_FAILURE() << "cannot start redis-server (scripts/install-deps.sh installs it)";
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_path_); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(socket_path_)) << "redis-server did not open its socket";
  }
  ~RedisServer() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(socket_path_);
  }

  // One command on a connection of its own, for looking at what the store keeps.
  long long integer_reply(const std::vector<std::string>& command, const std::string& password = "") const {
    redisContext* context = redisConnectUnix(socket_path_.c_str());
    if (!password.empty()) freeReplyObject(redisCommand(context, "AUTH %s", password.c_str()));
    std::vector<const char*> texts;
    std::vector<std::size_t> lengths;
    for (const std::string& part : command) {
      texts.push_back(part.data());
      lengths.push_back(part.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(texts.size()), texts.data(), lengths.data()));
    const long long value = reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -100;
    const bool status = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    freeReplyObject(reply);
    redisFree(context);
    return status ? 0 : value;
  }

 private:
  std::string socket_path_;
  pid_t pid_ = -1;
};

class PacingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/btxgate-redis-XXXXXX";
    directory_ = mkdtemp(pattern);
    socket_path_ = directory_ + "/redis.sock";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  RedisAddress address(std::string password = "") const {
    RedisAddress a = *parse_redis_url("unix://" + socket_path_);
    a.password = std::move(password);
    a.has_password = !a.password.empty();
    return a;
  }

  std::string directory_;
  std::string socket_path_;
};

std::int64_t wait_ms(const SharedPlace& place) {
  return std::chrono::duration_cast<milliseconds>(place.wait).count();
}

TEST_F(PacingStoreTest, PlacesQueueInOneBucketAtTheMirrorsRateAndARefusalFillsIt) {
  RedisServer server(socket_path_);
  PacingStore store(address(), milliseconds(1000));
  const BucketLimits limits = bucket_limits(1, 10);  // one a second; 9 usable of 10
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "user.get");
  for (int i = 0; i < 9; ++i) {
    const std::optional<SharedPlace> place = store.take_place(keys, limits, true);
    ASSERT_TRUE(place) << i;
    EXPECT_EQ(wait_ms(*place), 0) << i;
  }
  // The bucket's usable part is taken: each further place waits one more drained request, counted at once,
  // so two instances asking one after the other get places a second apart.
  for (const std::int64_t most : {1000, 2000, 3000}) {
    const std::optional<SharedPlace> place = store.take_place(keys, limits, true);
    ASSERT_TRUE(place);
    EXPECT_LE(wait_ms(*place), most);
    EXPECT_GT(wait_ms(*place), most - 500);
    EXPECT_GT(place->level, 9.0);
  }
  // Another host has a bucket of its own.
  const std::optional<SharedPlace> other =
      store.take_place(pacing_store_keys("b.example", "user.get"), limits, true);
  ASSERT_TRUE(other);
  EXPECT_EQ(wait_ms(*other), 0);
  EXPECT_NEAR(other->level, 1.0, 0.01);

  // A rate refusal: the bucket is full (10), and the next place waits until 8 remain.
  const PacingStoreKeys refused = pacing_store_keys("c.example", "user.get");
  ASSERT_TRUE(store.take_place(refused, limits, true));
  store.mark_full(refused, limits);
  const std::optional<SharedPlace> after = store.take_place(refused, limits, true);
  ASSERT_TRUE(after);
  EXPECT_LE(wait_ms(*after), 2000);
  EXPECT_GT(wait_ms(*after), 1500);
}

TEST_F(PacingStoreTest, ABlockedMethodTakesNoPlaceUntilItsBlockExpires) {
  RedisServer server(socket_path_);
  PacingStore store(address(), milliseconds(1000));
  const BucketLimits limits = bucket_limits(2, 50);
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "crm.deal.list?start=0");
  store.block_method(keys, 0.6);
  std::optional<SharedPlace> place = store.take_place(keys, limits, true);
  ASSERT_TRUE(place && place->method_blocked);
  EXPECT_LE(place->method_blocked->count(), 600);
  EXPECT_GT(place->method_blocked->count(), 300);
  EXPECT_DOUBLE_EQ(place->level, 0);  // no place was counted
  // A shorter block does not shorten it.
  store.block_method(keys, 0.05);
  place = store.take_place(keys, limits, true);
  ASSERT_TRUE(place && place->method_blocked);
  EXPECT_GT(place->method_blocked->count(), 200);
  // Not honoured (the caller waited once already), or another method: a place.
  place = store.take_place(keys, limits, false);
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->method_blocked);
  place = store.take_place(pacing_store_keys("portal.example", "crm.deal.fields"), limits, true);
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->method_blocked);
  std::this_thread::sleep_for(milliseconds(650));
  place = store.take_place(keys, limits, true);
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->method_blocked);
}

TEST_F(PacingStoreTest, KeysNameAHashOfTheHostAndExpireOnceIdle) {
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "crm.deal.list?filter[>ID]=7");
  EXPECT_EQ(keys.bucket.find("portal"), std::string::npos) << keys.bucket;
  EXPECT_EQ(keys.bucket.rfind("btxgate:{", 0), 0u) << keys.bucket;
  EXPECT_EQ(keys.method_block.substr(0, keys.method_block.find('}')),
            keys.bucket.substr(0, keys.bucket.find('}')));
  EXPECT_EQ(keys.method_block.substr(keys.method_block.rfind(':') + 1), "crm.deal.list");
  EXPECT_NE(pacing_store_keys("portal2.example", "x").bucket, keys.bucket);
  // A method name of odd bytes is hashed too.
  EXPECT_EQ(pacing_store_keys("h", "a b\r\n").method_block.find(' '), std::string::npos);

  RedisServer server(socket_path_);
  PacingStore store(address(), milliseconds(1000));
  const BucketLimits limits = bucket_limits(2, 50);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.take_place(keys, limits, true));
  store.block_method(keys, 5);
  // 4 requests drain in 2 s: the bucket's key lives that long and a second more; the block its 5 s.
  const long long bucket_ttl = server.integer_reply({"PTTL", keys.bucket});
  EXPECT_GT(bucket_ttl, 2000);
  EXPECT_LE(bucket_ttl, 3000);
  const long long block_ttl = server.integer_reply({"PTTL", keys.method_block});
  EXPECT_GT(block_ttl, 4000);
  EXPECT_LE(block_ttl, 5000);
}

// Two instances (two stores on one server) reserve from one method's budget: each sees the other's calls
// in flight and the reports the other adopted. Times are given, so nothing sleeps.
TEST_F(PacingStoreTest, TwoInstancesReserveFromOneOperatingBudget) {
  RedisServer server(socket_path_);
  PacingStore first(address(), milliseconds(1000));
  PacingStore second(address(), milliseconds(1000));
  const OperatingLimits limits = operating_limits(10, 60);  // 9 s usable
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "user.get?start=50");
  const double now = 1000;
  const auto reserve = [&](PacingStore& store, double at, std::int64_t wanted) {
    std::optional<SharedReservation> reserved = store.reserve_operating(keys, limits, at, wanted);
    EXPECT_TRUE(reserved);
    return reserved.value_or(SharedReservation{});
  };
  // No cost known yet: one call at a time, whichever instance asks.
  const SharedReservation probe = reserve(first, now, 5);
  EXPECT_EQ(probe.room.calls, 1);
  EXPECT_DOUBLE_EQ(probe.seconds, kUnknownCallCost);
  SharedReservation none = reserve(second, now, 5);
  EXPECT_EQ(none.room.calls, 0);
  EXPECT_NEAR(none.room.look_again_at, now + kBudgetLookAgainSeconds, 1e-6);
  // Its reply: 2 s spent, a call costs 2 s. The other instance may now have 3 of the 7 s left.
  ASSERT_TRUE(first.settle_operating(keys, limits, now, probe.reservation, {{2, 1030, 2}}));
  const SharedReservation three = reserve(second, now, 5);
  EXPECT_EQ(three.room.calls, 3);
  EXPECT_DOUBLE_EQ(three.seconds, 6);
  none = reserve(first, now, 5);
  EXPECT_EQ(none.room.calls, 0);
  EXPECT_NEAR(none.room.look_again_at, now + kBudgetLookAgainSeconds, 1e-6);
  // Their replies fill the period: the next call waits for its reset, and goes once it has passed.
  ASSERT_TRUE(second.settle_operating(keys, limits, now, three.reservation, {{6, 1030, 2}, {8, 1030, 2}}));
  none = reserve(first, now + 1, 5);
  EXPECT_EQ(none.room.calls, 0);
  EXPECT_NEAR(none.room.look_again_at, 1030, 1e-6);
  EXPECT_EQ(reserve(first, 1031, 5).room.calls, 4);

  // A reservation its instance never gave back no longer counts after a window.
  const PacingStoreKeys lapsing = pacing_store_keys("portal.example", "crm.deal.list");
  ASSERT_EQ(first.reserve_operating(lapsing, limits, now, 1)->room.calls, 1);
  EXPECT_EQ(second.reserve_operating(lapsing, limits, now + 1, 1)->room.calls, 0);
  EXPECT_EQ(second.reserve_operating(lapsing, limits, now + 61, 1)->room.calls, 1);

  // A refusal met by one instance fills the budget for the other until the reset time it named.
  const PacingStoreKeys refused = pacing_store_keys("portal.example", "crm.lead.list");
  first.exhaust_operating(refused, limits, 1500, now);
  none = second.reserve_operating(refused, limits, now, 1).value_or(SharedReservation{});
  EXPECT_EQ(none.room.calls, 0);
  EXPECT_NEAR(none.room.look_again_at, 1500, 1e-6);
  // The key lives until a window after the period it knows of (times here are the callers').
  const long long ttl = server.integer_reply({"PTTL", refused.operating_budget});
  EXPECT_GT(ttl, 500 * 1000);
  EXPECT_LE(ttl, 561 * 1000);
}

TEST_F(PacingStoreTest, AStoreThatLostItsScriptsOrNeedsAPasswordStillAnswers) {
  RedisServer server(socket_path_, "pw-of-the-test");
  const BucketLimits limits = bucket_limits(2, 50);
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "user.get");
  PacingStore wrong(address("not-the-password"), milliseconds(1000));
  EXPECT_FALSE(wrong.take_place(keys, limits, true));
  EXPECT_FALSE(wrong.reachable());

  PacingStore store(address("pw-of-the-test"), milliseconds(1000));
  ASSERT_TRUE(store.take_place(keys, limits, true));
  EXPECT_EQ(server.integer_reply({"SCRIPT", "FLUSH"}, "pw-of-the-test"), 0);
  const std::optional<SharedPlace> place = store.take_place(keys, limits, true);
  ASSERT_TRUE(place);
  EXPECT_NEAR(place->level, 2.0, 0.1);
  EXPECT_TRUE(store.reachable());
}

TEST_F(PacingStoreTest, CallsGoWithoutAStoreThatIsAwayAndUseItAgainOnceItIsBack) {
  const BucketLimits limits = bucket_limits(2, 50);
  const PacingStoreKeys keys = pacing_store_keys("portal.example", "user.get");
  PacingStore store(address(), milliseconds(100));
  EXPECT_FALSE(store.take_place(keys, limits, true));
  EXPECT_FALSE(store.take_place(keys, limits, true));
  {
    RedisServer server(socket_path_);
    // Tried again once a second in the background.
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) {
      back = store.take_place(keys, limits, true).has_value();
      if (!back) std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(back);
    server.stop();
    EXPECT_FALSE(store.take_place(keys, limits, true));
    EXPECT_FALSE(store.reachable());
  }
}

}  // namespace
}  // namespace btx
