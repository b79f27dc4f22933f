// What the layers below the front door may know of the request their thread is serving.
//
// The front door opens a `RequestScope` on the request's thread around the handler. Code deep in an export (a
// portal call's progress callback, a pause, a rate-limit wait) asks `client_gone_now()` without having been
// handed the body writer, and counts what the access log reports in `current_request_stats()`. A thread
// that serves no request (tests, tools) sees no client gone and counts into a scratch record.
#pragma once

#include <cstdint>
#include <string>

#include "base/body_writer.h"

namespace btx {

// Counters of one request, for its access-log line and the metrics.
struct RequestStats {
  std::string table;                  // the requested table name (the one query value safe to log)
  std::int64_t rows = 0;              // data rows written
  std::int64_t portal_calls = 0;      // HTTP calls made to the portal
  std::int64_t rate_limit_waits = 0;  // waits after a rate-limit refusal or for the portal's limits
  std::string outcome;                // how the request ended, when something below the handler knows best
};

class RequestScope {
 public:
  explicit RequestScope(BodyWriter& writer);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  RequestStats& stats() { return stats_; }

 private:
  BodyWriter& writer_;
  RequestStats stats_;
  RequestScope* outer_;
  friend bool client_gone_now();
  friend RequestStats& current_request_stats();
};

// Whether the client of the request this thread serves is gone, as its connection shows now (never blocks,
// sends nothing). False on a thread that serves no request.
bool client_gone_now();

// The counters of the request this thread serves.
RequestStats& current_request_stats();

}  // namespace btx
