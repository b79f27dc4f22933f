// REST method client: one call of a portal REST method through the inbound webhook, counted as a portal call.
#pragma once

#include <string>
#include <string_view>

#include "portal/call_failure.h"

namespace btx {

// What `rest_call` returns when the call fails (no reply at all).
inline constexpr std::string_view kRestCallFailed = "error";

// GET of `webhook` + `method` + `query`, joined as they stand, made only when that URL points where the
// webhook alone points (a webhook that is no URL, or "https://portal.example" without its path, fails as a
// URL that cannot be used). Returns the reply body whatever the status, or "error" when the call fails; then
// `failure`, when given, receives the reason (else `none`), and one line on standard error names it.
std::string rest_call(std::string_view webhook, std::string_view method, std::string_view query,
                      CallFailure* failure = nullptr);

// The same as a POST of `form_body` (application/x-www-form-urlencoded): for calls whose parameters would
// make a long URL (`batch`).
std::string rest_post_call(std::string_view webhook, std::string_view method, std::string_view query,
                           std::string_view form_body, CallFailure* failure = nullptr);

}  // namespace btx
