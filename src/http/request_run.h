// One request's run on its own thread: the handler writes the response through the framing onto the socket,
// and when it is done the front door decides how the request ended and writes its access-log line.
//
// The connection (connection.h) hands a request here once its head is read and judged; the run blocks its
// thread for as long as the export takes, and tells the connection whether the socket may carry the next
// request. Every request leaves one access-log line and one count in the metrics, whichever way it ends:
// the front door's own answers (refusals, redirects, preflights) through `record_request_end` too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/access_log.h"
#include "base/body_writer.h"
#include "base/incoming_request.h"
#include "base/request_context.h"
#include "http/response_framing.h"
#include "http/socket_writer.h"

namespace btx::http {

// The request handler: gets the response body and what the head says of the request.
using RequestHandler = std::function<void(BodyWriter& w, const IncomingRequest& request)>;

// The reason the access log gives for requests a stop of the service cut.
inline constexpr std::string_view kCutByStop = "service stopping";

// What the front door knows of how a request's handler ended.
struct HandlerEnding {
  bool cut = false;            // a stop of the service cut the request
  std::string abandon_reason;  // why the request was abandoned; empty when it was not (or gave none)
  bool client_gone = false;    // a write failed or the connection showed its close
};

// The outcome as the front door sees it, which wins over what was set below the handler: cut by a stop,
// then abandoned, then the client gone; otherwise what the handler's steps set, or "stopped early" when
// they set nothing.
void settle_outcome(RequestStats& stats, const HandlerEnding& ending);

// The access-log line and the request counter of a request that ended.
void record_request_end(const AccessRecord& record, const RequestStats& stats);

// A request whose head is read, as its thread needs it.
struct RequestToRun {
  std::string_view query;          // the raw query text
  std::string_view authorization;  // the Authorization header's value (a secret, never logged)
  AccessRecord record;             // start, client, method and path; the rest is filled in at the end
  std::string_view forwarded_for;  // the end of its X-Forwarded-For (request_head.h)
  std::chrono::steady_clock::time_point head_clock;  // when the head was read, for the duration
  FramingOptions framing;
  std::string date;  // the Date header's value
};

// Runs the handler for `request` with the response sent through `transport` (whose bytes it counts), then
// logs the request's end. `cut` tells whether a stop of the service cut the request while it ran. Returns
// whether the connection may carry the next request.
bool run_request(const RequestHandler& handler, SocketWriter& transport, const RequestToRun& request,
                 const std::atomic<bool>& cut);

}  // namespace btx::http
