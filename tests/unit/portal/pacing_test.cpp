// Bucket mirror, line order, operating-time waits and the repeat loop of a paced call, on a fake clock.
#include "portal/pacing.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "support/shared_bucket_level.h"

namespace btx {
namespace {

using std::chrono::milliseconds;

PacingTime at_ms(std::int64_t ms) { return PacingTime{} + std::chrono::hours(1) + milliseconds(ms); }

std::int64_t ms_after(PacingTime later, PacingTime earlier) {
  return std::chrono::duration_cast<milliseconds>(later - earlier).count();
}

TEST(BucketLimits, KeepTenPercentOfTheBurstFree) {
  struct Case {
    std::int64_t burst;
    double usable;
  };
  for (const Case c : {Case{50, 45}, Case{250, 225}, Case{51, 45}, Case{10, 9}, Case{2, 1}, Case{1, 1}}) {
    const BucketLimits limits = bucket_limits(2, c.burst);
    EXPECT_EQ(limits.usable, c.usable) << "burst " << c.burst;
    EXPECT_EQ(limits.burst, static_cast<double>(c.burst));
  }
}

TEST(BucketMirror, FillsToTheUsablePartAtOnceThenOneCallPerDrainedRequest) {
  BucketMirror bucket(bucket_limits(2, 50));
  const PacingTime start = at_ms(0);
  for (int i = 0; i < 45; ++i) {
    ASSERT_EQ(bucket.next_allowed(start), start) << "call " << i;
    bucket.add_request(start);
  }
  EXPECT_DOUBLE_EQ(bucket.level(start), 45);
  // Full: the 46th call waits until one request has drained (rate 2/s: 500 ms).
  EXPECT_EQ(ms_after(bucket.next_allowed(start), start), 500);
  EXPECT_DOUBLE_EQ(bucket.level(at_ms(250)), 44.5);
  EXPECT_EQ(ms_after(bucket.next_allowed(at_ms(250)), at_ms(250)), 250);
  bucket.add_request(at_ms(500));
  EXPECT_EQ(ms_after(bucket.next_allowed(at_ms(500)), at_ms(500)), 500);
  // It never drains below empty: after a long rest the whole usable part is there again.
  EXPECT_DOUBLE_EQ(bucket.level(at_ms(600000)), 0);
  EXPECT_EQ(bucket.next_allowed(at_ms(600000)), at_ms(600000));
}

TEST(BucketMirror, ARateRefusalMarksItFull) {
  BucketMirror bucket(bucket_limits(2, 50));
  bucket.add_request(at_ms(0));
  bucket.mark_full(at_ms(0));
  EXPECT_DOUBLE_EQ(bucket.level(at_ms(0)), 50);
  // From the full 50 down to 44 (room for one more under 45): 6 requests at 2/s.
  EXPECT_EQ(ms_after(bucket.next_allowed(at_ms(0)), at_ms(0)), 3000);
}

TEST(BucketMirror, AClockReadingFromBeforeTheLastChangeDoesNotDrainOrGoBack) {
  BucketMirror bucket(bucket_limits(2, 50));
  bucket.add_request(at_ms(1000));
  bucket.add_request(at_ms(900));  // another thread read the clock a little earlier
  EXPECT_DOUBLE_EQ(bucket.level(at_ms(1000)), 2);
  EXPECT_DOUBLE_EQ(bucket.level(at_ms(1500)), 1);
}

TEST(TicketLine, ServesInTheOrderTicketsWereTakenAndSkipsThoseWhoLeave) {
  TicketLine line;
  const auto first = line.take_ticket();
  const auto second = line.take_ticket();
  const auto third = line.take_ticket();
  EXPECT_TRUE(line.is_turn(first));
  EXPECT_FALSE(line.is_turn(second));
  line.leave(second);  // gave up while waiting: no effect on the head
  EXPECT_TRUE(line.is_turn(first));
  line.leave(first);
  EXPECT_TRUE(line.is_turn(third));
  const auto fourth = line.take_ticket();
  EXPECT_FALSE(line.is_turn(fourth));
  line.leave(third);
  EXPECT_TRUE(line.is_turn(fourth));
  EXPECT_EQ(line.waiting(), 1u);
}

// A fake clock for the shared bucket: every wait moves it forward by the wait's length.
struct FakeWaits {
  PacingTime now = at_ms(0);
  bool gone = false;
  std::vector<std::int64_t> waits;
  detail::PacingWaits ports() {
    return {[this] { return now; },
            [this](std::condition_variable&, std::unique_lock<std::mutex>&, PacingClock::duration length) {
              waits.push_back(std::chrono::duration_cast<milliseconds>(length).count());
              now += length;
            }};
  }
  std::function<bool()> client_gone() {
    return [this] { return gone; };
  }
};

TEST(SharedBucket, WaitsOnlyAsLongAsTheBucketNeeds) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  for (int i = 0; i < 45; ++i)
    ASSERT_EQ(bucket.wait_for_turn(clock.client_gone()), SharedBucket::Turn::immediate);
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone()), SharedBucket::Turn::waited);
  // 500 ms in slices of at most 100 ms, so a departing client is seen within a slice.
  std::int64_t total = 0;
  for (const auto w : clock.waits) {
    EXPECT_LE(w, 100);
    total += w;
  }
  EXPECT_EQ(total, 500);
  EXPECT_EQ(ms_after(clock.now, at_ms(0)), 500);
}

