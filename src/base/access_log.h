// The access log: one JSON object per line on standard output for every request, written when it ends, for
// log shippers. The line holds what the front door saw (client, method, path without the query, status,
// bytes, duration) and what the request counted (request_context.h); never a query value other than the
// table name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/request_context.h"

namespace btx {

struct AccessRecord {
  std::chrono::system_clock::time_point start;  // when the request head was read
  std::string_view client;                      // the client's address, without the port
  std::string_view method;
  std::string_view path;  // without the query
  int status = 0;         // the status sent; 0 when no status line went out
  std::int64_t bytes_sent = 0;
  std::chrono::steady_clock::duration duration{};
};

// Paths are cut to this many bytes in the log.
inline constexpr std::size_t kLoggedPathBytes = 1024;

// The line (without its newline): {"time":..,"client":..,"method":..,"path":..,"table":..,
// ["incremental_keys":[..],]"outcome":..,["detail":..,]"status":..,"rows":..,"bytes":..,"duration_ms":..,
// "portal_calls":..,"rate_limit_waits":..}. The incremental keys are named only when the request gave any.
std::string access_log_line(const AccessRecord& record, const RequestStats& stats);

// `text` as a JSON string with its quotes: '"', '\' and control bytes escaped, invalid UTF-8 as \ufffd.
std::string json_log_string(std::string_view text);

// A time as RFC 3339 in UTC with milliseconds, e.g. "2026-12-16T06:10:00.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace btx
