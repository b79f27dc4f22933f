// The HTTP/1.1 front door: listens on one port, on all interfaces or on the address the operator set
// (BTXGATE_LISTEN_ADDRESS), and serves every connection (connection.h) until a graceful stop ends it. It
// knows nothing of portals: each request's handler gets the body writer and the raw query text.
//
// Graceful stop: on SIGTERM or SIGINT the listening socket closes at once (new connections are refused),
// idle keep-alive connections close, and running requests may finish for the grace
// (BTXGATE_SHUTDOWN_GRACE_MS); those still running then are cut (their responses end without the last
// chunk) and `run_server` returns. A second signal cuts what still runs and ends the process with status 128
// + the signal, as soon as the cut requests have written their access-log lines (two seconds at most).
// One line on standard error marks the start of the stop and one its end, with how many requests finished
// and how many were cut. The metrics and health listener (admin.h), when its port is set, serves on the
// same I/O thread until the end, so its /readyz shows the stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "http/connection.h"

namespace btx::http {

struct ServerHooks {
  // Gets the bound address ("0.0.0.0:3000" or "[::]:3000") once the service listens.
  std::function<void(const std::string& address)> on_listening;
  // A graceful stop has begun.
  std::function<void()> on_stopping;
};

struct ServeEnd {
  bool stopped = false;       // true: a graceful stop ended serving
  bool admin_failed = false;  // the metrics and health listener could not listen
  std::string error;          // why listening failed, in one line (never a query value)
};

// Listens on all interfaces (or the listening address setting) on `port_text` (digits, empty for any free
// port, or a service name) and serves until a graceful stop has ended, or returns at once when listening
// fails.
ServeEnd run_server(const std::string& port_text, RequestHandler handler, const ServerHooks& hooks);

// Runs `io` until it has no more work. A handler that throws is logged (one line) and the loop goes on with
// the next one: one connection's failure must not stop the service.
void run_logging_failures(boost::asio::io_context& io);

}  // namespace btx::http
