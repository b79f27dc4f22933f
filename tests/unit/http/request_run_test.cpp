// How the front door settles a request's outcome once its handler is done: what it saw itself (a cut, an
// abandonment, a client gone) wins over what the handler's steps set.
#include "http/request_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using btx::RequestOutcome;
using btx::RequestStats;
using btx::http::HandlerEnding;
using btx::http::settle_outcome;

TEST(SettleOutcome, TheFrontDoorsViewWinsInItsOrder) {
  struct Case {
    const char* what;
    HandlerEnding ending;
    RequestOutcome set_below;  // the outcome the handler's steps set, if any
    RequestOutcome expected;
    std::string expected_detail;
  };
  const RequestOutcome portal_down = RequestOutcome::portal_unreachable;
  const std::vector<Case> cases = {
      {"cut by a stop, over everything",
       {.cut = true, .abandon_reason = "shape", .client_gone = true},
       portal_down,
       RequestOutcome::abandoned,
       "service stopping"},
      {"abandoned, with its reason",
       {.cut = false, .abandon_reason = "shape", .client_gone = true},
       portal_down,
       RequestOutcome::abandoned,
       "shape"},
      {"client gone, detail dropped",
       {.cut = false, .abandon_reason = "", .client_gone = true},
       portal_down,
       RequestOutcome::client_gone,
       ""},
      {"what the steps set", HandlerEnding{}, portal_down, portal_down, "why"},
      {"nothing set: stopped early", HandlerEnding{}, RequestOutcome::none, RequestOutcome::stopped_early,
       ""},
  };
  for (const Case& c : cases) {
    RequestStats stats;
    stats.outcome = c.set_below;
    if (c.set_below != RequestOutcome::none) stats.outcome_detail = "why";
    settle_outcome(stats, c.ending);
    EXPECT_EQ(outcome_text(stats.outcome), outcome_text(c.expected)) << c.what;
    EXPECT_EQ(stats.outcome_detail, c.expected_detail) << c.what;
  }
}

}  // namespace
