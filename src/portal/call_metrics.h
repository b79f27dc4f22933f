// Counted portal calls: each is counted for the request's access-log line and in the process metrics (calls
// by kind and result, their latency, failures by reason). A call that failed is logged with its cause and
// gives the request its outcome, "portal unreachable" with the cause, unless the request already has one or
// the call reads a part the answer can go without (OptionalCallsScope).
#pragma once

#include <string_view>

#include "portal/call_failure.h"
#include "portal/http_client.h"

namespace btx {

// Makes one portal call of `kind` (metrics::kCallRest or kCallBi) and counts it; `*failure`, when given,
// says why it failed (`none` when a reply came).
HttpResult counted_portal_call(std::string_view kind, const HttpRequest& request, CallFailure* failure);

}  // namespace btx
