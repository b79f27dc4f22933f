// What the service's handler learns of a request: its method, path and query as the front door read them,
// and its Authorization header, which a feed reads its credentials from.
//
// The views live as long as the handler runs. The Authorization value is a secret: nothing logs it.
#pragma once

#include <string_view>

namespace btx {

struct IncomingRequest {
  std::string_view method;         // "GET", "HEAD", ...
  std::string_view path;           // the clean path (the front door redirected any other)
  std::string_view query;          // the raw query text, after "?", without the fragment
  std::string_view authorization;  // the Authorization header's value; empty when absent or too long
};

}  // namespace btx
