// The HTTP Date header's value.
#pragma once

#include <string>

namespace btx::http {

// The IMF-fixdate form of the current time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_now();

}  // namespace btx::http
