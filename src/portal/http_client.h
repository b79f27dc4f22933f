// The outbound HTTP client shared by the REST method client and the BI connector client.
//
// One process-wide pool of kept-alive connections (handle_pool.h), guarded by the pool itself, so concurrent
// request threads may call `http_call` freely. Every URL, the first and each redirect's, is read once by
// url.h, and that reading makes each decision: the proxy (proxy_choice.h), the outbound guard's host list
// (destination_guard.h), the pooled connection's origin, the Cookie and the redirect rules
// (redirect_rules.h). The CA store (SSL_CERT_FILE / SSL_CERT_DIR), gzip, time limits, the stall limit and
// the reply size limit apply to each transfer (transfer.h). A call also ends, within about a second, once the
// client of the request its thread serves has left. Every connection passes the outbound guard; a refused
// one fails the call before anything is sent on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "portal/call_failure.h"

namespace btx {

// Takes the body of the reply piece by piece as the transfer delivers it, in place of its being gathered into
// HttpResult::body. The reply size limit counts these bytes as it counts a gathered body; the bodies of
// redirects that are followed are not handed over. Answering false stops the transfer, which then fails: the
// sink could not take the body (its memory charge was refused).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first piece: the body's length as the portal announced it (its Content-Length, which counts
  // the coded bytes of a gzip-coded body), or -1.
  virtual bool begin(std::int64_t announced_length) = 0;
  // The next piece, gzip already decoded.
  virtual bool take(std::string_view piece) = 0;
  // Before the first piece of a body the call gathers instead (a redirect's, handed over only if the
  // redirect is not followed after all): the sink may hold the transfer here until it may hold bytes.
  // Answering false stops the transfer as a departed client does: the body is no longer wanted.
  virtual bool ready_to_gather() { return true; }
};

struct HttpRequest {
  std::string_view method;        // "GET" or "POST"
  std::string_view url;           // sent byte for byte
  std::string_view content_type;  // empty: no Content-Type header
  std::string_view body;          // POST body, sent with Content-Length
  BodySink* body_sink = nullptr;  // when set, the reply body goes here as it arrives
  // When set, `url` is this base (a webhook) with more joined to it, and must point where the base alone
  // points: a base that is no URL, or whose host would run into what was joined ("https://portal.example" +
  // "crm.deal.list"), makes no call, so that the host every decision read from the base is the one called.
  std::optional<std::string_view> base_url = {};
};

struct HttpResult {
  // Why the call failed (bad URL, transport, refused redirect, unreadable or oversized body, the client
  // gone); `none` when it succeeded.
  CallFailure failure = CallFailure::none;
  // The whole decoded body, whatever the status; its capacity leaves room for padding. Empty when the
  // request had a body sink.
  std::string body;
  bool ok() const { return failure == CallFailure::none; }
};

// Makes one call with the Cookie "qmb=0." and Accept-Encoding gzip, following redirects.
HttpResult http_call(const HttpRequest& request);

}  // namespace btx
