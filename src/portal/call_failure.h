// Why a portal call failed, and what the service says about it.
//
// The HTTP client sorts every failure into one `CallFailure`; the REST and BI connector clients pass it on
// beside their usual failure result. Each reason has a cause for the standard-error line and a short text
// for the client's "portal unreachable" answer; neither ever carries the URL, the key or a query value.
// A step that made a call before anything of the body was written answers with that envelope
// (`answer_failed_call_if_nothing_written`); a step further on keeps its own failure path.
#pragma once

#include <string_view>

#include "base/body_writer.h"

namespace btx {

enum class CallFailure {
  none,                // the call succeeded
  unusable_url,        // the URL cannot be parsed, or its scheme is neither http nor https
  name_not_resolved,   // the portal's (or the proxy's) host name does not resolve
  connection_refused,  // the host refused the connection
  connect_failed,      // no connection for another reason (no route, network down)
  connect_timed_out,   // no connection within the connection set-up limit
  tls_untrusted,       // the portal's certificate did not verify against the CA store
  tls_timed_out,       // the TLS handshake took longer than its limit
  tls_failed,          // any other TLS failure
  stalled,             // the portal sent no byte for the stall limit
  too_slow,            // the reply, once begun, came slower than the minimum rate
  redirect_refused,    // a redirect the rules refuse (redirect_rules.h), or to a URL that cannot be used
  too_many_redirects,  // the eleventh redirect
  reply_too_large,     // the decoded reply outgrew the reply size limit
  connection_broken,   // the connection broke or closed before the reply was whole
  undecodable_body,    // a gzip-coded body that does not decode
  not_http,            // the portal's answer is not an HTTP response
  client_gone,         // the service's own client left; the call was given up
  address_refused,     // the address to connect to is not public and not in an allowed network
  host_refused,        // the host (of the first request or a redirect) is not on the allowed host list
  proxy_refused,       // the proxy would not open a tunnel to the portal (its answer to CONNECT)
  other,               // any other transfer failure
};

// The cause as the standard-error line names it, e.g. "connection refused".
std::string_view call_failure_cause(CallFailure failure);

// The short reason that follows "Портал недоступен: " in the client's answer.
std::string_view call_failure_reason_text(CallFailure failure);

// Logs one standard-error line for a failed call of the request this thread serves, naming the requested
// table and the cause; nothing for `CallFailure::none`.
void log_failed_call(CallFailure failure);

// After a failed call: while nothing of the body has been written, writes the error envelope
// "Портал недоступен: " + the reason and answers true: the step must end the request here. A client that
// left gets nothing and also ends the request. Once bytes were written it writes nothing and answers false,
// and the step goes on along its own failure path.
bool answer_failed_call_if_nothing_written(BodyWriter& w, CallFailure failure);

// The message of the envelope for `failure`.
inline constexpr std::string_view kPortalUnreachableMessage = "Портал недоступен: ";

}  // namespace btx
