// One transfer of the HTTP client: the options of one request on a pooled handle, and the bounds its
// callbacks keep.
//
// The write callback counts the decoded body against the reply limit (BTXGATE_PORTAL_REPLY_MAX_MB) and
// charges it to the request's memory account before it grows, or hands it to the request's body sink; the
// header callback bounds the headers alike; the progress callback (at least once a second, from name
// resolution on) ends a transfer that stalled (BTXGATE_PORTAL_STALL_MS), whose reply came slower than the
// minimum rate once begun (reply_rate.h), whose TLS handshake ran past its limit, or whose request's client
// has left. The handshake is timed from libcurl's TLS set-up callback,
// which runs once the TCP connection is up: this libcurl reports a new connection's connect time only after
// its TLS handshake has finished as well. Each callback that stops the transfer notes why.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "portal/call_failure.h"
#include "portal/destination_guard.h"
#include "portal/http_client.h"
#include "portal/reply_rate.h"

namespace btx {

// Room left past the end of a gathered body: the JSON reader parses in place and reads past the end.
inline constexpr std::size_t kBodyPadding = 64;

struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* easy = nullptr;
  std::string body;
  BodySink* sink = nullptr;      // takes the body in place of `body`
  bool location_seen = false;    // the response has a Location header with a value
  bool sink_skips_body = false;  // a redirect's body: gathered, handed to the sink only if not followed
  bool sink_decided = false;     // sink_skips_body has been decided (at the body's first piece)
  bool sink_begun = false;       // the sink has been told the body begins
  std::size_t received = 0;      // decoded body bytes so far
  std::size_t reply_limit = 0;   // decoded bytes the body may hold (and header bytes the headers may take)
  std::size_t header_bytes = 0;
  CallFailure failure = CallFailure::none;  // set by a callback that stops the transfer
  std::size_t charged = 0;                  // bytes of the body charged to the request's memory account
  Clock::time_point last_byte;
  curl_off_t last_dlnow = 0;
  bool headers_seen = false;
  std::chrono::milliseconds stall_limit{0};
  ReplyRate rate;  // watched from the reply's first byte
  // When the TLS handshake of a new connection began (the TCP connection was up by then); unset for a plain
  // connection and for a reused one.
  std::optional<Clock::time_point> tls_started;
  Clock::time_point next_client_check;
  ConnectionGuard guard;  // where this transfer's connections went, and which the outbound guard refused
};

// Sets up `easy` (freshly reset) for one transfer of `url`, through `proxy` when it is not empty, with the
// client's fixed options, the CA store, the outbound guard and the callbacks that report into `transfer`,
// whose limits it fills from the settings. The caller adds the method, headers and body.
void set_transfer_options(CURL* easy, const std::string& url, const std::string& proxy, BodySink* sink,
                          Transfer& transfer);

// The reason a transfer failed: what a callback noted when it stopped the transfer, what the outbound guard
// refused, else what libcurl's code means.
CallFailure failure_of(CURLcode code, const Transfer& transfer);

// For a transfer that ended on a redirect that is not followed after all (its Location names no usable
// URL): the redirect's gathered body is the reply, and goes to the sink now. False when the sink would not
// take it.
bool hand_gathered_body_to_sink(Transfer& transfer);

}  // namespace btx
