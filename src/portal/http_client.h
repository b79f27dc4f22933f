// The outbound HTTP client shared by the REST method client and the BI connector client.
//
// One process-wide pool of kept-alive connections (at most 2 idle per host, 100 in all, closed after the
// pool's idle time), guarded by the pool itself, so concurrent request threads may call `http_call` freely.
// Redirects (at most 10), proxies from the environment, the CA store (SSL_CERT_FILE / SSL_CERT_DIR), gzip,
// time limits and the stall limit are applied here.
#pragma once

#include <string>
#include <string_view>

namespace btx::portal {

struct HttpRequest {
  std::string_view method;        // "GET" or "POST"
  std::string_view url;           // sent byte for byte
  std::string_view content_type;  // empty: no Content-Type header
  std::string_view body;          // POST body, sent with Content-Length
};

struct HttpResult {
  bool ok = false;   // false on any failure: bad URL, transport, refused redirect, unreadable body
  long status = 0;
  std::string body;  // the whole decoded body, whatever the status; its capacity leaves room for padding
};

// Makes one call with the Cookie "qmb=0." and Accept-Encoding gzip, following redirects.
HttpResult http_call(const HttpRequest& request);

}  // namespace btx::portal