TEST(SharedBucket, AClientThatLeavesGivesUpItsPlace) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  for (int i = 0; i < 45; ++i) bucket.wait_for_turn(clock.client_gone());
  clock.gone = true;
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone()), SharedBucket::Turn::client_left);
  EXPECT_DOUBLE_EQ(testing::SharedBucketLevel::now(bucket), 45);  // the call that was not made is not counted
  clock.gone = false;
  bucket.note_rate_refusal();
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone()), SharedBucket::Turn::waited);
  EXPECT_EQ(ms_after(clock.now, at_ms(0)), 3000);
}

// A shared store seen by the bucket: the places it answers, in order; nullopt: it did not answer.
struct ScriptedStore {
  std::deque<std::optional<SharedPlace>> places;
  int asked = 0;
  SharedPlaceTaker taker() {
    return [this] {
      ++asked;
      std::optional<SharedPlace> place = places.front();
      if (places.size() > 1) places.pop_front();
      return place;
    };
  }
};

SharedPlace place_after(std::int64_t wait_ms, double level) {
  SharedPlace place;
  place.wait = milliseconds(wait_ms);
  place.level = level;
  return place;
}

TEST(SharedBucket, TakesItsPlaceFromTheStoreAndTheMirrorAdoptsTheSharedLevel) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  ScriptedStore store{{place_after(0, 12), place_after(700, 30)}};
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::immediate);
  EXPECT_DOUBLE_EQ(testing::SharedBucketLevel::now(bucket),
                   12);  // other instances' calls counted, not only this one
  // The store's wait is waited at the head of the line, in slices a departing client can end.
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::waited);
  EXPECT_EQ(ms_after(clock.now, at_ms(0)), 700);
  for (const auto w : clock.waits) EXPECT_LE(w, 100);
  EXPECT_DOUBLE_EQ(testing::SharedBucketLevel::now(bucket), 30 - 0.7 * 2);
  EXPECT_EQ(store.asked, 2);  // once a call, however many slices it waited
  clock.gone = true;
  ScriptedStore far{{place_after(5000, 45)}};
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), far.taker()), SharedBucket::Turn::client_left);
}

TEST(SharedBucket, ACallTheStoreDoesNotAnswerIsPacedByTheMirrorFromTheLastSharedLevel) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  ScriptedStore store{{place_after(0, 44), std::nullopt}};
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::immediate);
  // Away: 44 + 1 fits under 45 at once, the next waits for the mirror to drain one (500 ms).
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::immediate);
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::waited);
  EXPECT_EQ(ms_after(clock.now, at_ms(0)), 500);
  EXPECT_EQ(store.asked, 3);
}

