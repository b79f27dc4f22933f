// The HTTP/1.1 front door: listens on one port on all interfaces and serves every connection (connection.h)
// until the process ends. It knows nothing of portals: each request's handler gets the body writer and the
// raw query text.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "http/connection.h"

namespace btx::http {

// Listens on all interfaces on `port_text` (digits, empty for any free port, or a service name) and serves
// until the process ends; `on_listening` gets the bound address ("0.0.0.0:3000" or "[::]:3000") once it
// listens. Returns only when listening fails, with a one-line reason (never a query value).
std::string run_server(const std::string& port_text, RequestHandler handler,
                       const std::function<void(const std::string& address)>& on_listening);

// Runs `io` until it has no more work. A handler that throws is logged (one line) and the loop goes on with
// the next one: one connection's failure must not stop the service.
void run_logging_failures(boost::asio::io_context& io);

}  // namespace btx::http
