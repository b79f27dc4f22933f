// The HTTP/1.1 server: accepts connections on one port, reads requests, and runs each request's handler on a
// thread of its own, streaming what the handler writes as the response body.
//
// Accepting and reading request headers are asynchronous on one I/O thread, so idle keep-alive connections
// pin no thread. A request whose path is not clean is redirected (301) and a request whose line and headers
// exceed 1 MiB + 4 KiB is refused (431), both without running the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/body_writer.h"

namespace btx {

// The request handler: gets the response and the raw query text (after "?", without the fragment).
using RequestHandler = std::function<void(BodyWriter& w, std::string_view raw_query)>;

// Listens on all interfaces on `port_text` and serves until the process ends. Returns only when listening
// fails, with a one-line reason (never a query value).
std::string run_server(const std::string& port_text, RequestHandler handler);

}  // namespace btx
