// Abandoning a request: what a step does when a portal reply has another shape than it needs.
//
// Nothing more is written, the bytes the front door still holds are dropped and the connection is closed;
// the front door logs one line with the table and the reason. The service goes on serving other requests.
#pragma once

#include <string>

namespace btx {

// Thrown by `abandon_request`; caught by the front door. `table` is filled in by the request handler, the one
// query value that is safe to name; `reason` never carries a query value.
struct RequestAbandoned {
  std::string reason;
  std::string table;
};

[[noreturn]] void abandon_request(std::string reason);

}  // namespace btx