TEST(SharedBucket, AMethodBlockedInTheStoreTakesNoPlace) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  SharedPlace blocked;
  blocked.method_blocked = milliseconds(4000);
  ScriptedStore store{{blocked, place_after(0, 1)}};
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::method_blocked);
  EXPECT_DOUBLE_EQ(testing::SharedBucketLevel::now(bucket), 0);
  EXPECT_TRUE(bucket.idle_now());  // it left the line
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone(), store.taker()), SharedBucket::Turn::immediate);
}

// A store call that throws (its connection could not start a thread, say) ends the call, and the caller's
// place at the head of the line goes with it: every later call of the portal would wait behind it otherwise.
TEST(SharedBucket, AStoreCallThatThrowsLeavesTheLine) {
  FakeWaits clock;
  SharedBucket bucket(bucket_limits(2, 50), clock.ports());
  const SharedPlaceTaker throwing = []() -> std::optional<SharedPlace> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_THROW(bucket.wait_for_turn(clock.client_gone(), throwing), std::system_error);
  ASSERT_TRUE(bucket.idle_now()) << "the line still holds the call that threw";
  EXPECT_EQ(bucket.wait_for_turn(clock.client_gone()), SharedBucket::Turn::immediate);
}

TEST(OperatingResetAt, IsReadFromTheTimeObjectAtTheEndOfAReply) {
  struct Case {
    const char* reply;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {R"({"result":[],"time":{"start":1.5,"operating":12.25,"operating_reset_at":1767000000}})", 1767000000},
      {R"({"error":"OPERATION_TIME_LIMIT","time":{"operating_reset_at": 1767000123.5}})", 1767000123.5},
      {R"({"result":[],"time":{"operating_reset_at":"1767000042"}})", 1767000042},
      {R"({"result":[],"time":{"operating":3}})", std::nullopt},
      {R"({"result":[],"time":{"operating_reset_at":null}})", std::nullopt},
      {"error", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(operating_reset_at_in_reply(c.reply), c.expected) << c.reply;
  // Only the tail is looked at: a member far from the end (inside the records) is not taken.
  std::string long_reply = R"({"result":[{"x":{"operating_reset_at":5}},")" + std::string(5000, 'a') + "\"]}";
  EXPECT_EQ(operating_reset_at_in_reply(long_reply), std::nullopt);
}

TEST(OperatingTimeWait, LastsUntilTheResetBoundedByTheLongestWait) {
  struct Case {
    const char* what;
    std::optional<double> reset_at;
    std::int64_t waited_ms;
    std::int64_t longest_ms;
    std::optional<std::int64_t> expected_ms;
  };
  const double now = 1767000000;
  const Case cases[] = {
      {"until the reset time", now + 42.5, 0, 600000, 42500},
      {"unknown reset: a minute", std::nullopt, 0, 600000, 60000},
      {"reset already passed: the shortest wait", now - 10, 0, 600000, 1000},
      {"longer than allowed: relayed", now + 601, 0, 600000, std::nullopt},
      {"exactly the longest", now + 600, 0, 600000, 600000},
      {"earlier waits of the same call count", now + 60, 550000, 600000, std::nullopt},
      {"no waits allowed at all", now + 1, 0, 0, std::nullopt},
      {"a reset time years ahead", now + 1e12, 0, 86400000, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto wait =
        operating_time_wait(c.reset_at, now, milliseconds(c.waited_ms), milliseconds(c.longest_ms));
    if (c.expected_ms) {
      ASSERT_TRUE(wait.has_value()) << c.what;
      EXPECT_EQ(wait->count(), *c.expected_ms) << c.what;
    } else {
      EXPECT_FALSE(wait.has_value()) << c.what;
    }
  }
}

TEST(PortalHost, IsTheNormalisedHostAndPortOfTheWebhook) {
  struct Case {
    const char* webhook;
    const char* host;
  };
  for (const Case c : {
           Case{"https://Portal.Bitrix24.ru/rest/1/token/", "portal.bitrix24.ru"},
           Case{"http://127.0.0.1:8080/rest/1/t/", "127.0.0.1:8080"},
           Case{"https://user:pw@host.example/rest/", "host.example"},
           Case{"https://host.example?x=1", "host.example"},

           // One portal, however its webhook names it: letter case, a trailing dot, the default port.
           Case{"https://portal.example./rest/1/t/", "portal.example"},
           Case{"https://PORTAL.example.:443/rest/1/t/", "portal.example"},
           Case{"HTTPS://portal.example:0443/rest/", "portal.example"},
           Case{"https://portal.example:/rest/", "portal.example"},
           Case{"http://portal.example:80/rest/", "portal.example"},

           Case{"http://[::1]:80/rest/", "[::1]"},
           Case{"https://[::1]/rest/", "[::1]"},
           // Other ports are other portals (or other test portals on one machine).
           Case{"https://portal.example:80/rest/", "portal.example:80"},
           Case{"http://portal.example:443/rest/", "portal.example:443"},
           Case{"http://[::1]:8443/rest/", "[::1]:8443"},
           // A text that is no URL makes no call; its key is the empty text.
           Case{"host.example/rest/", ""},
           Case{"portal.example:80/rest/", ""},
           Case{"https://portal.example:99999/rest/", ""},
       }) {
    EXPECT_EQ(portal_host_of(c.webhook), c.host) << c.webhook;
  }
}

// A scripted portal for the repeat loop: replies in order, the last repeating; sleeps are recorded.
struct ScriptedCall {
  explicit ScriptedCall(std::deque<std::string> scripted) : replies(std::move(scripted)) {}
  std::deque<std::string> replies;
  int calls = 0;
  int waits_counted = 0;
  int refusals_noted = 0;
  std::vector<std::int64_t> sleeps;
  bool leave_on_sleep = false;
  std::optional<double> remembered;
  std::optional<double> blocked_until;      // the method's block, as the bucket knows it
  std::vector<double> blocks;               // what the call reported as blocked
  CallFailure failure = CallFailure::none;  // of every call

  detail::PacedCallPorts ports() {
    return {[this] {
              ++calls;
              std::string reply = replies.front();
              if (replies.size() > 1) replies.pop_front();
              return RestReply{reply, failure};
            },
            [this](bool honour_block) {
              if (honour_block && blocked_until && *blocked_until > 1767000000.0) {
                return SharedBucket::Turn::method_blocked;
              }
              return SharedBucket::Turn::immediate;
            },
            [this] { ++refusals_noted; },
            [this](milliseconds length) {
              sleeps.push_back(length.count());
              return !leave_on_sleep;
            },
            [] { return 1767000000.0; },
            [this] { return remembered; },
            [this](double value) { remembered = value; },
            [this] { ++waits_counted; },
            [this] { return blocked_until; },
            [this](double until) { blocks.push_back(until); }};
  }
};

constexpr const char* kRateRefusal =
    R"({"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many requests"})";

TEST(PacedCall, RepeatsARateRefusalAfterThePauseWithTheBucketMarkedFull) {
  ScriptedCall portal({kRateRefusal, kRateRefusal, R"({"result":[1]})"});
  const PacedReply reply = detail::paced_call(portal.ports(), milliseconds(5000), milliseconds(600000));
  EXPECT_EQ(reply.body, R"({"result":[1]})");
  EXPECT_FALSE(reply.client_left);
  EXPECT_EQ(portal.calls, 3);
  EXPECT_EQ(portal.refusals_noted, 2);
  EXPECT_EQ(portal.sleeps, (std::vector<std::int64_t>{5000, 5000}));
  EXPECT_EQ(portal.waits_counted, 2);
}

TEST(PacedCall, WaitsForTheOperatingResetTimeThenRepeats) {
  // The reset time comes from an earlier reply of the method, the refusal itself carries none.
  ScriptedCall portal({R"({"error":"OPERATION_TIME_LIMIT","error_description":"Method is blocked"})",
                       R"({"result":[2],"time":{"operating_reset_at":1767000100}})"});
  portal.remembered = 1767000030;
  const PacedReply reply = detail::paced_call(portal.ports(), milliseconds(5000), milliseconds(600000));
  EXPECT_EQ(reply.body, R"({"result":[2],"time":{"operating_reset_at":1767000100}})");
  EXPECT_EQ(portal.sleeps, (std::vector<std::int64_t>{30000}));
  EXPECT_EQ(portal.remembered, 1767000100);  // the newest reply's reset time is remembered
  // The method is blocked for every other caller until the reset; this one repeats without looking.
  EXPECT_EQ(portal.blocks, (std::vector<double>{1767000030}));
  EXPECT_EQ(portal.calls, 2);
}

TEST(PacedCall, ABlockedMethodIsWaitedForOnceThenCalled) {
  struct Case {
    double blocked_until;
    std::int64_t longest_ms;
    std::vector<std::int64_t> sleeps;
  };
  for (const Case& c : {
           Case{1767000020, 600000, {20000}},
           Case{1767000000.2, 600000, {1000}},  // the shortest operating wait, as for a refusal
           Case{1767000900, 600000, {}},        // past the longest wait: the call goes, as it would refused
       }) {
    ScriptedCall portal({R"({"result":[3]})"});
    portal.blocked_until = c.blocked_until;
    const PacedReply reply =
        detail::paced_call(portal.ports(), milliseconds(5000), milliseconds(c.longest_ms));
    EXPECT_EQ(reply.body, R"({"result":[3]})");
    EXPECT_EQ(portal.sleeps, c.sleeps) << c.blocked_until;
    EXPECT_EQ(portal.waits_counted, static_cast<int>(c.sleeps.size()));
    EXPECT_EQ(portal.calls, 1);
  }
  ScriptedCall leaving({R"({"result":[3]})"});
  leaving.blocked_until = 1767000020;
  leaving.leave_on_sleep = true;
  EXPECT_TRUE(detail::paced_call(leaving.ports(), milliseconds(5000), milliseconds(600000)).client_left);
  EXPECT_EQ(leaving.calls, 0);
}

TEST(PacedCall, RelaysAnOperatingRefusalWhoseWaitIsTooLong) {
  const std::string refusal =
      R"({"error":"OPERATION_TIME_LIMIT","error_description":"x","time":{"operating_reset_at":1767000200}})";
  ScriptedCall portal({refusal});
  const PacedReply reply = detail::paced_call(portal.ports(), milliseconds(5000), milliseconds(150000));
  EXPECT_EQ(reply.body, refusal);
  EXPECT_TRUE(portal.sleeps.empty());
  EXPECT_EQ(portal.calls, 1);
  // Repeated refusals add up: 60 s each with no reset known, at most 150 s in all -> two waits.
  ScriptedCall unknown({R"({"error":"OPERATION_TIME_LIMIT","error_description":"x"})"});
  detail::paced_call(unknown.ports(), milliseconds(5000), milliseconds(150000));
  EXPECT_EQ(unknown.sleeps, (std::vector<std::int64_t>{60000, 60000}));
  EXPECT_EQ(unknown.calls, 3);
}

TEST(PacedCall, OtherRepliesPassUnchangedAndADepartureEndsAWait) {
  for (const char* body : {R"({"error":"ACCESS_DENIED","error_description":"x"})", "error", ""}) {
    ScriptedCall portal({body});
    const PacedReply reply = detail::paced_call(portal.ports(), milliseconds(5000), milliseconds(600000));
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(portal.calls, 1);
  }
  ScriptedCall failing({""});
  failing.failure = CallFailure::connection_refused;
  const PacedReply failed = detail::paced_call(failing.ports(), milliseconds(5000), milliseconds(600000));
  EXPECT_EQ(failed.failure, CallFailure::connection_refused);
  EXPECT_EQ(failing.calls, 1);
  ScriptedCall leaving({kRateRefusal});
  leaving.leave_on_sleep = true;
  const PacedReply reply = detail::paced_call(leaving.ports(), milliseconds(5000), milliseconds(600000));
  EXPECT_TRUE(reply.client_left);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(leaving.calls, 1);
}

}  // namespace
}  // namespace btx
