// What the layers below the front door may know of the request their thread is serving.
//
// The front door opens a `RequestScope` on the request's thread around the handler. Code deep in an export (a
// portal call's progress callback, a pause, a rate-limit wait) asks `client_gone_now()` without having been
// handed the body writer, counts what the access log reports in `current_request_stats()`, and the admission
// step learns where the request comes from (`current_request_peer()`). A thread
// that serves no request (tests, tools) sees no client gone and counts into a scratch record. A thread that
// works for a request (a batch export's worker) opens a `RequestWorkScope`: it sees the client as the
// request's thread tells it, and counts into a record of its own that the request's thread adds to its own.
//
// How a request ended (its outcome, for the access log and the metrics) is said where it is known, with
// `set_request_outcome`: the first outcome set wins, because the first cause is the real one (a portal that
// cannot be reached, then the silent stop that follows from it). The front door decides the rest when the
// handler is done:
//   - the request was cut by a graceful stop, or abandoned (RequestAbandoned): "abandoned", with the reason;
//   - the client went away (a write failed, or the connection showed its close): "client gone";
//   - an outcome was set below the handler: that one;
//   - nothing was set: "stopped early" (the body ended without its closing bracket).
// Exporters set "complete" once they wrote the closing bracket; intake sets "refused" with the message; the
// relay sets "portal error relayed"; the memory admission step sets "overloaded"; the portal clients set
// "portal unreachable" with the failure's reason. Details carry no query value: a message that names the
// table or the format has kTableInDetail or kFormatInDetail in its place, since the line names them in
// members of their own (the table whole, the format by its known name).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "base/request_outcome.h"

namespace btx {

// Stand-ins, in a detail, for the request values the line names in members of their own.
inline constexpr std::string_view kTableInDetail = "<table>";
inline constexpr std::string_view kFormatInDetail = "<format>";

// The format as the line names it when the request asked for one the service does not know.
inline constexpr std::string_view kOtherFormat = "other";

// The table kinds a request can ask for, as metric labels.
namespace table_kind {
inline constexpr std::string_view kNone = "none";  // refused before a table was chosen, or unknown table
inline constexpr std::string_view kRest = "rest";
inline constexpr std::string_view kBi = "bi";
}  // namespace table_kind

// Counters of one request, for its access-log line and the metrics.
struct RequestStats {
  std::string table;                          // the requested table name (the one query value safe to log)
  std::string_view format;                    // the format asked for, by its known name or kOtherFormat
  std::string_view kind = table_kind::kNone;  // which exporter served it
  std::int64_t rows = 0;                      // data rows written
  std::int64_t portal_calls = 0;              // HTTP calls made to the portal
  std::int64_t rate_limit_waits = 0;          // waits after a rate-limit refusal or for the portal's limits
  RequestOutcome outcome = RequestOutcome::none;
  std::string outcome_detail;  // the message or reason that goes with it, if any
  // A part of the answer was left out for a reason that may pass (a call that failed, a server error, a
  // reply of another shape), not for a lasting refusal: an answer worth asking for again, not keeping.
  bool left_out_for_now = false;
  std::vector<std::string_view> incremental_keys;  // names of the incremental keys given (fixed texts)
};

// Sets the outcome of the request this thread serves, unless one is set already.
void set_request_outcome(RequestOutcome kind, std::string_view detail = {});

// Adds a note to the detail of the request this thread serves, whatever its outcome turns out to be: a part
// of the answer that was left out (a label map the portal refused). Notes follow the outcome's own detail,
// each after "; ".
void add_request_detail(std::string_view note);

// While one lives on this thread, a portal call that fails does not name the request's outcome: the calls
// that read a part the answer can go without (a label map, a source of the table list), whose reader says
// in the request's detail what was left out, and says the outcome itself when the answer does hang on them.
// The failed call is counted and logged all the same.
class OptionalCallsScope {
 public:
  OptionalCallsScope();
  ~OptionalCallsScope();
  OptionalCallsScope(const OptionalCallsScope&) = delete;
  OptionalCallsScope& operator=(const OptionalCallsScope&) = delete;
};

// Whether a portal call that fails on this thread now names the request's outcome (no OptionalCallsScope
// lives on it).
bool failed_call_names_outcome();

// Where a request comes from, as the front door saw it: the address of the connection's peer (without the
// port; an IPv4 peer as plain IPv4) and the request's X-Forwarded-For, the entries nearest its end (empty
// when absent). Whether a proxy may name the client is decided above the front door.
struct RequestPeer {
  std::string address;
  std::string forwarded_for;
};

class RequestScope {
 public:
  explicit RequestScope(BodyWriter& writer, RequestPeer peer = {});
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  RequestStats& stats() { return stats_; }

 private:
  BodyWriter& writer_;
  RequestPeer peer_;
  RequestStats stats_;
  RequestScope* outer_;
  friend bool client_gone_now();
  friend RequestStats& current_request_stats();
  friend const RequestPeer& current_request_peer();
};

// Work done for a request on a thread of its own. While it lives on that thread, `client_gone_now()` answers
// `client_gone` (which the request's thread sets: a connection is read by one thread only) and the counters
// go to `stats`, which the request's thread adds to its own (`add_portal_counts`).
class RequestWorkScope {
 public:
  RequestWorkScope(RequestStats& stats, std::function<bool()> client_gone);
  ~RequestWorkScope();
  RequestWorkScope(const RequestWorkScope&) = delete;
  RequestWorkScope& operator=(const RequestWorkScope&) = delete;

 private:
  RequestStats& stats_;
  std::function<bool()> client_gone_;
  RequestWorkScope* outer_;
  friend bool client_gone_now();
  friend RequestStats& current_request_stats();
};

// Adds portal calls and rate-limit waits counted by work done on another thread (a RequestWorkScope's
// record) to the request this thread serves.
void add_portal_counts(std::int64_t portal_calls, std::int64_t rate_limit_waits);

// Whether the client of the request this thread serves is gone, as its connection shows now (never blocks,
// sends nothing). False on a thread that serves no request.
bool client_gone_now();

// The counters of the request this thread serves.
RequestStats& current_request_stats();

// Where the request this thread serves comes from; empty on a thread that serves no request.
const RequestPeer& current_request_peer();

}  // namespace btx
