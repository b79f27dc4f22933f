/*
 * Keeps, per thread, which request is being served, so that deep code reaches its counters, its
 * peer and its client's state without being handed them. Both scope types link into thread-local
 * stacks: a constructor saves the current pointer and installs itself, and the destructor puts the
 * saved one back, so scopes must end in reverse order on the thread that opened them. For counters
 * and client state a work scope wins over a request scope.
 */
#include "base/request_context.h"

#include <utility>

namespace btx {
namespace {

thread_local RequestScope* current_scope = nullptr;
thread_local RequestWorkScope* current_work = nullptr;
thread_local int optional_calls_depth = 0;

}  // namespace

RequestScope::RequestScope(BodyWriter& writer, RequestPeer peer)
    : writer_(writer), peer_(std::move(peer)), outer_(current_scope) {
  current_scope = this;
}

RequestScope::~RequestScope() { current_scope = outer_; }

RequestWorkScope::RequestWorkScope(RequestStats& stats, std::function<bool()> client_gone)
    : stats_(stats), client_gone_(std::move(client_gone)), outer_(current_work) {
  current_work = this;
}

RequestWorkScope::~RequestWorkScope() { current_work = outer_; }

OptionalCallsScope::OptionalCallsScope() { ++optional_calls_depth; }

OptionalCallsScope::~OptionalCallsScope() { --optional_calls_depth; }

bool failed_call_names_outcome() { return optional_calls_depth == 0; }

void add_portal_counts(std::int64_t portal_calls, std::int64_t rate_limit_waits) {
  RequestStats& stats = current_request_stats();
  stats.portal_calls += portal_calls;
  stats.rate_limit_waits += rate_limit_waits;
}

bool client_gone_now() {
  if (current_work != nullptr) return current_work->client_gone_();
  return current_scope != nullptr && current_scope->writer_.client_gone();
}

RequestStats& current_request_stats() {
  if (current_work != nullptr) return current_work->stats_;
  if (current_scope != nullptr) return current_scope->stats_;
  // Nothing here resets this record: its counts add up for the life of the thread.
  thread_local RequestStats scratch;
  return scratch;
}

const RequestPeer& current_request_peer() {
  static const RequestPeer none;
  return current_scope != nullptr ? current_scope->peer_ : none;
}

void set_request_outcome(RequestOutcome kind, std::string_view detail) {
  RequestStats& stats = current_request_stats();
  // A later call loses its detail as well as its kind.
  if (stats.outcome != RequestOutcome::none) return;
  stats.outcome = kind;
  if (detail.empty()) return;
  // Notes may have been added before the outcome, so its detail goes in front: note "a", then
  // outcome detail "b", gives "b; a".
  stats.outcome_detail =
      stats.outcome_detail.empty() ? std::string(detail) : std::string(detail) + "; " + stats.outcome_detail;
}

void add_request_detail(std::string_view note) {
  RequestStats& stats = current_request_stats();
  if (!stats.outcome_detail.empty()) stats.outcome_detail += "; ";
  stats.outcome_detail += note;
}

}  // namespace btx
