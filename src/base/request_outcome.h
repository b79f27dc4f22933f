// How a request ended, for its access-log line and the metrics: the kinds, and the texts they are written as.
// Where each is set is told in request_context.h.
#pragma once

#include <string_view>

namespace btx {

// How a request ended: a closed set, so that its texts can be metric labels.
enum class RequestOutcome {
  none,  // not set yet
  complete,
  refused,        // detail: the message sent
  portal_error,   // the relayed text is not logged
  stopped_early,  // detail: the message, if any
  abandoned,      // detail: the reason
  client_gone,
  overloaded,
  portal_unreachable,  // detail: the failure reason
  redirected,          // the front door's 301 to the clean path
  preflight,           // the front door's answer to a CORS preflight
};

// Every outcome a request can end with (all but `none`), for the metrics' series.
inline constexpr RequestOutcome kRequestOutcomes[] = {
    RequestOutcome::complete,     RequestOutcome::refused,
    RequestOutcome::portal_error, RequestOutcome::stopped_early,
    RequestOutcome::abandoned,    RequestOutcome::client_gone,
    RequestOutcome::overloaded,   RequestOutcome::portal_unreachable,
    RequestOutcome::redirected,
};

// The outcome as the access log and the metrics write it ("portal error relayed"); empty for `none`.
std::string_view outcome_text(RequestOutcome outcome);

}  // namespace btx
