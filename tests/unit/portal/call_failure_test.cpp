// What a step writes after a failed portal call, and the texts each reason is told by.
#include "portal/call_failure.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using btx::CallFailure;

// Every reason the tests name except `none` and `client_gone`, which the envelope test covers by
// themselves. The list is kept by hand: a new reason is not checked for its own text and cause
// until it is added here.
const std::vector<CallFailure> kFailures = {
    CallFailure::unusable_url,
    CallFailure::name_not_resolved,
    CallFailure::connection_refused,
    CallFailure::connect_failed,
    CallFailure::connect_timed_out,
    CallFailure::tls_untrusted,
    CallFailure::tls_timed_out,
    CallFailure::tls_failed,
    CallFailure::stalled,
    CallFailure::too_slow,
    CallFailure::redirect_refused,
    CallFailure::too_many_redirects,
    CallFailure::reply_too_large,
    CallFailure::connection_broken,
    CallFailure::undecodable_body,
    CallFailure::not_http,
    CallFailure::address_refused,
    CallFailure::host_refused,
    CallFailure::proxy_refused,
    CallFailure::other,
};

TEST(CallFailure, NothingWrittenYetGetsThePortalUnreachableEnvelope) {
  struct Case {
    const char* name;
    CallFailure failure;
    std::string written_before;
    // The expected return value: true when the request is over, false when the step carries on by
    // its own path.
    bool ends_request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"refused, nothing written", CallFailure::connection_refused, "", true,
       "[[\"error_query\"],[\"Портал недоступен: соединение отклонено\"]]"},
      {"too large, nothing written", CallFailure::reply_too_large, "", true,
       "[[\"error_query\"],[\"Портал недоступен: ответ портала слишком велик\"]]"},
      {"client gone, nothing written: no answer", CallFailure::client_gone, "", true, ""},
      {"header row written: the step's own path", CallFailure::stalled, "[[\"ID\"]", false, "[[\"ID\"]"},
      {"client gone after rows: the request ends", CallFailure::client_gone, "[[\"ID\"]", true, "[[\"ID\"]"},
      {"no failure: nothing to answer", CallFailure::none, "", false, ""},
  };
  for (const Case& c : cases) {
    btx::StringBodyWriter w;
    // The write happens even for an empty text, so the first rows also show that writing nothing
    // does not count as having begun the answer.
    w.write(c.written_before);
    // With `[["ID"]` already written, an envelope would spoil the JSON, so the body must stay as
    // it was. `client_gone` ends the request in both states and adds no byte, since nobody is left
    // to read it.
    EXPECT_EQ(btx::answer_failed_call_if_nothing_written(w, c.failure), c.ends_request) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

TEST(CallFailure, EveryReasonHasItsOwnShortTextAndCause) {
  std::set<std::string> reasons;
  std::set<std::string> causes;
  for (CallFailure failure : kFailures) {
    const std::string reason(btx::call_failure_reason_text(failure));
    const std::string cause(btx::call_failure_cause(failure));
    EXPECT_FALSE(reason.empty());
    // The limit is in bytes, not letters: a Cyrillic letter takes two in UTF-8, so a Russian text
    // has room for about forty.
    EXPECT_LT(reason.size(), 80u) << reason;
    reasons.insert(reason);
    causes.insert(cause);
  }
  // A reply slower than the minimum rate is told to the client as a portal that does not answer; the
  // standard-error line tells the two apart.
  EXPECT_EQ(btx::call_failure_reason_text(CallFailure::too_slow),
            btx::call_failure_reason_text(CallFailure::stalled));
  // The sets drop repeats, so their sizes count the distinct texts. `too_slow` and `stalled` share
  // one reason, hence 20 failures give 19 reasons but 20 causes; any other pair sharing a text
  // makes the count fall short.
  EXPECT_EQ(reasons.size(), kFailures.size() - 1);
  EXPECT_EQ(causes.size(), kFailures.size());
  EXPECT_EQ(btx::call_failure_cause(CallFailure::client_gone), "the client left");
}

}  // namespace
