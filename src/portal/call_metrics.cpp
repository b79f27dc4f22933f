#include "portal/call_metrics.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/metrics.h"
#include "base/request_context.h"
#include "portal/error_body.h"

namespace btx {
namespace {

// One call of `kind` that began at `started` has ended with `failure` (`none`: a reply came;
// `portal_error`: that reply is a portal error body).
void count_portal_call(std::string_view kind, CallFailure failure, bool portal_error,
                       std::chrono::steady_clock::time_point started) {
  ++current_request_stats().portal_calls;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool failed = failure != CallFailure::none;
  const std::string_view result = failed         ? metrics::kResultFailed
                                  : portal_error ? metrics::kResultError
                                                 : metrics::kResultOk;
  metrics::count_portal_call(kind, result, seconds);
  if (!failed) return;
  // The cause is a fixed English phrase ("connection refused"): a closed set of labels, no query value.
  metrics::count_portal_failure(call_failure_cause(failure));
  // A call given up because the client left is the client's doing; the front door says so. A call whose
  // part the answer can go without leaves the outcome to its reader.
  if (failure != CallFailure::client_gone && failed_call_names_outcome()) {
    set_request_outcome(RequestOutcome::portal_unreachable, call_failure_cause(failure));
  }
}

// Passes a reply on to the caller's sink, keeping the bytes the portal error rule reads.
class FirstBytes final : public BodySink {
 public:
  explicit FirstBytes(BodySink& next) : next_(next) {}
  bool begin(std::int64_t announced_length) override { return next_.begin(announced_length); }
  bool take(std::string_view piece) override {
    if (first_bytes.size() < kPortalErrorRuleBytes) {
      first_bytes.append(piece.substr(0, kPortalErrorRuleBytes - first_bytes.size()));
    }
    return next_.take(piece);
  }
  bool ready_to_gather() override { return next_.ready_to_gather(); }
  std::string first_bytes;

 private:
  BodySink& next_;
};

}  // namespace

HttpResult counted_portal_call(std::string_view kind, const HttpRequest& request, CallFailure* failure) {
  const auto started = std::chrono::steady_clock::now();
  // A reply handed to a sink is told an error body by its first bytes, which are all the rule reads.
  std::optional<FirstBytes> watched;
  HttpRequest sent = request;
  if (request.body_sink != nullptr) sent.body_sink = &watched.emplace(*request.body_sink);
  HttpResult reply = http_call(sent);
  const bool portal_error = is_portal_error_body(watched ? watched->first_bytes : reply.body);
  count_portal_call(kind, reply.failure, portal_error, started);
  if (failure != nullptr) *failure = reply.failure;
  if (!reply.ok()) log_failed_call(reply.failure);
  return reply;
}

}  // namespace btx
