// A method's operating-time budget: the reports it reads, the calls it lets go and when it looks again.
#include "portal/operating_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace btx {
namespace {

// A fixed clock: the time is passed in as an argument, so periods can end without the tests
// sleeping.
constexpr double kNow = 1700000000;

// A budget of 8 seconds in a window of 20, of which 7.2 are usable; small enough to follow the
// sums by hand.
OperatingLimits eight_per_twenty() { return operating_limits(8, 20); }

TEST(OperatingLimits, KeepTenPercentOfTheBudgetFree) {
  EXPECT_DOUBLE_EQ(operating_limits(480, 600).usable, 432);
  EXPECT_DOUBLE_EQ(eight_per_twenty().usable, 7.2);
  // A budget of 0 is kept as 0, which budget_room takes as no limit.
  EXPECT_DOUBLE_EQ(operating_limits(0, 600).budget, 0);
}

TEST(OperatingReport, ReadFromTheTimeObjectThatEndsAReply) {
  struct Case {
    const char* reply;
    bool found;
    double operating;
    double reset_at;
  };
  // The reset time may be a number or a quoted number, and a newline after the reply does no harm.
  // A time object without operating gives no report.
  const Case cases[] = {
      {R"({"result":[],"time":{"start":1.5,"processing":0.1,"operating":3.25,)"
       R"("operating_reset_at":1700000020}})",
       true, 3.25, 1700000020},
      {"{\"result\":[],\"time\":{\"operating\":0,\"operating_reset_at\":\"1700000600\"}}\n", true, 0,
       1700000600},
      // A record's own member named so is not the reply's.
      {R"({"result":[{"time":{"operating":99}}],"total":1})", false, 0, 0},
      {R"({"result":[],"time":{"start":1.5}})", false, 0, 0},
      {R"({"error":"QUERY_LIMIT_EXCEEDED"})", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<OperatingReport> report = operating_report_in_reply(c.reply);
    // Must stop the test on a mismatch, since the lines below dereference the report.
    ASSERT_EQ(report.has_value(), c.found) << c.reply;
    if (!c.found) continue;
    EXPECT_DOUBLE_EQ(report->operating, c.operating) << c.reply;
    ASSERT_TRUE(report->reset_at) << c.reply;
    EXPECT_DOUBLE_EQ(*report->reset_at, c.reset_at) << c.reply;
  }
}

// result_time is an object when the commands are keyed and an array when they are listed; both
// must give the reports in reply order. The batch's own time, with operating 0.1, must not be
// counted as a third report.
TEST(OperatingReport, EachCommandOfABatchReplyKeyedOrListed) {
  const std::string keyed =
      R"({"result":{"result":{"a":[],"b":[]},"result_error":[],"result_time":{"a":{"operating":1.1,)"
      R"("operating_reset_at":1700000020,"processing":0.1},"b":{"operating":1.2,)"
      R"("operating_reset_at":1700000020,"processing":0.1}}},)"
      R"("time":{"operating":0.1,"operating_reset_at":1700000020}})";
  const std::string listed =
      R"({"result":{"result":[[],[]],"result_error":[],"result_time":[{"operating":1.1},{"operating":1.2}]},)"
      R"("time":{"operating":0.1}})";
  for (const std::string& reply : {keyed, listed}) {
    const std::vector<OperatingReport> reports = command_reports_in_batch_reply(reply);
    ASSERT_EQ(reports.size(), 2u) << reply;
    EXPECT_DOUBLE_EQ(reports[0].operating, 1.1);
    EXPECT_DOUBLE_EQ(reports[1].operating, 1.2);
  }
  // An empty result_time and a text that is not JSON both give an empty vector, so the caller has
  // no separate failure to handle.
  EXPECT_TRUE(command_reports_in_batch_reply(R"({"result":{"result":[],"result_time":[]}})").empty());
  EXPECT_TRUE(command_reports_in_batch_reply("not json").empty());
}

// The last member is what one call cost; its default of 0.1 is the cost the sums below rely on.
OperatingReport report(double operating, double reset_at, double processing = 0.1) {
  return {operating, reset_at, processing};
}

TEST(MethodBudget, LetsCallsGoUpToTheUsablePartThenWaitsForTheReset) {
  const OperatingLimits limits = eight_per_twenty();
  MethodBudget budget;
  adopt_report(budget, report(0.1, kNow + 20), kNow);
  // 7.2 usable, 0.1 spent, 0.1 a call: 71 calls.
  EXPECT_EQ(budget_room(budget, limits, kNow, 100).calls, 71);
  // The room is capped by the number of calls wanted, here 50 of the 71 possible.
  EXPECT_EQ(budget_room(budget, limits, kNow, 50).calls, 50);
  // The reservation is returned in seconds, 50 calls at 0.1 each. The caller keeps that figure,
  // because release_calls needs it to give back the same amount.
  const double first = reserve_calls(budget, 50);
  EXPECT_NEAR(first, 5.0, 1e-9);
  // Reserved seconds count as if spent: 7.2 less 0.1 used and 5.0 reserved leaves 2.1, which is 21
  // calls.
  EXPECT_EQ(budget_room(budget, limits, kNow, 50).calls, 21);
  const double second = reserve_calls(budget, 21);
  const BudgetRoom full_in_flight = budget_room(budget, limits, kNow, 1);
  EXPECT_EQ(full_in_flight.calls, 0);
  EXPECT_LT(full_in_flight.look_again_at, kNow + 1) << "calls in flight are answered soon";

  // The replies come in: the period is spent; the next call waits for its end.
  adopt_report(budget, report(5.1, kNow + 20), kNow + 5);
  // Released only after its report is adopted. The other way round, the time of these calls would
  // for a moment be counted neither as used nor as reserved, and too many calls could go.
  release_calls(budget, first);
  adopt_report(budget, report(7.2, kNow + 20), kNow + 5);
  release_calls(budget, second);
  // Nothing is in flight now and 7.2 are used, so only the reset can make room, and the wait runs
  // to it instead of a short look again.
  const BudgetRoom spent = budget_room(budget, limits, kNow + 5, 1);
  EXPECT_EQ(spent.calls, 0);
  EXPECT_DOUBLE_EQ(spent.look_again_at, kNow + 20);
  // At the reset the period counts as empty again.
  EXPECT_EQ(budget_room(budget, limits, kNow + 20, 100).calls, 72);
}

// The reset time tells periods apart. An equal one keeps the larger used figure, a later one
// replaces it even with a smaller figure (7 becomes 0.1), and an earlier one changes nothing.
TEST(MethodBudget, AdoptsTheLatestPeriodWhateverOrderRepliesComeIn) {
  struct Case {
    const char* name;
    std::vector<OperatingReport> reports;
    double used;
    double reset_at;
  };
  const Case cases[] = {
      {"most spent of one period", {report(3, kNow + 20), report(2, kNow + 20)}, 3, kNow + 20},
      {"a new period starts afresh", {report(7, kNow + 20), report(0.1, kNow + 40)}, 0.1, kNow + 40},
      {"a late reply of an ended period is ignored",
       {report(0.1, kNow + 40), report(7, kNow + 20)},
       0.1,
       kNow + 40},
  };
  for (const Case& c : cases) {
    MethodBudget budget;
    for (const OperatingReport& r : c.reports) adopt_report(budget, r, kNow);
    EXPECT_DOUBLE_EQ(budget.used, c.used) << c.name;
    ASSERT_TRUE(budget.reset_at) << c.name;
    EXPECT_DOUBLE_EQ(*budget.reset_at, c.reset_at) << c.name;
  }
}

TEST(MethodBudget, LearnsACallsCostRisingAtOnceFallingSlowly) {
  MethodBudget budget;
  adopt_report(budget, report(0.1, kNow + 20, 0.1), kNow);
  EXPECT_DOUBLE_EQ(budget.cost, 0.1);
  adopt_report(budget, report(0.5, kNow + 20, 0.4), kNow);
  // A dearer call is taken at its full cost at once, so the next reservation is not too small.
  EXPECT_DOUBLE_EQ(budget.cost, 0.4);
  adopt_report(budget, report(0.6, kNow + 20, 0.0), kNow);  // no cost told: kept
  EXPECT_DOUBLE_EQ(budget.cost, 0.4);
  adopt_report(budget, report(0.7, kNow + 20, 0.2), kNow);
  // A cheaper call moves the cost only part of the way: from 0.4 towards 0.2 it falls by 0.05, a
  // quarter of the difference.
  EXPECT_DOUBLE_EQ(budget.cost, 0.35);
}

// With no cost known the number of calls that fit cannot be worked out, so a single call goes
// first and the rest wait for it.
TEST(MethodBudget, OneCallAtATimeUntilACostIsKnown) {
  const OperatingLimits limits = eight_per_twenty();
  MethodBudget budget;
  EXPECT_EQ(budget_room(budget, limits, kNow, 50).calls, 1);
  const double reserved = reserve_calls(budget, 1);
  EXPECT_EQ(budget_room(budget, limits, kNow, 50).calls, 0);
  release_calls(budget, reserved);
  // Released without a report, the call taught no cost, so the limit is again one call and not 50.
  EXPECT_EQ(budget_room(budget, limits, kNow, 50).calls, 1);
}

TEST(MethodBudget, NoBudgetLetsEveryCallGo) {
  MethodBudget budget;
  // Marked exhausted first, so that the 50 calls below can only come from the budget of 0 and not
  // from an unused period.
  mark_exhausted(budget, eight_per_twenty(), kNow + 20, kNow);
  EXPECT_EQ(budget_room(budget, operating_limits(0, 20), kNow, 50).calls, 50);
}

TEST(MethodBudget, ARefusalHoldsTheMethodUntilItsResetOrAPause) {
  const OperatingLimits limits = eight_per_twenty();
  struct Case {
    std::optional<double> reset_at;
    double waits_until;
  };
  // A reset 7 seconds ahead is used as named, and a refusal that names none holds for
  // kUnknownResetHoldSeconds. A reset already past, or only 0.2 seconds ahead, is raised to the
  // shortest hold, so the method is not called again at once.
  for (const Case c : {Case{kNow + 7, kNow + 7}, Case{std::nullopt, kNow + kUnknownResetHoldSeconds},
                       Case{kNow - 5, kNow + kShortestOperatingHoldSeconds},
                       Case{kNow + 0.2, kNow + kShortestOperatingHoldSeconds}}) {
    MethodBudget budget;
    // One second used leaves plenty of room, so the zero calls below come from the refusal alone.
    adopt_report(budget, report(1, kNow + 7), kNow);
    mark_exhausted(budget, limits, c.reset_at, kNow);
    const BudgetRoom room = budget_room(budget, limits, kNow, 1);
    EXPECT_EQ(room.calls, 0);
    EXPECT_DOUBLE_EQ(room.look_again_at, c.waits_until);
  }
}

}  // namespace
}  // namespace btx
