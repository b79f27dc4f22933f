// REST method client: one call of a portal REST method through the inbound webhook, counted as a portal call.
#pragma once

#include <string>
#include <string_view>

#include "portal/call_failure.h"

namespace btx {

// What a REST call gave: the reply body whatever the status, or, when no reply came, why.
struct RestReply {
  std::string body;                         // empty when the call failed
  CallFailure failure = CallFailure::none;  // `none` when a reply came
  bool ok() const { return failure == CallFailure::none; }
};

// GET of `webhook` + `method` + `query`, joined as they stand, made only when that URL points where the
// webhook alone points (a webhook that is no URL, or "https://portal.example" without its path, fails as a
// URL that cannot be used). A failed call is logged with its cause in one line on standard error.
RestReply rest_call(std::string_view webhook, std::string_view method, std::string_view query);

// The same as a POST of `form_body` (application/x-www-form-urlencoded): for calls whose parameters would
// make a long URL (`batch`).
RestReply rest_post_call(std::string_view webhook, std::string_view method, std::string_view query,
                         std::string_view form_body);

}  // namespace btx
