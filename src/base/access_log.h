// The access log: one JSON object per line on standard output for every request, written when it ends, for
// log shippers. The line holds what the front door saw (client, method, path without the query, status,
// bytes, duration) and what the request counted (request_context.h); never a query value other than the
// table name (and the format by its known name). Every text value is cut to kLoggedValueBytes, so that one
// caller's huge request cannot fill the log queue and push out other requests' lines.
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

// A text value longer than this keeps its first kLoggedValueBytes bytes (fewer, to end on a whole UTF-8
// character) followed by kCutMark. The mark is plain ASCII and says what happened in words, so that it reads
// the same in any log viewer and is not taken for an ellipsis that a message holds.
inline constexpr std::size_t kLoggedValueBytes = 256;
inline constexpr std::string_view kCutMark = "...(cut)";

// The line (without its newline): {"time":..,"client":..,"method":..,"path":..,"table":..,["format":..,]
// ["incremental_keys":[..],]"outcome":..,["detail":..,]"status":..,"rows":..,"bytes":..,"duration_ms":..,
// "portal_calls":..,"rate_limit_waits":..}. The format is named only when the request asked for one, the
// incremental keys only when it gave any.
std::string access_log_line(const AccessRecord& record, const RequestStats& stats);

// `text` as the line holds it: cut as kLoggedValueBytes says, then as a JSON string.
std::string json_log_value(std::string_view text);

// `text` as a JSON string with its quotes: '"', '\' and control bytes escaped, invalid UTF-8 as \ufffd.
std::string json_log_string(std::string_view text);

// A time as RFC 3339 in UTC with milliseconds, e.g. "2026-12-16T06:10:00.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace btx
