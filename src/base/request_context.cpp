#include "base/request_context.h"

namespace btx {
namespace {

thread_local RequestScope* current_scope = nullptr;

}  // namespace

RequestScope::RequestScope(BodyWriter& writer) : writer_(writer), outer_(current_scope) {
  current_scope = this;
}

RequestScope::~RequestScope() { current_scope = outer_; }

bool client_gone_now() { return current_scope != nullptr && current_scope->writer_.client_gone(); }

RequestStats& current_request_stats() {
  if (current_scope != nullptr) return current_scope->stats_;
  thread_local RequestStats scratch;
  return scratch;
}

void set_request_outcome(std::string_view kind, std::string_view detail) {
  RequestStats& stats = current_request_stats();
  if (!stats.outcome.empty()) return;
  stats.outcome = kind;
  stats.outcome_detail = detail;
}

}  // namespace btx
