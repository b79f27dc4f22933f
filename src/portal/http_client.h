// The outbound HTTP client shared by the REST method client and the BI connector client.
//
// One process-wide pool of kept-alive connections (at most 2 idle per host, 100 in all, closed after the
// pool's idle time), guarded by the pool itself, so concurrent request threads may call `http_call` freely.
// Redirects (at most 10), proxies from the environment, the CA store (SSL_CERT_FILE / SSL_CERT_DIR), gzip,
// time limits, the stall limit and the reply size limit are applied here. A call also ends, within about a
// second, once the client of the request its thread serves has left. Every request and every connection
// passes the outbound guard (destination_guard.h); a refused one fails the call before anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "portal/call_failure.h"

namespace btx::portal {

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
};

struct HttpRequest {
  std::string_view method;        // "GET" or "POST"
  std::string_view url;           // sent byte for byte
  std::string_view content_type;  // empty: no Content-Type header
  std::string_view body;          // POST body, sent with Content-Length
  BodySink* body_sink = nullptr;  // when set, the reply body goes here as it arrives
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

// Looks up one environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy URL for one call to `url`, or the empty text for a direct call. HTTPS_PROXY serves https URLs,
// HTTP_PROXY http URLs (ignored when REQUEST_METHOD is set, as under CGI, where a client's "Proxy" header
// would arrive as HTTP_PROXY); each is read upper-case first, then lower-case. Hosts matched by NO_PROXY
// (a list of "*", host names that also match their subdomains, ".domain" for subdomains only, IP addresses
// and CIDR ranges, each optionally with ":port"), localhost and loopback addresses are reached directly.
std::string choose_proxy(std::string_view url, const EnvironmentLookup& getenv);

}  // namespace btx::portal
