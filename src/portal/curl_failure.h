// What libcurl's result codes mean as the reasons of a failed portal call (portal/call_failure.h).
#pragma once

#include <curl/curl.h>

#include "portal/call_failure.h"

namespace btx {

// What a transfer's CURLcode says about why it failed; `none` for CURLE_OK. `os_error` is the system error
// of a failed connection (CURLINFO_OS_ERRNO), which tells a refused connection from others;
// `guard_refused_all` says the outbound guard refused every address the transfer tried, so that it never
// connected.
CallFailure failure_of_curl_code(CURLcode code, long os_error, bool guard_refused_all);

}  // namespace btx
